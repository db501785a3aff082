/*
 * Takes a connected proxy stream through the client side of SOCKS5 in lockstep: greeting, optional
 * name and password, then CONNECT, with each reply checked before the next request is written. The
 * CONNECT bytes are prepared first and held until the proxy has accepted the client. One reply
 * buffer serves all phases and is cleared between them, since the parsers expect a reply to start
 * at index 0. Parsers and builders report bare causes, and the handshake puts the proxy and target
 * in front of them. Every read is capped at what the current reply still lacks, so tunnel data
 * stays in the stream for the caller.
 */
#include "net/socks5.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace trvx::net {

namespace {

// Fixed sizes of the reply parts (RFC 1928 section 6).
constexpr size_t kMethodReplyBytes = 2;
constexpr size_t kAuthReplyBytes = 2;
constexpr size_t kReplyHeadBytes = 4;  // VER REP RSV ATYP
constexpr size_t kIpv4Bytes = 4;
constexpr size_t kIpv6Bytes = 16;
constexpr size_t kPortBytes = 2;

// Plain char may be signed, so without this cast a 0xFF byte would read as -1, never equal
// kSocks5NoAcceptable, and spoil the length arithmetic. The caller must have checked that i is
// within s.
uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// High byte first, as the protocol wants, whatever the host's byte order: 8083 is 0x1F93 and goes
// out as 1F 93.
void appendPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

std::string versionError(uint8_t version) {
  return "unexpected protocol version " + std::to_string(version);
}

// "relay.test:8083", "[::1]:8083".
std::string hostPortText(std::string_view host, uint16_t port) {
  std::string text;
  // A colon can only come from an IPv6 literal here; brackets keep its last group apart from the
  // port.
  if (host.find(':') != std::string_view::npos) {
    text = "[" + std::string(host) + "]";
  } else {
    text = std::string(host);
  }
  return text + ":" + std::to_string(port);
}

// Reads exactly n more bytes into out. The cause of a failure is returned
// as the inner stream's error, or "unexpected EOF".
Status readExactly(Stream& s, size_t n, std::string& out, const Deadline& deadline) {
  // The target counts from what out already holds, so bytes present on entry are kept and do not
  // count towards n.
  const size_t want = out.size() + n;
  while (out.size() < want) {
    char buf[64];
    // Never ask for more than is missing: anything read beyond the reply would be lost to the next
    // phase.
    const size_t cap = std::min(sizeof buf, want - out.size());
    Result<size_t> got = s.read(buf, cap, deadline);
    if (!got) return got.takeError();
    // A read of 0 is an orderly end of stream; without this exit the loop would never finish, as
    // out could not grow.
    if (got.value() == 0) return Error{"unexpected EOF"};
    out.append(buf, got.value());
  }
  return Ok{};
}

}  // namespace

std::string socks5Greeting(bool withCredentials) {
  std::string out;
  out += static_cast<char>(kSocks5Version);
  if (withCredentials) {
    // A count comes before the methods, so the whole greeting is 05 02 00 02 here and 05 01 00 in
    // the other branch.
    out += static_cast<char>(2);
    out += static_cast<char>(kSocks5NoAuth);
    out += static_cast<char>(kSocks5UserPass);
  } else {
    out += static_cast<char>(1);
    out += static_cast<char>(kSocks5NoAuth);
  }
  return out;
}

Result<std::string> socks5AuthRequest(const Socks5Credentials& credentials) {
  // Each length travels in a single byte, so 256 would be cast to 0 and the proxy would misread
  // all that follows. An empty password is allowed and is sent as length 0.
  if (credentials.username.empty() || credentials.username.size() > kMaxSocks5Field ||
      credentials.password.size() > kMaxSocks5Field) {
    return Error{
        "invalid username/password: the name must have 1 to 255 bytes, the password "
        "at most 255"};
  }
  std::string out;
  out += static_cast<char>(kSocks5UserPassVersion);
  // With "bob" and "pw" the request is 01 03 62 6F 62 02 70 77.
  out += static_cast<char>(credentials.username.size());
  out += credentials.username;
  out += static_cast<char>(credentials.password.size());
  out += credentials.password;
  return out;
}

Result<std::string> socks5ConnectByName(std::string_view host, uint16_t port) {
  if (host.empty()) return Error{"empty destination host name"};
  if (host.size() > kMaxSocks5Field) {
    return Error{"destination host name too long for SOCKS5: " + std::to_string(host.size()) +
                 " bytes, at most 255"};
  }
  std::string out;
  out += static_cast<char>(kSocks5Version);
  out += static_cast<char>(kSocks5Connect);
  out += '\0';  // RSV
  out += static_cast<char>(kSocks5AtypDomain);
  out += static_cast<char>(host.size());
  out += host;
  appendPort(out, port);
  return out;
}

// The family must be AF_INET or AF_INET6, since anything but AF_INET6 is read as IPv4. The address
// bytes are copied unchanged because sockaddr structures already hold them in network order.
std::string socks5ConnectByAddress(const Address& address) {
  std::string out;
  out += static_cast<char>(kSocks5Version);
  out += static_cast<char>(kSocks5Connect);
  out += '\0';  // RSV
  if (address.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    out += static_cast<char>(kSocks5AtypIpv6);
    out.append(reinterpret_cast<const char*>(&in6->sin6_addr), kIpv6Bytes);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    out += static_cast<char>(kSocks5AtypIpv4);
    out.append(reinterpret_cast<const char*>(&in4->sin_addr), kIpv4Bytes);
  }
  appendPort(out, address.port());
  return out;
}

Result<uint8_t> parseSocks5MethodReply(std::string_view reply, bool offeredCredentials) {
  if (reply.size() != kMethodReplyBytes) return Error{"malformed method selection reply"};
  if (byteAt(reply, 0) != kSocks5Version) return Error{versionError(byteAt(reply, 0))};
  const uint8_t method = byteAt(reply, 1);
  if (method == kSocks5NoAcceptable) return Error{"no acceptable authentication methods"};
  // Username/password counts only if it was offered; socks5Connect relies on this when it
  // dereferences its optional credentials.
  if (method == kSocks5NoAuth || (method == kSocks5UserPass && offeredCredentials)) return method;
  return Error{"unsupported authentication method " + std::to_string(method)};
}

Status parseSocks5AuthReply(std::string_view reply) {
  if (reply.size() != kAuthReplyBytes) return Error{"malformed username/password reply"};
  if (byteAt(reply, 0) != kSocks5UserPassVersion) return Error{"invalid username/password version"};
  if (byteAt(reply, 1) != 0) return Error{"username/password authentication failed"};
  return Ok{};
}

// Stateless: the caller passes the whole reply so far on each call, and the answer tells it how
// far to read next.
Result<Socks5ReplyProgress> parseSocks5ConnectReply(std::string_view bytes) {
  if (!bytes.empty() && byteAt(bytes, 0) != kSocks5Version) {
    return Error{versionError(byteAt(bytes, 0))};
  }
  // Tested before the length, so a two-byte reply such as 05 05 already yields "connection
  // refused" instead of a request for more bytes.
  if (bytes.size() >= 2 && byteAt(bytes, 1) != 0) return Error{socks5ReplyText(byteAt(bytes, 1))};
  if (bytes.size() < kReplyHeadBytes) return Socks5ReplyProgress{false, kReplyHeadBytes};
  size_t length;
  switch (const uint8_t atyp = byteAt(bytes, 3)) {
    case kSocks5AtypIpv4:
      length = kReplyHeadBytes + kIpv4Bytes + kPortBytes;
      break;
    case kSocks5AtypIpv6:
      length = kReplyHeadBytes + kIpv6Bytes + kPortBytes;
      break;
    case kSocks5AtypDomain:
      // The name's length byte is the fifth one, so ask for just that before the total can be
      // worked out.
      if (bytes.size() < kReplyHeadBytes + 1)
        return Socks5ReplyProgress{false, kReplyHeadBytes + 1};
      // An 11-byte name gives 4 + 1 + 11 + 2 = 18 bytes; the longest possible reply has 262.
      length = kReplyHeadBytes + 1 + byteAt(bytes, kReplyHeadBytes) + kPortBytes;
      break;
    default:
      return Error{"unknown address type " + std::to_string(atyp)};
  }
  return Socks5ReplyProgress{bytes.size() >= length, length};
}

std::string socks5ReplyText(uint8_t code) {
  switch (code) {
    case 0x00:
      return "succeeded";
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default: {
      // Sized by a sample of the longest text, terminating NUL included; a uint8_t never needs
      // more than two hex digits.
      char text[sizeof "unassigned reply code 0xff"];
      std::snprintf(text, sizeof text, "unassigned reply code 0x%02x", code);
      return text;
    }
  }
}

Result<std::unique_ptr<Stream>> socks5Connect(std::unique_ptr<Stream> toProxy,
                                              std::string_view proxyText,
                                              std::string_view targetHost, uint16_t targetPort,
                                              bool remoteResolve,
                                              const std::optional<Socks5Credentials>& credentials,
                                              const Deadline& deadline) {
  const std::string prefix = "socks connect tcp " + std::string(proxyText) + "->" +
                             hostPortText(targetHost, targetPort) + ": ";
  auto fail = [&prefix](const Error& cause) { return Error{prefix + cause.message}; };
  if (toProxy == nullptr) return fail(Error{"no connection to the proxy"});

  // The CONNECT request first: a name the proxy cannot take, or one that
  // does not resolve here, is known before a byte goes out.
  std::string connectRequest;
  // Tried before remoteResolve is looked at, so a literal is never sent as a domain name.
  if (std::optional<Address> literal = parseIpLiteral(targetHost, targetPort)) {
    connectRequest = socks5ConnectByAddress(*literal);
  } else if (remoteResolve) {
    Result<std::string> request = socks5ConnectByName(targetHost, targetPort);
    if (!request) return fail(request.error());
    connectRequest = std::move(request.value());
  } else {
    Result<std::vector<Address>> addresses = resolve(targetHost, targetPort, deadline);
    if (!addresses) return fail(addresses.error());
    // front() needs a non-empty list, which resolve() guarantees on success.
    connectRequest = socks5ConnectByAddress(addresses.value().front());
  }

  Stream& proxy = *toProxy;
  if (Status s = proxy.writeAll(socks5Greeting(credentials.has_value()), deadline); !s) {
    return fail(s.error());
  }
  std::string reply;
  if (Status s = readExactly(proxy, kMethodReplyBytes, reply, deadline); !s) return fail(s.error());
  Result<uint8_t> method = parseSocks5MethodReply(reply, credentials.has_value());
  if (!method) return fail(method.error());

  if (method.value() == kSocks5UserPass) {
    // Built only once the proxy has picked this method, so credentials of an unusable length cause
    // no error when it picks no authentication.
    Result<std::string> request = socks5AuthRequest(*credentials);
    if (!request) return fail(request.error());
    if (Status s = proxy.writeAll(request.value(), deadline); !s) return fail(s.error());
    reply.clear();
    if (Status s = readExactly(proxy, kAuthReplyBytes, reply, deadline); !s) return fail(s.error());
    if (Status s = parseSocks5AuthReply(reply); !s) return fail(s.error());
  }

  if (Status s = proxy.writeAll(connectRequest, deadline); !s) return fail(s.error());
  // Read what the reply says it still needs, one read at a time, so that a
  // failure code counts even when the proxy closes right after it and no
  // byte of the tunnel is taken.
  reply.clear();
  for (;;) {
    Result<Socks5ReplyProgress> progress = parseSocks5ConnectReply(reply);
    if (!progress) return fail(progress.error());
    if (progress->complete) break;
    // Room for the longest reply, the one with a 255-byte domain name.
    char buf[kReplyHeadBytes + 1 + kMaxSocks5Field + kPortBytes];
    // The subtraction cannot wrap: an incomplete reply is always shorter than the length reported.
    // For a bound 11-byte name the reads ask for 4, then 1, then 13 bytes, if each arrives whole.
    const size_t cap = std::min(sizeof buf, progress->length - reply.size());
    Result<size_t> got = proxy.read(buf, cap, deadline);
    if (!got) return fail(got.error());
    if (got.value() == 0) return fail(Error{"unexpected EOF"});
    reply.append(buf, got.value());
  }
  // Ownership moves back to the caller only here; every failure return above destroys the stream,
  // so a half-finished handshake is never reused.
  return toProxy;
}

}  // namespace trvx::net
