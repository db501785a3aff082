#include "net/socks5.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "loopback_listener.hpp"
#include "net/resolver.hpp"
#include "net/tcp.hpp"
#include "net/unique_fd.hpp"

namespace {

using trvx::net::Address;
using trvx::net::Deadline;
using trvx::net::Socks5Credentials;
using trvx::net::Socks5ReplyProgress;
using trvx::net::Stream;
using trvx::net::TcpStream;
using trvx::net::UniqueFd;
using trvx::testnet::Listener;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto kGenerous = 10s;
constexpr auto kShort = 300ms;
constexpr uint16_t kRelayPort = 8083;  // 0x1f93

// A reply that grants the CONNECT, bound to 127.0.0.1:1080.
const std::string kGranted = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;

// ---- messages ----

TEST(Socks5Greeting, OffersUserPassOnlyWithCredentials) {
  EXPECT_EQ(trvx::net::socks5Greeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(trvx::net::socks5Greeting(true), "\x05\x02\x00\x02"s);
}

struct AuthCase {
  const char* name;
  Socks5Credentials credentials;
  std::string expected;  // the request, or the error text
  bool ok;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class Socks5AuthRequestTest : public testing::TestWithParam<AuthCase> {};

TEST_P(Socks5AuthRequestTest, BuildsExactly) {
  const AuthCase& c = GetParam();
  auto request = trvx::net::socks5AuthRequest(c.credentials);
  ASSERT_EQ(request.ok(), c.ok) << (request.ok() ? request.value() : request.error().message);
  EXPECT_EQ(request.ok() ? request.value() : request.error().message, c.expected);
}

const std::string kBadCredentials =
    "invalid username/password: the name must have 1 to 255 bytes, the password at most 255";

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5AuthRequestTest,
    testing::Values(
        AuthCase{"plain", {"user", "pass"}, "\x01\x04user\x04pass"s, true},
        AuthCase{"empty_password", {"user", ""}, "\x01\x04user\x00"s, true},
        AuthCase{"longest_fields",
                 {std::string(255, 'u'), std::string(255, 'p')},
                 "\x01\xff"s + std::string(255, 'u') + "\xff"s + std::string(255, 'p'),
                 true},
        AuthCase{"bytes_kept", {"\x00:@"s, "\xff\x00"s}, "\x01\x03\x00:@\x02\xff\x00"s, true},
        AuthCase{"empty_name", {"", "pass"}, kBadCredentials, false},
        AuthCase{"name_too_long", {std::string(256, 'u'), "p"}, kBadCredentials, false},
        AuthCase{"password_too_long", {"u", std::string(256, 'p')}, kBadCredentials, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5ConnectRequest, ByName) {
  auto request = trvx::net::socks5ConnectByName("relay.test", kRelayPort);
  ASSERT_TRUE(request.ok()) << request.error().message;
  EXPECT_EQ(request.value(), "\x05\x01\x00\x03\x0arelay.test\x1f\x93"s);

  auto longest = trvx::net::socks5ConnectByName(std::string(255, 'a'), 65535);
  ASSERT_TRUE(longest.ok()) << longest.error().message;
  EXPECT_EQ(longest.value(), "\x05\x01\x00\x03\xff"s + std::string(255, 'a') + "\xff\xff"s);

  auto tooLong = trvx::net::socks5ConnectByName(std::string(256, 'a'), kRelayPort);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message,
            "destination host name too long for SOCKS5: 256 bytes, at most 255");

  auto empty = trvx::net::socks5ConnectByName("", kRelayPort);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "empty destination host name");
}

TEST(Socks5ConnectRequest, ByAddress) {
  auto v4 = trvx::net::parseIpLiteral("127.0.0.1", kRelayPort);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(trvx::net::socks5ConnectByAddress(*v4), "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x93"s);

  auto v6 = trvx::net::parseIpLiteral("2001:db8::1", 1);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(trvx::net::socks5ConnectByAddress(*v6),
            "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x01"s);
}

// ---- replies ----

struct MethodCase {
  const char* name;
  std::string reply;
  bool offeredCredentials;
  int method;  // -1: error
  std::string error;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class Socks5MethodReplyTest : public testing::TestWithParam<MethodCase> {};

TEST_P(Socks5MethodReplyTest, ReadsExactly) {
  const MethodCase& c = GetParam();
  auto method = trvx::net::parseSocks5MethodReply(c.reply, c.offeredCredentials);
  if (c.method < 0) {
    ASSERT_FALSE(method.ok()) << int(method.value());
    EXPECT_EQ(method.error().message, c.error);
  } else {
    ASSERT_TRUE(method.ok()) << method.error().message;
    EXPECT_EQ(method.value(), c.method);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5MethodReplyTest,
    testing::Values(
        MethodCase{"no_auth", "\x05\x00"s, false, 0, ""},
        MethodCase{"no_auth_though_offered", "\x05\x00"s, true, 0, ""},
        MethodCase{"user_pass", "\x05\x02"s, true, 2, ""},
        MethodCase{"user_pass_not_offered", "\x05\x02"s, false, -1,
                   "unsupported authentication method 2"},
        MethodCase{"gssapi", "\x05\x01"s, true, -1, "unsupported authentication method 1"},
        MethodCase{"none_acceptable", "\x05\xff"s, true, -1,
                   "no acceptable authentication methods"},
        MethodCase{"socks4_version", "\x04\x00"s, false, -1, "unexpected protocol version 4"},
        MethodCase{"short", "\x05"s, false, -1, "malformed method selection reply"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5AuthReply, StatusZeroOnly) {
  EXPECT_TRUE(trvx::net::parseSocks5AuthReply("\x01\x00"s).ok());
  auto refused = trvx::net::parseSocks5AuthReply("\x01\x01"s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "username/password authentication failed");
  auto other = trvx::net::parseSocks5AuthReply("\x01\xff"s);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "username/password authentication failed");
  auto version = trvx::net::parseSocks5AuthReply("\x05\x00"s);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message, "invalid username/password version");
}

struct ReplyCodeCase {
  const char* name;
  uint8_t code;
  std::string text;
};

void PrintTo(const ReplyCodeCase& c, std::ostream* os) { *os << c.name; }

const ReplyCodeCase kReplyCodes[] = {
    {"general_failure", 0x01, "general SOCKS server failure"},
    {"not_allowed", 0x02, "connection not allowed by ruleset"},
    {"network_unreachable", 0x03, "network unreachable"},
    {"host_unreachable", 0x04, "host unreachable"},
    {"refused", 0x05, "connection refused"},
    {"ttl_expired", 0x06, "TTL expired"},
    {"command_not_supported", 0x07, "command not supported"},
    {"address_type_not_supported", 0x08, "address type not supported"},
    {"unassigned_09", 0x09, "unassigned reply code 0x09"},
    {"unassigned_ff", 0xff, "unassigned reply code 0xff"},
};

class Socks5ReplyCodeTest : public testing::TestWithParam<ReplyCodeCase> {};

TEST_P(Socks5ReplyCodeTest, FailsWithTheMeaningFromTwoBytesOn) {
  const ReplyCodeCase& c = GetParam();
  EXPECT_EQ(trvx::net::socks5ReplyText(c.code), c.text);
  const std::string reply =
      "\x05"s + static_cast<char>(c.code) + "\x00\x01\x7f\x00\x00\x01\x04\x38"s;
  for (size_t n = 2; n <= reply.size(); ++n) {
    auto progress = trvx::net::parseSocks5ConnectReply(reply.substr(0, n));
    ASSERT_FALSE(progress.ok()) << "after " << n << " bytes";
    EXPECT_EQ(progress.error().message, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Socks5ReplyCodeTest, testing::ValuesIn(kReplyCodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5ReplyCode, Succeeded) { EXPECT_EQ(trvx::net::socks5ReplyText(0), "succeeded"); }

struct GrantCase {
  const char* name;
  std::string reply;
};

void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class Socks5GrantTest : public testing::TestWithParam<GrantCase> {};

// Every prefix asks for more without ever asking past the reply's end; the
// whole reply (with or without bytes after it) is complete at its length.
TEST_P(Socks5GrantTest, EveryPrefixAsksForNoMoreThanTheReply) {
  const std::string& reply = GetParam().reply;
  for (size_t n = 0; n < reply.size(); ++n) {
    auto progress = trvx::net::parseSocks5ConnectReply(reply.substr(0, n));
    ASSERT_TRUE(progress.ok()) << "after " << n << " bytes: " << progress.error().message;
    EXPECT_FALSE(progress->complete) << "after " << n << " bytes";
    EXPECT_GT(progress->length, n);
    EXPECT_LE(progress->length, reply.size());
  }
  for (const std::string& bytes : {reply, reply + "tunnel bytes"}) {
    auto progress = trvx::net::parseSocks5ConnectReply(bytes);
    ASSERT_TRUE(progress.ok()) << progress.error().message;
    EXPECT_TRUE(progress->complete);
    EXPECT_EQ(progress->length, reply.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5GrantTest,
    testing::Values(
        GrantCase{"ipv4", kGranted},
        GrantCase{"ipv6", "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x04\x38"s},
        GrantCase{"domain", "\x05\x00\x00\x03\x0bproxy.local\x04\x38"s},
        GrantCase{"empty_domain", "\x05\x00\x00\x03\x00\x04\x38"s},
        GrantCase{"reserved_byte_ignored", "\x05\x00\x07\x01\x0a\x00\x00\x01\x00\x00"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5ConnectReply, MalformedHeads) {
  auto version = trvx::net::parseSocks5ConnectReply("\x04"s);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message, "unexpected protocol version 4");
  auto atyp = trvx::net::parseSocks5ConnectReply("\x05\x00\x00\x02"s);
  ASSERT_FALSE(atyp.ok());
  EXPECT_EQ(atyp.error().message, "unknown address type 2");
}

// ---- a fake proxy on a thread ----

// What the fake proxy does.
struct ProxyScript {
  std::string methodReply = "\x05\x00"s;
  std::string authReply = "\x01\x00"s;  // after an auth request, when 0x02 was chosen
  std::string connectReply = kGranted;
  bool silentAfterGreeting = false;            // read the greeting, then wait for the client to go
  bool closeAfterGreeting = false;             // read the greeting, then close
  size_t connectReplyCut = std::string::npos;  // send only so many bytes of it, then close
  bool byteByByte = false;                     // send replies one byte per write
  std::string afterReply;  // sent together with the CONNECT reply, as tunnel bytes
};

// What the fake proxy received, each message as it came.
struct ProxyLog {
  std::string greeting;
  std::string auth;
  std::string connect;
  std::string tunnel;
};

bool recvExactly(int fd, size_t n, std::string& out) {
  while (n > 0) {
    char buf[512];
    const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return true;
}

void sendAll(int fd, const std::string& data, bool byteByByte) {
  if (!byteByByte) {
    (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    return;
  }
  for (char c : data) {
    (void)::send(fd, &c, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(1ms);
  }
}

void runProxy(int fd, const ProxyScript& script, ProxyLog& log) {
  if (!recvExactly(fd, 2, log.greeting)) return;
  if (!recvExactly(fd, static_cast<uint8_t>(log.greeting[1]), log.greeting)) return;
  if (script.closeAfterGreeting) return;
  if (script.silentAfterGreeting) {
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    return;
  }
  sendAll(fd, script.methodReply, script.byteByByte);
  const uint8_t method = static_cast<uint8_t>(script.methodReply[1]);
  if (method == 0x02) {
    if (!recvExactly(fd, 2, log.auth)) return;
    if (!recvExactly(fd, static_cast<uint8_t>(log.auth[1]) + 1u, log.auth)) return;
    if (!recvExactly(fd, static_cast<uint8_t>(log.auth.back()), log.auth)) return;
    sendAll(fd, script.authReply, script.byteByByte);
    if (script.authReply[1] != 0) return;
  } else if (method != 0x00) {
    return;
  }
  if (!recvExactly(fd, 4, log.connect)) return;
  size_t rest = 2;
  switch (log.connect[3]) {
    case 0x01:
      rest += 4;
      break;
    case 0x04:
      rest += 16;
      break;
    case 0x03:
      if (!recvExactly(fd, 1, log.connect)) return;
      rest += static_cast<uint8_t>(log.connect[4]);
      break;
    default:
      return;
  }
  if (!recvExactly(fd, rest, log.connect)) return;
  sendAll(fd, script.connectReply.substr(0, script.connectReplyCut) + script.afterReply,
          script.byteByByte);
  if (script.connectReplyCut != std::string::npos || script.connectReply[1] != 0) return;
  // The tunnel: "ping" in, "pong" out.
  if (!recvExactly(fd, 4, log.tunnel)) return;
  sendAll(fd, "pong", false);
}

class FakeProxy {
 public:
  FakeProxy(const char* ip, ProxyScript script) : listener_(ip), script_(std::move(script)) {
    if (!listener_.ok()) return;
    thread_ = std::thread([this] {
      trvx::testnet::blockSigpipeOnThisThread();
      UniqueFd fd = listener_.accept(/*noDelay=*/true);
      if (fd.valid()) runProxy(fd.get(), script_, log_);
    });
  }
  ~FakeProxy() { join(); }
  bool ok() const { return listener_.ok(); }
  const std::string& error() const { return listener_.error(); }
  const Address& address() const { return listener_.address(); }
  // What the proxy received; waits for it to finish.
  const ProxyLog& log() {
    join();
    return log_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Listener listener_;
  ProxyScript script_;
  ProxyLog log_;
  std::thread thread_;
};

class Socks5Test : public testing::Test {
 protected:
  // Connects to the proxy and runs the handshake for target.
  trvx::Result<std::unique_ptr<Stream>> handshake(
      FakeProxy& proxy, std::string_view host, bool remoteResolve,
      const std::optional<Socks5Credentials>& credentials = std::nullopt,
      std::chrono::milliseconds limit = kGenerous) {
    auto tcp = TcpStream::connectTo(proxy.address(), Deadline::after(kGenerous));
    if (!tcp) return tcp.takeError();
    toProxy_ = tcp.value().get();
    proxyText_ = proxy.address().text();
    return trvx::net::socks5Connect(std::move(tcp.value()), proxyText_, host, kRelayPort,
                                    remoteResolve, credentials, Deadline::after(limit));
  }

  // "socks connect tcp PROXY->TARGET: " for the last handshake.
  std::string prefix(const std::string& target) const {
    return "socks connect tcp " + proxyText_ + "->" + target + ": ";
  }

  // Sends "ping" through the tunnel and reads the answer.
  static std::string pingThrough(Stream& tunnel) {
    if (auto s = tunnel.writeAll("ping", Deadline::after(kGenerous)); !s) return s.error().message;
    std::string got;
    char buf[16];
    while (got.size() < 4) {
      auto n = tunnel.read(buf, sizeof buf, Deadline::after(kGenerous));
      if (!n) return got + "|" + n.error().message;
      if (n.value() == 0) return got + "|end";
      got.append(buf, n.value());
    }
    return got;
  }

  Stream* toProxy_ = nullptr;
  std::string proxyText_;
};

// ---- handshakes that succeed ----

TEST_F(Socks5Test, NoAuthDomainThenTunnel) {
  FakeProxy proxy("127.79.2.1", {});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", /*remoteResolve=*/true);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(tunnel.value().get(), toProxy_) << "the tunnel is the proxy connection itself";
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
  const ProxyLog& log = proxy.log();
  EXPECT_EQ(log.greeting, "\x05\x01\x00"s);
  EXPECT_EQ(log.auth, "");
  EXPECT_EQ(log.connect, "\x05\x01\x00\x03\x0arelay.test\x1f\x93"s);
  EXPECT_EQ(log.tunnel, "ping");
}

TEST_F(Socks5Test, UserPassAccepted) {
  ProxyScript script;
  script.methodReply = "\x05\x02"s;
  FakeProxy proxy("127.79.2.2", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true, Socks5Credentials{"alice", "s3cret"});
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
  const ProxyLog& log = proxy.log();
  EXPECT_EQ(log.greeting, "\x05\x02\x00\x02"s);
  EXPECT_EQ(log.auth,
            "\x01\x05"
            "alice\x06s3cret"s);
  EXPECT_EQ(log.connect, "\x05\x01\x00\x03\x0arelay.test\x1f\x93"s);
}

TEST_F(Socks5Test, CredentialsOfferedButNotAskedFor) {
  FakeProxy proxy("127.79.2.3", {});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true, Socks5Credentials{"alice", "s3cret"});
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
  const ProxyLog& log = proxy.log();
  EXPECT_EQ(log.greeting, "\x05\x02\x00\x02"s);
  EXPECT_EQ(log.auth, "") << "no sub-negotiation when the proxy chose no authentication";
}

struct TargetCase {
  const char* name;
  std::string host;
  bool remoteResolve;
  std::string connect;  // the CONNECT request the proxy must see
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class Socks5TargetTest : public Socks5Test, public testing::WithParamInterface<TargetCase> {};

TEST_P(Socks5TargetTest, SendsTheAddressType) {
  FakeProxy proxy("127.79.2.4", {});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, GetParam().host, GetParam().remoteResolve);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
  EXPECT_EQ(proxy.log().connect, GetParam().connect);
}

const std::string kIpv6Loopback = std::string(15, '\0') + "\x01"s;

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5TargetTest,
    testing::Values(TargetCase{"socks5h_name", "relay.test", true,
                               "\x05\x01\x00\x03\x0arelay.test\x1f\x93"s},
                    TargetCase{"socks5h_ipv4_literal", "127.0.0.1", true,
                               "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x93"s},
                    TargetCase{"socks5_ipv4_literal", "127.0.0.1", false,
                               "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x93"s},
                    TargetCase{"socks5h_ipv6_literal", "::1", true,
                               "\x05\x01\x00\x04"s + kIpv6Loopback + "\x1f\x93"s},
                    TargetCase{"socks5_ipv6_literal", "::1", false,
                               "\x05\x01\x00\x04"s + kIpv6Loopback + "\x1f\x93"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Socks5Test, Socks5ResolvesNamesHereAndSendsTheFirstAddress) {
  auto addresses = trvx::net::resolve("localhost", kRelayPort, Deadline::after(kGenerous));
  ASSERT_TRUE(addresses.ok()) << addresses.error().message;
  FakeProxy proxy("127.79.2.5", {});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "localhost", /*remoteResolve=*/false);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
  const std::string& connect = proxy.log().connect;
  const Address& first = addresses.value().front();
  std::string address;
  if (first.family() == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&first.storage);
    address = "\x01"s + std::string(reinterpret_cast<const char*>(&in4->sin_addr), 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&first.storage);
    address = "\x04"s + std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  EXPECT_EQ(connect, "\x05\x01\x00"s + address + "\x1f\x93"s);
}

TEST_F(Socks5Test, RepliesArrivingByteByByte) {
  ProxyScript script;
  script.methodReply = "\x05\x02"s;
  script.connectReply = "\x05\x00\x00\x03\x0bproxy.local\x04\x38"s;
  script.byteByByte = true;
  FakeProxy proxy("127.79.2.6", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true, Socks5Credentials{"u", "p"});
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
}

TEST_F(Socks5Test, BytesRightAfterTheReplyStayInTheTunnel) {
  ProxyScript script;
  script.connectReply = "\x05\x00\x00\x04"s + kIpv6Loopback + "\x04\x38"s;
  script.afterReply = "early";
  FakeProxy proxy("127.79.2.7", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  std::string got;
  char buf[16];
  while (got.size() < 5) {
    auto n = tunnel.value()->read(buf, sizeof buf, Deadline::after(kGenerous));
    ASSERT_TRUE(n.ok()) << n.error().message;
    ASSERT_GT(n.value(), 0u);
    got.append(buf, n.value());
  }
  EXPECT_EQ(got, "early");
}

// ---- handshakes that fail ----

TEST_F(Socks5Test, UserPassRejected) {
  ProxyScript script;
  script.methodReply = "\x05\x02"s;
  script.authReply = "\x01\x01"s;
  FakeProxy proxy("127.79.2.8", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true, Socks5Credentials{"alice", "wrong"});
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message,
            prefix("relay.test:8083") + "username/password authentication failed");
  EXPECT_EQ(proxy.log().connect, "") << "no CONNECT after a refusal";
}

TEST_F(Socks5Test, NoAcceptableMethod) {
  ProxyScript script;
  script.methodReply = "\x05\xff"s;
  FakeProxy proxy("127.79.2.9", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message,
            prefix("relay.test:8083") + "no acceptable authentication methods");
}

TEST_F(Socks5Test, CredentialsTooLongWhenAskedFor) {
  ProxyScript script;
  script.methodReply = "\x05\x02"s;
  FakeProxy proxy("127.79.2.10", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true, Socks5Credentials{std::string(256, 'u'), "p"});
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix("relay.test:8083") + kBadCredentials);
}

class Socks5RefusalTest : public Socks5Test, public testing::WithParamInterface<ReplyCodeCase> {};

TEST_P(Socks5RefusalTest, NamesTheReplyCode) {
  ProxyScript script;
  script.connectReply =
      "\x05"s + static_cast<char>(GetParam().code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s;
  FakeProxy proxy("127.79.2.11", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "::1", true);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix("[::1]:8083") + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Socks5RefusalTest, testing::ValuesIn(kReplyCodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Socks5Test, RefusalCountsEvenWhenTheProxyClosesRightAfterTheCode) {
  ProxyScript script;
  script.connectReply = "\x05\x05"s;  // refused, then the connection ends
  FakeProxy proxy("127.79.2.12", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix("relay.test:8083") + "connection refused");
}

TEST_F(Socks5Test, ProxyClosesAfterTheGreeting) {
  ProxyScript script;
  script.closeAfterGreeting = true;
  FakeProxy proxy("127.79.2.13", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix("relay.test:8083") + "unexpected EOF");
}

TEST_F(Socks5Test, ProxyClosesInsideTheBoundAddress) {
  ProxyScript script;
  script.connectReplyCut = 7;  // VER REP RSV ATYP and 3 of the 4 address bytes
  FakeProxy proxy("127.79.2.14", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix("relay.test:8083") + "unexpected EOF");
}

TEST_F(Socks5Test, NameTooLongFailsBeforeAnyByte) {
  FakeProxy proxy("127.79.2.15", {});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string name(256, 'a');
  auto tunnel = handshake(proxy, name, true);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix(name + ":8083") +
                                        "destination host name too long for SOCKS5: 256 bytes, "
                                        "at most 255");
  tunnel = trvx::Error{};  // closes our end, so the proxy sees an empty greeting
  EXPECT_EQ(proxy.log().greeting, "");
}

TEST_F(Socks5Test, LocalLookupFailureIsNamed) {
  FakeProxy proxy("127.79.2.16", {});
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  // The empty name fails in the resolver without asking any name server.
  auto tunnel = handshake(proxy, "", /*remoteResolve=*/false);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix(":8083") + "lookup : no such host");
}

TEST_F(Socks5Test, SilentProxyFailsAtTheDeadline) {
  ProxyScript script;
  script.silentAfterGreeting = true;
  FakeProxy proxy("127.79.2.17", script);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto tunnel = handshake(proxy, "relay.test", true, std::nullopt, kShort);
  ASSERT_FALSE(tunnel.ok());
  const std::string& message = tunnel.error().message;
  EXPECT_EQ(message.rfind(prefix("relay.test:8083"), 0), 0u) << message;
  EXPECT_NE(message.find("i/o timeout"), std::string::npos) << message;
}

}  // namespace
