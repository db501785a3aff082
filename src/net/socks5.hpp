// A tunnel through a SOCKS5 proxy (RFC 1928), with the name-and-password
// method (RFC 1929) when credentials are given. The messages are built and
// the replies read by functions without I/O; socks5Connect drives them over a
// Stream already connected to the proxy and hands that Stream back as the
// tunnel. It reads exactly the proxy's replies, never a byte beyond them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/deadline.hpp"
#include "net/resolver.hpp"
#include "net/stream.hpp"
#include "util/result.hpp"

namespace trvx::net {

// Name and password for RFC 1929, as in the proxy URL's user information.
struct Socks5Credentials {
  std::string username;  // 1 to kMaxSocks5Field bytes
  std::string password;  // 0 to kMaxSocks5Field bytes
};

// Longest user name, password or destination host name: one length byte.
constexpr size_t kMaxSocks5Field = 255;

constexpr uint8_t kSocks5Version = 0x05;
constexpr uint8_t kSocks5NoAuth = 0x00;
constexpr uint8_t kSocks5UserPass = 0x02;
constexpr uint8_t kSocks5NoAcceptable = 0xFF;
constexpr uint8_t kSocks5UserPassVersion = 0x01;
constexpr uint8_t kSocks5Connect = 0x01;
constexpr uint8_t kSocks5AtypIpv4 = 0x01;
constexpr uint8_t kSocks5AtypDomain = 0x03;
constexpr uint8_t kSocks5AtypIpv6 = 0x04;

// ---- messages (no I/O) ----

// The greeting: "no authentication", and also "username/password" when
// credentials will be offered.
std::string socks5Greeting(bool withCredentials);

// The RFC 1929 request. Fails when the name is empty or either field is
// longer than kMaxSocks5Field bytes.
Result<std::string> socks5AuthRequest(const Socks5Credentials& credentials);

// CONNECT to a host name the proxy resolves (ATYP 3). Fails for an empty
// name or one longer than kMaxSocks5Field bytes.
Result<std::string> socks5ConnectByName(std::string_view host, uint16_t port);

// CONNECT to an address (ATYP 1 or 4) and its port; an IPv6 zone is dropped.
std::string socks5ConnectByAddress(const Address& address);

// ---- replies (no I/O); errors hold the cause only ----

// The method-selection reply (exactly 2 bytes): the method chosen, which is
// one of those offered. Errors for a version other than 5, for 0xFF ("no
// acceptable authentication methods") and for a method not offered.
Result<uint8_t> parseSocks5MethodReply(std::string_view reply, bool offeredCredentials);

// The RFC 1929 reply (exactly 2 bytes): Ok for status 0.
Status parseSocks5AuthReply(std::string_view reply);

// Where the reading of a CONNECT reply stands.
struct Socks5ReplyProgress {
  bool complete = false;
  // complete: the reply's length; else how many bytes the reply has at
  // least, as far as the bytes seen so far tell.
  size_t length = 0;
};

// Reads the CONNECT reply from its first bytes (any prefix of it; bytes past
// the reply are not looked at). Fails as soon as the bytes show a version
// other than 5, a reply code other than 0 (with its meaning, see
// socks5ReplyText) or an unknown address type. The bound address is skipped.
Result<Socks5ReplyProgress> parseSocks5ConnectReply(std::string_view bytes);

// The meaning of a reply code as RFC 1928 lists it: "succeeded",
// "general SOCKS server failure", ..., "unassigned reply code 0x09".
std::string socks5ReplyText(uint8_t code);

// ---- the handshake over a Stream ----

// Asks the proxy at the other end of toProxy to connect to targetHost
// (a name or an IP literal, without brackets) and targetPort. With
// remoteResolve (socks5h) a name goes to the proxy as it is; else it is
// resolved here and the first address goes. IP literals go as addresses
// either way. proxyText ("127.0.0.1:1080") only names the proxy in errors:
// "socks connect tcp 127.0.0.1:1080->relay.test:8083: connection refused".
// On success the returned Stream is toProxy, now carrying the tunnel.
Result<std::unique_ptr<Stream>> socks5Connect(std::unique_ptr<Stream> toProxy,
                                              std::string_view proxyText,
                                              std::string_view targetHost, uint16_t targetPort,
                                              bool remoteResolve,
                                              const std::optional<Socks5Credentials>& credentials,
                                              const Deadline& deadline);

}  // namespace trvx::net
