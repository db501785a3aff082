/*
 * Tests a SOCKS5 client at two levels. The message builders and reply parsers are checked byte for
 * byte without a socket; then whole handshakes run against a scripted proxy on a loopback address,
 * which records what it received. Socks5Test holds the shared steps: startProxy first, then
 * handshake, then where wanted a ping through the tunnel, and proxyLog last, because it waits for
 * the connection to end. The parameterized fixtures built on it compare the recorded messages or
 * the error text with a table row. One table of reply codes serves both levels.
 */
#include "net/socks5.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "loopback_server.hpp"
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
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr auto kGenerous = 10s;
// For the silent proxy, the one case that has to wait until its limit runs out.
constexpr auto kShort = 300ms;
constexpr uint16_t kRelayPort = 8083;  // 0x1f93

// A reply that grants the CONNECT, bound to 127.0.0.1:1080.
const std::string kGranted = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;

// ---- messages ----

TEST(Socks5Greeting, OffersUserPassOnlyWithCredentials) {
  EXPECT_EQ(trvx::net::socks5Greeting(false), "\x05\x01\x00"s);
  // The count byte is 2 and method 0 stays on offer beside method 2, so a proxy that wants no
  // login can still be used. The tunnel case credentials_offered_but_not_asked_for depends on
  // this.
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
  // One column holds either outcome, so the conditional takes the request on success and the
  // message on failure; a wrong outcome then prints what came instead.
  EXPECT_EQ(request.ok() ? request.value() : request.error().message, c.expected);
}

// One text for three causes: an empty name, a name over 255 bytes and a password over 255 bytes. A
// whole handshake further down must fail with the same words.
const std::string kBadCredentials =
    "invalid username/password: the name must have 1 to 255 bytes, the password at most 255";

// After the version byte 1, each field is a length byte followed by its bytes: "user" and "pass"
// become 01 04 user 04 pass. A length byte ends at 255, so 255 passes as 0xff and 256 is refused.
// Because lengths mark the fields and not separators, the NUL, colon and 0xff bytes of bytes_kept
// must go through unchanged. An empty password is a plain length of 0, while an empty name is an
// error.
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
  // The four head bytes end in address type 3, a name; then come its length, 0x0a for the 10 bytes
  // of relay.test, the name itself, and port 8083 as 1f 93, high byte first.
  EXPECT_EQ(request.value(), "\x05\x01\x00\x03\x0arelay.test\x1f\x93"s);

  // Both fields at their largest: a length byte of 0xff and a port of 0xffff.
  auto longest = trvx::net::socks5ConnectByName(std::string(255, 'a'), 65535);
  ASSERT_TRUE(longest.ok()) << longest.error().message;
  EXPECT_EQ(longest.value(), "\x05\x01\x00\x03\xff"s + std::string(255, 'a') + "\xff\xff"s);

  // Cut down to one byte, 256 would become a length of 0 and the proxy would misread the rest, so
  // the builder has to refuse it.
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
  // Address type 1 is followed by the 4 raw address bytes with no length byte, since the type
  // alone fixes the size.
  EXPECT_EQ(trvx::net::socks5ConnectByAddress(*v4), "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x93"s);

  auto v6 = trvx::net::parseIpLiteral("2001:db8::1", 1);
  ASSERT_TRUE(v6.has_value());
  // Type 4 takes 16 bytes: 2001:db8::1 is 20 01 0d b8, eleven zero bytes and 01. The last two
  // bytes, 00 01, are port 1.
  EXPECT_EQ(trvx::net::socks5ConnectByAddress(*v6),
            "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x01"s);
}

// ---- replies ----

struct MethodCase {
  const char* name;
  std::string reply;
  // The same bytes 05 02 are a valid choice when this is true and an error when it is false: a
  // proxy may pick only from what the greeting offered.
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
    // The cast makes a byte-sized method print as a number and not as a character.
    ASSERT_FALSE(method.ok()) << int(method.value());
    EXPECT_EQ(method.error().message, c.error);
  } else {
    ASSERT_TRUE(method.ok()) << method.error().message;
    EXPECT_EQ(method.value(), c.method);
  }
}

// Method 0xff gets a wording of its own, as it is the proxy turning down everything on offer and
// not the choice of a method. Method 1 is refused even with credentials, because the greeting does
// not list it. In socks4_version the method byte alone would be acceptable, so the version has to
// be checked as well.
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
  // A second nonzero status, so that testing for the value 1 alone would not be enough.
  auto other = trvx::net::parseSocks5AuthReply("\x01\xff"s);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "username/password authentication failed");
  // The sub-negotiation has its own version byte, which is 1 and not the 5 of the other messages.
  // This reply is refused for its version although its status byte is 0.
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

// Used twice, by the parser test on bare bytes and by Socks5RefusalTest through a whole handshake,
// so a new row is checked at both levels. 0x09 and 0xff are the two ends of the unassigned range;
// the text shows two hex digits, so 0x09 keeps its leading zero.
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
  // Starts at 2, the shortest prefix that holds the code. The parser must not ask for the
  // remaining 8 bytes first: a proxy may close right after the code, and the caller would then
  // report an end of stream in place of the refusal.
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
    // While the reply is incomplete, length is the number of bytes to have before parsing again.
    // It must be above n, or a reader would make no progress, and no larger than the reply, or the
    // reader would take bytes that belong to the tunnel. For a name reply the total is unknown
    // until the fifth byte, the name's length, has been read.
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

// The head has 4 bytes and the port 2, so the whole lengths are 4 + 4 + 2 = 10 for IPv4, 4 + 16 +
// 2 = 22 for IPv6 and 4 + 1 + 11 + 2 = 18 for proxy.local. The empty name, at 7 bytes, is the
// shortest reply here: its length byte of 0 is followed directly by the port. In the last row the
// third byte is 7 and must not matter.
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
  // One byte is enough to reject the version, so the parser must not ask for more first.
  auto version = trvx::net::parseSocks5ConnectReply("\x04"s);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message, "unexpected protocol version 4");
  // The fourth byte is the address type. With an unknown type the length of the address cannot be
  // worked out, so this has to be an error and not a request for more bytes.
  auto atyp = trvx::net::parseSocks5ConnectReply("\x05\x00\x00\x02"s);
  ASSERT_FALSE(atyp.ok());
  EXPECT_EQ(atyp.error().message, "unknown address type 2");
}

// ---- a proxy on the loopback server ----

using trvx::testnet::Connection;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Socks5;

// What the proxy received, each message as it came.
struct ProxyLog {
  // A message that never came is an empty string, which is how the failure cases show the step at
  // which the client stopped.
  std::string greeting;
  std::string auth;
  std::string connect;
  std::string tunnel;  // through a granted tunnel
};

// Fixture for handshakes with a live proxy. startProxy must have succeeded before handshake, which
// connects to the address of proxy_; toProxy_ and proxyText_ describe the latest handshake.
class Socks5Test : public testing::Test {
 protected:
  // Starts the proxy on ip, answering as socks says, with kGranted as the
  // CONNECT reply unless socks gives one; a granted tunnel answers "ping"
  // with "pong". False when it cannot listen.
  bool startProxy(const char* ip, Socks5 socks = {}) {
    if (!socks.connectReply) socks.connectReply = kGranted;
    // This runs in the proxy's connection while the test goes on, and tunnel_ has no lock of its
    // own; proxyLog() therefore waits for the connection to finish before it reads it.
    socks.tunnel = [this](Connection& c) {
      if (c.readExactly(4, tunnel_)) c.writeAll("pong");
    };
    proxy_.emplace(ip);
    if (!proxy_->ok()) return false;
    // With Nagle's algorithm off, small writes leave at once. This matters for the case that sends
    // its replies byte by byte, which would otherwise tend to reach the client joined together.
    proxy_->serve(std::move(socks), std::nullopt, trvx::testnet::Accepting{.noDelay = true});
    return true;
  }

  // What the proxy received, once its one connection has ended.
  ProxyLog proxyLog() {
    EXPECT_TRUE(proxy_->waitForFinished(1, kGenerous));
    const auto exchanges = proxy_->exchanges();
    EXPECT_EQ(exchanges.size(), 1u);
    // An ASSERT_ macro can only be used in a function that returns void, so the expectation above
    // is not fatal and this check is what keeps exchanges[0] in range.
    if (exchanges.empty()) return {};
    return {exchanges[0].greeting, exchanges[0].auth, exchanges[0].request, tunnel_};
  }

  // Connects to the proxy and runs the handshake for target.
  trvx::Result<std::unique_ptr<Stream>> handshake(
      std::string_view host, bool remoteResolve,
      const std::optional<Socks5Credentials>& credentials = std::nullopt,
      std::chrono::milliseconds limit = kGenerous) {
    // Connecting has a limit of its own. The limit parameter covers only the handshake below, so a
    // short one tests the handshake and cannot fail on the connect.
    auto tcp = TcpStream::connectTo(proxy_->address(), Deadline::after(kGenerous));
    if (!tcp) return tcp.takeError();
    // Ownership moves to socks5Connect just below, so the address is noted first. It is only
    // compared later, to see whether the tunnel is this very stream, and never dereferenced.
    toProxy_ = tcp.value().get();
    proxyText_ = proxy_->address().text();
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
    // A read may bring fewer than 4 bytes, so this goes on until all of "pong" is there. Trouble
    // is reported inside the returned text: an end after two bytes gives "po|end", which the
    // comparison with "pong" then prints.
    while (got.size() < 4) {
      auto n = tunnel.read(buf, sizeof buf, Deadline::after(kGenerous));
      if (!n) return got + "|" + n.error().message;
      if (n.value() == 0) return got + "|end";
      got.append(buf, n.value());
    }
    return got;
  }

  // Declared before proxy_ and so destroyed after it: the string outlives the server object whose
  // tunnel callback writes to it.
  std::string tunnel_;  // written by the proxy's connection, read once it has ended
  std::optional<LoopbackServer> proxy_;
  Stream* toProxy_ = nullptr;
  std::string proxyText_;
};

const std::string kRelayTestConnect = "\x05\x01\x00\x03\x0arelay.test\x1f\x93"s;
// ::1 as 16 raw bytes, fifteen zeros and a 1. It serves as the target in requests and as the bound
// address in a reply.
const std::string kIpv6Loopback = std::string(15, '\0') + "\x01"s;

// ---- handshakes that succeed ----

// The handshake as the proxy sees it, then "ping" through the tunnel, which
// is the proxy connection itself.
struct TunnelCase {
  const char* name;
  const char* ip;
  Socks5 socks;
  std::string host;
  // True leaves a name to the proxy (socks5h), false looks it up on this side (socks5). For an IP
  // literal it makes no difference to the request.
  bool remoteResolve;
  std::optional<Socks5Credentials> credentials;
  std::string greeting;
  std::string auth;
  std::string connect;  // the CONNECT request the proxy must see
};

void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

class Socks5TunnelTest : public Socks5Test, public testing::WithParamInterface<TunnelCase> {};

TEST_P(Socks5TunnelTest, CarriesTheTunnel) {
  const TunnelCase& c = GetParam();
  ASSERT_TRUE(startProxy(c.ip, c.socks)) << proxy_->error();
  auto tunnel = handshake(c.host, c.remoteResolve, c.credentials);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(tunnel.value().get(), toProxy_) << "the tunnel is the proxy connection itself";
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
  // Comes after the ping because the proxy's tunnel callback first waits for those 4 bytes; asked
  // for earlier, the log would wait for a connection that has no reason to end.
  const ProxyLog log = proxyLog();
  EXPECT_EQ(log.greeting, c.greeting);
  EXPECT_EQ(log.auth, c.auth) << "a sub-negotiation only when the proxy chose name and password";
  EXPECT_EQ(log.connect, c.connect);
  EXPECT_EQ(log.tunnel, "ping");
}

const std::string kNoAuth = "\x05\x01\x00"s;
// Which greeting is expected depends only on whether credentials were given, not on the method the
// proxy then picks.
const std::string kUserPassToo = "\x05\x02\x00\x02"s;

// A hex escape takes in every hex digit after it, so "\x01\x05" and "alice" are separate literals;
// joined, the a would become part of the number. In the byte by byte row the granted reply also
// carries a name, so the client has to learn its length from a partly received reply. The socks5h
// and socks5 rows for one literal expect the same request, of type 1 for IPv4 and type 4 for IPv6,
// because there is no name to look up.
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5TunnelTest,
    testing::Values(TunnelCase{"no_auth_domain_then_tunnel",
                               "127.79.2.1",
                               {},
                               "relay.test",
                               true,
                               std::nullopt,
                               kNoAuth,
                               "",
                               kRelayTestConnect},
                    TunnelCase{"user_pass_accepted",
                               "127.79.2.2",
                               {.method = 0x02},
                               "relay.test",
                               true,
                               Socks5Credentials{"alice", "s3cret"},
                               kUserPassToo,
                               "\x01\x05"
                               "alice\x06s3cret"s,
                               kRelayTestConnect},
                    TunnelCase{"credentials_offered_but_not_asked_for",
                               "127.79.2.3",
                               {},
                               "relay.test",
                               true,
                               Socks5Credentials{"alice", "s3cret"},
                               kUserPassToo,
                               "",
                               kRelayTestConnect},
                    TunnelCase{"replies_arriving_byte_by_byte",
                               "127.79.2.6",
                               {.method = 0x02,
                                .connectReply = "\x05\x00\x00\x03\x0bproxy.local\x04\x38"s,
                                .byteByByte = true},
                               "relay.test",
                               true,
                               Socks5Credentials{"u", "p"},
                               kUserPassToo,
                               "\x01\x01u\x01p"s,
                               kRelayTestConnect},
                    // The address type of the target.
                    TunnelCase{"socks5h_name",
                               "127.79.2.4",
                               {},
                               "relay.test",
                               true,
                               std::nullopt,
                               kNoAuth,
                               "",
                               kRelayTestConnect},
                    TunnelCase{"socks5h_ipv4_literal",
                               "127.79.2.4",
                               {},
                               "127.0.0.1",
                               true,
                               std::nullopt,
                               kNoAuth,
                               "",
                               "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x93"s},
                    TunnelCase{"socks5_ipv4_literal",
                               "127.79.2.4",
                               {},
                               "127.0.0.1",
                               false,
                               std::nullopt,
                               kNoAuth,
                               "",
                               "\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x93"s},
                    TunnelCase{"socks5h_ipv6_literal",
                               "127.79.2.4",
                               {},
                               "::1",
                               true,
                               std::nullopt,
                               kNoAuth,
                               "",
                               "\x05\x01\x00\x04"s + kIpv6Loopback + "\x1f\x93"s},
                    TunnelCase{"socks5_ipv6_literal",
                               "127.79.2.4",
                               {},
                               "::1",
                               false,
                               std::nullopt,
                               kNoAuth,
                               "",
                               "\x05\x01\x00\x04"s + kIpv6Loopback + "\x1f\x93"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Socks5Test, Socks5ResolvesNamesHereAndSendsTheFirstAddress) {
  auto addresses = trvx::net::resolve("localhost", kRelayPort, Deadline::after(kGenerous));
  ASSERT_TRUE(addresses.ok()) << addresses.error().message;
  ASSERT_TRUE(startProxy("127.79.2.5")) << proxy_->error();
  auto tunnel = handshake("localhost", /*remoteResolve=*/false);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  EXPECT_EQ(pingThrough(*tunnel.value()), "pong");
  const std::string connect = proxyLog().connect;
  const Address& first = addresses.value().front();
  std::string address;
  if (first.family() == AF_INET) {
    // Socket addresses are kept in network byte order, which is also the order of the request, so
    // the bytes are copied as they lie: type 1 with 4 bytes here, type 4 with 16 below.
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&first.storage);
    address = "\x01"s + std::string(reinterpret_cast<const char*>(&in4->sin_addr), 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&first.storage);
    address = "\x04"s + std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  }
  EXPECT_EQ(connect, "\x05\x01\x00"s + address + "\x1f\x93"s);
}

TEST_F(Socks5Test, BytesRightAfterTheReplyStayInTheTunnel) {
  // The reply proper ends after 4 + 16 + 2 = 22 bytes and "early" follows it directly. A client
  // that read beyond the reply and dropped the surplus would lose those 5 bytes. "early" is a
  // literal of its own because its e would otherwise be taken as a digit of the escape before it.
  ASSERT_TRUE(startProxy(
      "127.79.2.7", {.connectReply = "\x05\x00\x00\x04"s + kIpv6Loopback + "\x04\x38"s + "early"}))
      << proxy_->error();
  auto tunnel = handshake("relay.test", true);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().message;
  std::string got;
  char buf[16];
  while (got.size() < 5) {
    auto n = tunnel.value()->read(buf, sizeof buf, Deadline::after(kGenerous));
    ASSERT_TRUE(n.ok()) << n.error().message;
    // A read of 0 bytes is the end of the stream; without this stop the loop would never reach 5
    // bytes and never end.
    ASSERT_GT(n.value(), 0u);
    got.append(buf, n.value());
  }
  EXPECT_EQ(got, "early");
}

// ---- handshakes that fail ----

// The failure names the proxy, the target and the cause; the proxy saw only
// what the client sent before it gave up.
struct FailureCase {
  const char* name;
  const char* ip;
  Socks5 socks;
  std::string host;
  bool remoteResolve;
  std::optional<Socks5Credentials> credentials;
  std::string cause;  // after "socks connect tcp PROXY->HOST:8083: "
  std::string greeting;
  std::string auth;
  std::string connect;  // "": no CONNECT request came
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Socks5FailureTest : public Socks5Test, public testing::WithParamInterface<FailureCase> {};

TEST_P(Socks5FailureTest, NamesTheCause) {
  const FailureCase& c = GetParam();
  ASSERT_TRUE(startProxy(c.ip, c.socks)) << proxy_->error();
  auto tunnel = handshake(c.host, c.remoteResolve, c.credentials);
  ASSERT_FALSE(tunnel.ok());
  // The target is shown as the host was given, with the port: relay.test:8083, or just :8083 for
  // the empty host. Comparing the whole message also fixes that the cause comes last with nothing
  // after it.
  EXPECT_EQ(tunnel.error().message, prefix(c.host + ":8083") + c.cause);
  tunnel = trvx::Error{};  // closes our end, so the proxy's reads end
  const ProxyLog log = proxyLog();
  EXPECT_EQ(log.greeting, c.greeting);
  EXPECT_EQ(log.auth, c.auth);
  EXPECT_EQ(log.connect, c.connect);
  EXPECT_EQ(log.tunnel, "");
}

// One byte more than the length byte of a request can express.
const std::string kLongName(256, 'a');

// The last three columns show how far each handshake got. Over-long credentials still come with a
// greeting, since they matter only once the proxy asks for them, and their auth column is empty
// because no part of them may be sent. The last two rows expect no bytes at all: a name that
// cannot be encoded or resolved has to fail before the greeting. An end of stream inside a reply
// is an "unexpected EOF", unless a refusal code has already arrived.
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5FailureTest,
    testing::Values(
        // No CONNECT after a refusal.
        FailureCase{"user_pass_rejected",
                    "127.79.2.8",
                    {.method = 0x02, .authStatus = 0x01},
                    "relay.test",
                    true,
                    Socks5Credentials{"alice", "wrong"},
                    "username/password authentication failed",
                    kUserPassToo,
                    "\x01\x05"
                    "alice\x05wrong"s,
                    ""},
        FailureCase{"no_acceptable_method",
                    "127.79.2.9",
                    {.method = 0xFF},
                    "relay.test",
                    true,
                    std::nullopt,
                    "no acceptable authentication methods",
                    kNoAuth,
                    "",
                    ""},
        FailureCase{"credentials_too_long_when_asked_for",
                    "127.79.2.10",
                    {.method = 0x02},
                    "relay.test",
                    true,
                    Socks5Credentials{std::string(256, 'u'), "p"},
                    kBadCredentials,
                    kUserPassToo,
                    "",
                    ""},
        // Refused, then the connection ends: the code counts.
        FailureCase{"refusal_counts_even_when_the_proxy_closes_right_after_the_code",
                    "127.79.2.12",
                    {.connectReply = "\x05\x05"s},
                    "relay.test",
                    true,
                    std::nullopt,
                    "connection refused",
                    kNoAuth,
                    "",
                    kRelayTestConnect},
        FailureCase{"proxy_closes_after_the_greeting",
                    "127.79.2.13",
                    {.afterGreeting = Socks5::AfterGreeting::kClose},
                    "relay.test",
                    true,
                    std::nullopt,
                    "unexpected EOF",
                    kNoAuth,
                    "",
                    ""},
        // VER REP RSV ATYP and 3 of the 4 address bytes.
        FailureCase{"proxy_closes_inside_the_bound_address",
                    "127.79.2.14",
                    {.connectReply = kGranted.substr(0, 7), .closeAfterReply = true},
                    "relay.test",
                    true,
                    std::nullopt,
                    "unexpected EOF",
                    kNoAuth,
                    "",
                    kRelayTestConnect},
        FailureCase{"name_too_long_fails_before_any_byte",
                    "127.79.2.15",
                    {},
                    kLongName,
                    true,
                    std::nullopt,
                    "destination host name too long for SOCKS5: 256 bytes, at most 255",
                    "",
                    "",
                    ""},
        // The empty name fails in the resolver without asking any name server.
        FailureCase{"local_lookup_failure_is_named",
                    "127.79.2.16",
                    {},
                    "",
                    false,
                    std::nullopt,
                    "lookup : no such host",
                    "",
                    "",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

class Socks5RefusalTest : public Socks5Test, public testing::WithParamInterface<ReplyCodeCase> {};

TEST_P(Socks5RefusalTest, NamesTheReplyCode) {
  ASSERT_TRUE(
      startProxy("127.79.2.11", {.connectReply = "\x05"s + static_cast<char>(GetParam().code) +
                                                 "\x00\x01\x00\x00\x00\x00\x00\x00"s}))
      << proxy_->error();
  // An IPv6 target, so that the prefix is checked with brackets around the address, as in
  // [::1]:8083.
  auto tunnel = handshake("::1", true);
  ASSERT_FALSE(tunnel.ok());
  EXPECT_EQ(tunnel.error().message, prefix("[::1]:8083") + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, Socks5RefusalTest, testing::ValuesIn(kReplyCodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Socks5Test, SilentProxyFailsAtTheDeadline) {
  ASSERT_TRUE(startProxy("127.79.2.17", {.afterGreeting = Socks5::AfterGreeting::kSilent}))
      << proxy_->error();
  // The proxy says nothing after the greeting, so the client is left waiting for the method reply
  // and only the 300ms limit ends the handshake.
  auto tunnel = handshake("relay.test", true, std::nullopt, kShort);
  ASSERT_FALSE(tunnel.ok());
  const std::string& message = tunnel.error().message;
  // rfind with position 0 looks at the start of the message only, so a result of 0 means that it
  // begins with the prefix. Together with the search for the timeout text this leaves the words
  // between them open.
  EXPECT_EQ(message.rfind(prefix("relay.test:8083"), 0), 0u) << message;
  EXPECT_NE(message.find("i/o timeout"), std::string::npos) << message;
}

}  // namespace
