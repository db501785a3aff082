// The built binary where TLS or a proxy stands between it and the relay:
// redirects to https targets, certificate checks, CONNECT tunnels through
// HTTP and HTTPS proxies, SOCKS5 and SOCKS5h, and the deadline over a stalled
// handshake. The relay URL is always http, so https targets come through
// redirects. Each test runs in a network namespace of its own with loopback
// as its only interface, and checks at the end that nothing tried to reach an
// address outside it. Addresses: 127.77.30.x - 127.77.39.x.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/proverr.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/test_certs.hpp"
#include "e2e_support.hpp"
#include "encoded_bodies.hpp"
#include "loopback_server.hpp"
#include "process.hpp"
#include "tls_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using trvx::e2e::CaFile;
using trvx::e2e::ProcessResult;
using trvx::e2e::wireBytes;
using trvx::testbodies::chunked;
using trvx::testbodies::gzip;
using trvx::testcerts::Identity;
using trvx::testnet::HttpConnect;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Routes;
using trvx::testnet::Script;
using trvx::testnet::Scripted;
using trvx::testnet::Socks5;
using trvx::testnet::Step;
using trvx::testnet::Tls;

const std::vector<std::string> kArgs = {"trvx-notify", "-user-id", "7",        "-type",
                                        "host",        "-output",  "disk full"};
// Waits for a server's thread to record what it saw after the run has ended.
constexpr auto kSettle = 5s;

std::string bodyOf(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

std::string connectRequest(const std::string& authority,
                           const std::optional<std::string>& proxyAuthorization = std::nullopt) {
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                    "\r\nUser-Agent: " + trvx::e2e::kUserAgent + "\r\n";
  if (proxyAuthorization) out += "Proxy-Authorization: " + *proxyAuthorization + "\r\n";
  return out + "\r\n";
}

Script redirectTo(const std::string& location, const char* status = "307 Temporary Redirect") {
  return trvx::testnet::answerWith(httpReply(status, "", {"Location: " + location}));
}

Script answerOk(const std::string& body) {
  return trvx::testnet::answerWith(httpReply("200 OK", body));
}

// text with every "%s" replaced by value.
std::string filledIn(const std::string& text, const std::string& placeholder,
                     const std::string& value) {
  return std::regex_replace(text, std::regex(placeholder), value);
}

// Every test: an isolated network, the test CA trusted by the child through
// SSL_CERT_FILE, and no packet for anywhere but loopback.
class TlsE2e : public testing::Test {
 protected:
  void SetUp() override {
    const trvx::Status isolated = trvx::e2e::enterLoopbackOnlyNetwork();
    ASSERT_TRUE(isolated.ok()) << "these tests need a network namespace of their own (run as "
                                  "root): "
                               << isolated.error().message;
    ASSERT_EQ(trvx::e2e::networkInterfaces(), std::vector<std::string>{"lo"});
    ASSERT_TRUE(trvx::testcerts::trustedTestCa().ok());
    const char* file = getenv("SSL_CERT_FILE");
    const char* dir = getenv("SSL_CERT_DIR");
    ASSERT_TRUE(file != nullptr && dir != nullptr);
    trusted_ = {"SSL_CERT_FILE="s + file, "SSL_CERT_DIR="s + dir};
    unroutedBefore_ = trvx::e2e::unroutedPacketCount();
  }

  void TearDown() override {
    EXPECT_EQ(trvx::e2e::unroutedPacketCount(), unroutedBefore_)
        << "something tried to reach an address outside loopback";
  }

  // A TLS handshake with a server certificate of the trusted CA.
  static Tls tlsFor(std::string_view subjectAltNames) {
    return Tls(trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), subjectAltNames));
  }

  // Runs the sender with the relay host, the trusted CA and `extra`.
  ProcessResult run(const std::string& relayHost, const std::vector<std::string>& extra = {},
                    const std::vector<std::string>& args = kArgs) {
    std::vector<std::string> env = trusted_;
    env.push_back("TRVX_ADDRESS=" + relayHost);
    env.insert(env.end(), extra.begin(), extra.end());
    return trvx::e2e::runExited(args, std::move(env));
  }

  std::vector<std::string> trusted_;
  uint64_t unroutedBefore_ = 0;
};

// ---- redirects from the plain relay to https targets ----

// A 307 to an https target: the POST goes again, over TLS, with the same
// body and the relay's URL as the Referer; the relay itself, a loopback
// literal, is reached directly. An IP literal is checked against the
// certificate's IP SAN and no SNI is sent for it; a name is checked against a
// DNS SAN and goes out as SNI; an IPv6 literal goes without brackets to the
// certificate check and with them into Host.
//
// Through a proxy: CONNECT (or SOCKS5h) with the target's name and port, then
// TLS with that name inside the tunnel and an origin-form request. A name in
// Unicode goes into CONNECT, SNI and the certificate check in its IDNA ASCII
// form, as certificates and DNS hold names; Host shows the URL as written.
// Proxy-Authorization goes on the CONNECT only, never into the tunnel.
enum class ProxyKind {
  kNone,     // the target is reached directly
  kHttp,     // CONNECT to an http proxy on 3128
  kHttps,    // CONNECT inside TLS to an https proxy on 3129, then TLS inside the tunnel
  kSocks5h,  // SOCKS5 with the name on 1080
};

struct HttpsTargetCase {
  const char* name;
  std::string ip;  // the relay's, and the proxy's
  ProxyKind proxy = ProxyKind::kNone;
  std::vector<std::string> env = {};  // the proxy settings
  std::optional<std::string> proxyAuthorization = std::nullopt;
  std::string socksRequest = {};  // what a SOCKS5 proxy must see
  std::string targetIp = {};      // where the target listens; empty: the ip
  uint16_t targetPort = 0;        // 0: any
  std::string sans;               // the target certificate's names
  std::string authority;          // of the Location, and so the Host; %p: the target's port
  std::string path;
  std::string body;  // of the target's reply
  std::string sni;   // what the target must see; empty: none
};

void PrintTo(const HttpsTargetCase& c, std::ostream* os) { *os << c.name; }

class HttpsTargetTest : public TlsE2e, public testing::WithParamInterface<HttpsTargetCase> {};

TEST_P(HttpsTargetTest, ResendsThePostOverTls) {
  const HttpsTargetCase& c = GetParam();
  LoopbackServer target(c.targetIp.empty() ? c.ip : c.targetIp, c.targetPort,
                        Scripted{{answerOk(c.body)}}, tlsFor(c.sans));
  const Routes routes = {{c.sni + ":8443", {c.ip, target.port()}}};
  std::optional<LoopbackServer> proxy;
  switch (c.proxy) {
    case ProxyKind::kNone:
      break;
    case ProxyKind::kHttp:
      proxy.emplace(c.ip, 3128, HttpConnect{.routes = routes});
      break;
    case ProxyKind::kHttps:
      proxy.emplace(c.ip, 3129, HttpConnect{.routes = routes}, tlsFor("IP:" + c.ip));
      break;
    case ProxyKind::kSocks5h:
      proxy.emplace(c.ip, 1080, Socks5{.routes = routes});
      break;
  }
  const std::string authority = filledIn(c.authority, "%p", std::to_string(target.port()));
  LoopbackServer relay(c.ip, {redirectTo("https://" + authority + c.path)});

  const ProcessResult r = run(c.ip, c.env);
  EXPECT_EQ(r.out, "Response status: 200 OK\n" + c.body + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  const auto first = relay.allRequests();
  ASSERT_EQ(first.size(), 1u);
  const std::string body = bodyOf(first[0]);
  EXPECT_EQ(
      first[0],
      wireBytes({.method = "POST", .target = "/message", .host = c.ip + ":8083", .body = body}));
  if (c.proxy == ProxyKind::kSocks5h) {
    const auto exchanges = proxy->exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].request, c.socksRequest);
  } else if (proxy) {
    EXPECT_EQ(proxy->allRequests(),
              std::vector<std::string>{connectRequest(c.sni + ":8443", c.proxyAuthorization)});
  }
  if (c.proxy == ProxyKind::kHttps) {
    ASSERT_EQ(proxy->handshakes().size(), 1u);
    EXPECT_TRUE(proxy->handshakes()[0].ok);
    EXPECT_EQ(proxy->handshakes()[0].serverName, "");
  }
  if (proxy) {
    EXPECT_EQ(proxy->errors(), std::vector<std::string>{});
  }
  const auto secure = target.allRequests();
  ASSERT_EQ(secure.size(), 1u);
  EXPECT_EQ(secure[0], wireBytes({.method = "POST",
                                  .target = c.path,
                                  .host = authority,
                                  .referer = "http://" + c.ip + ":8083/message",
                                  .body = body}));
  EXPECT_EQ(target.connectionCount(), 1u);
  ASSERT_EQ(target.handshakes().size(), 1u);
  EXPECT_TRUE(target.handshakes()[0].ok);
  EXPECT_EQ(target.handshakes()[0].serverName, c.sni);
}

const std::string kUnicodeName =
    "b\xc3\xbc"
    "cher.test";
const std::string kAsciiName = "xn--bcher-kva.test";

INSTANTIATE_TEST_SUITE_P(
    Table, HttpsTargetTest,
    testing::Values(
        HttpsTargetCase{.name = "ip_target",
                        .ip = "127.77.30.1",
                        .targetPort = 8443,
                        .sans = "IP:127.77.30.1",
                        .authority = "127.77.30.1:%p",
                        .path = "/secure",
                        .body = "secure ok",
                        .sni = ""},
        // localhost resolves through /etc/hosts to 127.0.0.1.
        HttpsTargetCase{.name = "localhost_checks_the_name",
                        .ip = "127.77.30.2",
                        .targetIp = "127.0.0.1",
                        .sans = "DNS:localhost",
                        .authority = "localhost:%p",
                        .path = "/",
                        .body = "named ok",
                        .sni = "localhost"},
        // No port: 443. The test's own network namespace makes 127.0.0.1:443 free for it.
        HttpsTargetCase{.name = "without_port_goes_to_443",
                        .ip = "127.77.30.3",
                        .targetIp = "127.0.0.1",
                        .targetPort = 443,
                        .sans = "DNS:localhost",
                        .authority = "localhost",
                        .path = "/x",
                        .body = "port 443",
                        .sni = "localhost"},
        HttpsTargetCase{.name = "ipv6_target",
                        .ip = "127.77.30.5",
                        .targetIp = "::1",
                        .sans = "IP:::1",
                        .authority = "[::1]:%p",
                        .path = "/six",
                        .body = "over v6",
                        .sni = ""},
        // HTTP_PROXY names the proxy too, but the relay is a loopback literal.
        HttpsTargetCase{
            .name = "http_proxy_no_credentials",
            .ip = "127.77.31.1",
            .proxy = ProxyKind::kHttp,
            .env = {"HTTPS_PROXY=http://127.77.31.1:3128", "HTTP_PROXY=http://127.77.31.1:3128"},
            .sans = "DNS:relay.test",
            .authority = "relay.test:8443",
            .path = "/secure",
            .body = "through the tunnel",
            .sni = "relay.test"},
        // base64("tun:pa55")
        HttpsTargetCase{.name = "http_proxy_with_credentials",
                        .ip = "127.77.31.2",
                        .proxy = ProxyKind::kHttp,
                        .env = {"HTTPS_PROXY=http://tun:pa55@127.77.31.2:3128"},
                        .proxyAuthorization = "Basic dHVuOnBhNTU=",
                        .sans = "DNS:relay.test",
                        .authority = "relay.test:8443",
                        .path = "/secure",
                        .body = "through the tunnel",
                        .sni = "relay.test"},
        HttpsTargetCase{.name = "http_proxy_host_and_port_without_scheme",
                        .ip = "127.77.31.3",
                        .proxy = ProxyKind::kHttp,
                        .env = {"HTTPS_PROXY=127.77.31.3:3128"},
                        .sans = "DNS:relay.test",
                        .authority = "relay.test:8443",
                        .path = "/secure",
                        .body = "through the tunnel",
                        .sni = "relay.test"},
        HttpsTargetCase{.name = "http_proxy_lower_case_variable",
                        .ip = "127.77.31.4",
                        .proxy = ProxyKind::kHttp,
                        .env = {"HTTPS_PROXY=", "https_proxy=http://127.77.31.4:3128"},
                        .sans = "DNS:relay.test",
                        .authority = "relay.test:8443",
                        .path = "/secure",
                        .body = "through the tunnel",
                        .sni = "relay.test"},
        // The CGI mark distrusts HTTP_PROXY only.
        HttpsTargetCase{.name = "http_proxy_cgi_mark_spares_https_proxy",
                        .ip = "127.77.31.5",
                        .proxy = ProxyKind::kHttp,
                        .env = {"HTTPS_PROXY=http://127.77.31.5:3128", "REQUEST_METHOD=POST"},
                        .sans = "DNS:relay.test",
                        .authority = "relay.test:8443",
                        .path = "/secure",
                        .body = "through the tunnel",
                        .sni = "relay.test"},
        HttpsTargetCase{.name = "http_proxy_unicode_target",
                        .ip = "127.77.31.6",
                        .proxy = ProxyKind::kHttp,
                        .env = {"HTTPS_PROXY=http://127.77.31.6:3128"},
                        .sans = "DNS:" + kAsciiName,
                        .authority = kUnicodeName + ":8443",
                        .path = "/u",
                        .body = "idna ok",
                        .sni = kAsciiName},
        HttpsTargetCase{.name = "https_proxy",
                        .ip = "127.77.31.22",
                        .proxy = ProxyKind::kHttps,
                        .env = {"HTTPS_PROXY=https://127.77.31.22:3129"},
                        .sans = "DNS:relay.test",
                        .authority = "relay.test:8443",
                        .path = "/deep",
                        .body = "tls in tls",
                        .sni = "relay.test"},
        HttpsTargetCase{.name = "socks5h",
                        .ip = "127.77.32.30",
                        .proxy = ProxyKind::kSocks5h,
                        .env = {"HTTPS_PROXY=socks5h://127.77.32.30:1080"},
                        .socksRequest = "\x05\x01\x00\x03\x0arelay.test\x20\xfb"s,  // port 8443
                        .sans = "DNS:relay.test",
                        .authority = "relay.test:8443",
                        .path = "/s",
                        .body = "socks and tls",
                        .sni = "relay.test"}),
    [](const auto& info) { return std::string(info.param.name); });

// Referer along http -> https -> https -> http: set from the http page and
// from the https page on the same origin, left out on the way from https
// down to http. The two https requests share one TLS connection.
TEST_F(TlsE2e, RefererKeptIntoHttpsAndDroppedFromHttpsToHttp) {
  const std::string ip = "127.77.30.4";
  LoopbackServer back(ip, {answerOk("back on http")}, 8084);
  LoopbackServer pages(
      ip, 8443,
      Scripted{{{Step::readRequest(), Step::send(httpReply("302 Found", "", {"Location: /next"})),
                 Step::readRequest(),
                 Step::send(httpReply("302 Found", "", {"Location: http://127.77.30.4:8084/back"})),
                 Step::holdOpen()}}},
      tlsFor("IP:127.77.30.4"));
  LoopbackServer relay(ip, {redirectTo("https://127.77.30.4:8443/page")});

  const ProcessResult r = run(ip);
  EXPECT_EQ(r.out, "Response status: 200 OK\nback on http\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  const auto first = relay.allRequests();
  ASSERT_EQ(first.size(), 1u);
  const auto secure = pages.allRequests();
  ASSERT_EQ(secure.size(), 2u);
  EXPECT_EQ(secure[0], wireBytes({.method = "POST",
                                  .target = "/page",
                                  .host = ip + ":8443",
                                  .referer = "http://127.77.30.4:8083/message",
                                  .body = bodyOf(first[0])}));
  EXPECT_EQ(secure[1], wireBytes({.method = "GET",
                                  .target = "/next",
                                  .host = ip + ":8443",
                                  .referer = "https://127.77.30.4:8443/page"}));
  const auto plain = back.allRequests();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], wireBytes({.method = "GET", .target = "/back", .host = ip + ":8084"}));
  EXPECT_EQ(pages.connectionCount(), 1u);
}

// An https target that is no TLS server: nothing listens there, or a plain
// HTTP server whose answer is no TLS record, so the handshake fails on it.
struct HttpsTargetFailureCase {
  const char* name;
  std::string ip;
  std::optional<Script> plainServer;  // on ip:8443; nullopt: nothing listens there
  std::string location;
  std::string cause;  // after "HTTP request failed: Post \"<location>\": "
};

void PrintTo(const HttpsTargetFailureCase& c, std::ostream* os) { *os << c.name; }

class HttpsTargetFailureTest : public TlsE2e,
                               public testing::WithParamInterface<HttpsTargetFailureCase> {};

TEST_P(HttpsTargetFailureTest, FailsTheExchange) {
  const HttpsTargetFailureCase& c = GetParam();
  std::optional<LoopbackServer> plain;
  if (c.plainServer) plain.emplace(c.ip, std::vector<Script>{*c.plainServer}, 8443);
  LoopbackServer relay(c.ip, {redirectTo(c.location)});

  const ProcessResult r = run(c.ip);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: Post \"" + c.location + "\": " + c.cause + "\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(relay.allRequests().size(), 1u);
  if (plain) {
    EXPECT_EQ(plain->connectionCount(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpsTargetFailureTest,
    testing::Values(
        HttpsTargetFailureCase{"nothing_listens", "127.77.30.6", std::nullopt,
                               "https://127.77.30.6:8443/none",
                               "dial tcp 127.77.30.6:8443: connect: connection refused"},
        HttpsTargetFailureCase{
            "plain_server", "127.77.30.30",
            Script{Step::send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
                   Step::holdOpen()},
            "https://127.77.30.30:8443/x", "tls: handshake failure: wrong version number"}),
    [](const auto& info) { return std::string(info.param.name); });

// The length of the TLS record that starts data (at least 5 bytes long).
size_t recordLength(const std::string& data) {
  return size_t{static_cast<unsigned char>(data[3])} << 8 | static_cast<unsigned char>(data[4]);
}

// A TLS 1.3 ServerHello for the ClientHello record `hello`, with an X25519
// key share of 32 zero bytes: no shared secret can be derived from it
// (RFC 7748, section 6.1), so the client's provider refuses the derivation.
// Empty when hello is no ClientHello record.
std::string zeroKeyShareServerHello(const std::string& hello) {
  // Record header (5), handshake header (4), version (2), random (32).
  constexpr size_t kSessionIdAt = 5 + 4 + 2 + 32;
  if (hello.size() <= kSessionIdAt || hello[0] != 0x16 || hello[5] != 0x01) return "";
  const size_t idLength = static_cast<unsigned char>(hello[kSessionIdAt]);
  if (hello.size() < kSessionIdAt + 1 + idLength) return "";
  const std::string sessionId = hello.substr(kSessionIdAt + 1, idLength);
  const std::string extensions =
      "\x00\x2b\x00\x02\x03\x04"s            // supported_versions: TLS 1.3
      "\x00\x33\x00\x24\x00\x1d\x00\x20"s +  // key_share: x25519
      std::string(32, '\0');
  std::string body = "\x03\x03"s + std::string(32, '\x5a') + static_cast<char>(idLength) +
                     sessionId + "\x13\x01\x00"s;  // TLS_AES_128_GCM_SHA256, no compression
  body += static_cast<char>(extensions.size() >> 8);
  body += static_cast<char>(extensions.size() & 0xff);
  body += extensions;
  std::string handshake = "\x02\x00"s;
  handshake += static_cast<char>(body.size() >> 8);
  handshake += static_cast<char>(body.size() & 0xff);
  handshake += body;
  std::string record = "\x16\x03\x03"s;
  record += static_cast<char>(handshake.size() >> 8);
  record += static_cast<char>(handshake.size() & 0xff);
  return record + handshake;
}

// A failure whose first error comes from OpenSSL's provider, not from libssl
// or a library with a loader of its own, is told with the provider's text, as
// OpenSSL names it with every error string loaded.
TEST_F(TlsE2e, ReasonFromTheProviderIsNamed) {
  const std::string ip = "127.77.30.31";
  std::string sent;
  LoopbackServer target(ip, 8443, trvx::testnet::Handler{[&](trvx::testnet::Connection& c) {
                          std::string hello;
                          while (hello.size() < 5 || hello.size() < 5 + recordLength(hello)) {
                            if (c.readSome(hello) <= 0) return;
                          }
                          sent = zeroKeyShareServerHello(hello);
                          if (!sent.empty() && c.writeAll(sent)) c.drainUntilEnd();
                        }});
  const std::string location = "https://" + ip + ":8443/x";
  LoopbackServer relay(ip, {redirectTo(location)});

  const ProcessResult r = run(ip);
  ASSERT_TRUE(target.waitForFinished(1, kSettle));
  EXPECT_FALSE(sent.empty()) << "no ClientHello came";
  // The text of the reason as this process's OpenSSL has it, all its error
  // strings loaded.
  ASSERT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr), 1);
  const char* reason =
      ERR_reason_error_string(ERR_PACK(ERR_LIB_PROV, 0, PROV_R_FAILED_DURING_DERIVATION));
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(reason), "failed during derivation");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: Post \"" + location +
                       "\": tls: handshake failure: " + reason + "\n");
  EXPECT_EQ(r.exitStatus, 1);
}

// Reply framing and decoding over TLS, as over plain TCP: the target sends
// close_notify when its script closes the connection.
struct TlsReplyCase {
  const char* name;
  std::string ip;
  std::string reply;  // sent by the target, which then closes
  std::string out;
  std::string logCause;  // the read-failure cause; empty when none is expected
  int status;
  // A body of many MiB, made when the row runs, in place of reply and out: a
  // 200 with Content-Length, printed whole.
  const std::string& (*largeBody)() = nullptr;
};

void PrintTo(const TlsReplyCase& c, std::ostream* os) { *os << c.name; }

class TlsReplyTest : public TlsE2e, public testing::WithParamInterface<TlsReplyCase> {};

TEST_P(TlsReplyTest, ReadsTheReply) {
  const TlsReplyCase& c = GetParam();
  const std::string reply = c.largeBody ? httpReply("200 OK", c.largeBody()) : c.reply;
  const std::string out = c.largeBody ? "Response status: 200 OK\n" + c.largeBody() + "\n" : c.out;
  LoopbackServer target(c.ip, 8443,
                        Scripted{{{Step::readRequest(), Step::send(reply), Step::close()}}},
                        tlsFor("IP:" + c.ip));
  LoopbackServer relay(c.ip, {redirectTo("https://" + c.ip + ":8443/r")});

  const ProcessResult r = run(c.ip);
  EXPECT_TRUE(r.out == out) << "stdout differs; " << r.out.size() << " bytes, wanted "
                            << out.size();
  if (c.logCause.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, trvx::e2e::readFailureLogLine())) << r.err;
    EXPECT_EQ(m[1], c.logCause);
  }
  EXPECT_EQ(r.exitStatus, c.status);
}

// Bytes of every value, many TLS records long; made on first use.
const std::string& largeReply() {
  static const std::string kBytes = [] {
    std::string out(3 * 1024 * 1024 + 17, '\0');
    uint32_t x = 2463534242u;
    for (char& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return kBytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsReplyTest,
    testing::Values(
        TlsReplyCase{"until_close_notify", "127.77.30.20", "HTTP/1.1 200 OK\r\n\r\nuntil the end",
                     "Response status: 200 OK\nuntil the end\n", "", 0},
        TlsReplyCase{"chunked_gzip", "127.77.30.21",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: "
                     "gzip\r\n\r\n" +
                         chunked(gzip("compressed over tls"), SIZE_MAX),
                     "Response status: 200 OK\ncompressed over tls\n", "", 0},
        TlsReplyCase{"large_binary_body", "127.77.30.22", "", "", "", 0, largeReply},
        TlsReplyCase{"body_cut_short", "127.77.30.23",
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                     "Response status: 200 OK\n", "unexpected EOF", 1},
        TlsReplyCase{"not_found_is_reported", "127.77.30.24", httpReply("404 Not Found", "gone"),
                     "Response status: 404 Not Found\ngone\n", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- certificates the sender must refuse ----

enum class ChildTrust { kTestCa, kNoCaFile, kOtherCa };
enum class Issuer { kTestCa, kOtherCa };

struct CertCase {
  const char* name;
  std::string ip;     // relay, and the TLS server when target is an IP
  bool viaLocalhost;  // target https://localhost:PORT on 127.0.0.1
  ChildTrust trust;   // what the child trusts
  Issuer issuer;      // who signed the server's certificate
  std::string sans;   // the server certificate's names
  bool expired;       // a certificate whose validity ended an hour ago
  std::string cause;  // after "tls: failed to verify certificate: x509: "; %s: the target host
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class CertificateRefusedTest : public TlsE2e, public testing::WithParamInterface<CertCase> {};

TEST_P(CertificateRefusedTest, FailsTheExchange) {
  const CertCase& c = GetParam();
  const Identity otherCa = trvx::testcerts::makeCa("some other CA");
  const CaFile otherCaFile(otherCa);
  trvx::testcerts::Validity validity;
  if (c.expired) validity = {-48h, -1h};
  const Identity cert = trvx::testcerts::issueServerCert(
      c.issuer == Issuer::kTestCa ? trvx::testcerts::trustedTestCa() : otherCa, c.sans, validity);

  LoopbackServer target(c.viaLocalhost ? "127.0.0.1" : c.ip, c.viaLocalhost ? 0 : 8443,
                        Scripted{{answerOk("must not be reached")}}, Tls(cert));
  const std::string host = c.viaLocalhost ? "localhost" : c.ip;
  const std::string location = "https://" + host + ":" + std::to_string(target.port()) + "/secure";
  LoopbackServer relay(c.ip, {redirectTo(location)});

  std::vector<std::string> env = {"TRVX_ADDRESS=" + c.ip};
  if (c.trust == ChildTrust::kTestCa) env.insert(env.end(), trusted_.begin(), trusted_.end());
  if (c.trust == ChildTrust::kOtherCa) {
    env.push_back("SSL_CERT_FILE=" + otherCaFile.file());
    env.push_back("SSL_CERT_DIR=" + otherCaFile.dir());
  }
  const ProcessResult r = trvx::e2e::runExited(kArgs, env);
  const std::string cause = filledIn(c.cause, "%s", host);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: Post \"" + location +
                       "\": tls: failed to verify certificate: x509: " + cause + "\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(relay.allRequests().size(), 1u);
  ASSERT_TRUE(target.waitForHandshakes(1, kSettle));
  EXPECT_FALSE(target.handshakes()[0].ok);
  EXPECT_EQ(target.allRequests(), std::vector<std::string>{}) << "nothing may pass a refused "
                                                                 "certificate";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateRefusedTest,
    testing::Values(
        CertCase{"no_trust_store_given", "127.77.30.10", false, ChildTrust::kNoCaFile,
                 Issuer::kTestCa, "IP:127.77.30.10", false,
                 "certificate signed by unknown authority"},
        CertCase{"child_trusts_another_ca", "127.77.30.11", false, ChildTrust::kOtherCa,
                 Issuer::kTestCa, "IP:127.77.30.11", false,
                 "certificate signed by unknown authority"},
        CertCase{"server_cert_from_another_ca", "127.77.30.12", false, ChildTrust::kTestCa,
                 Issuer::kOtherCa, "IP:127.77.30.12", false,
                 "certificate signed by unknown authority"},
        CertCase{"address_not_in_cert", "127.77.30.13", false, ChildTrust::kTestCa, Issuer::kTestCa,
                 "IP:127.77.30.99", false, "certificate is valid for 127.77.30.99, not %s"},
        CertCase{"name_not_in_cert", "127.77.30.14", true, ChildTrust::kTestCa, Issuer::kTestCa,
                 "DNS:relay.test,DNS:other.test", false,
                 "certificate is valid for relay.test, other.test, not %s"},
        CertCase{"address_against_names_only", "127.77.30.15", false, ChildTrust::kTestCa,
                 Issuer::kTestCa, "DNS:relay.test", false,
                 "cannot validate certificate for %s because it doesn't contain any IP SANs"},
        CertCase{"expired", "127.77.30.16", false, ChildTrust::kTestCa, Issuer::kTestCa,
                 "IP:127.77.30.16", true, "certificate has expired or is not yet valid"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- https targets through proxies ----

// A large request body and a large reply through TLS inside TLS: many
// records each way through both BIO pairs.
TEST_F(TlsE2e, LargeBodiesThroughTlsInTls) {
  const std::string ip = "127.77.31.23";
  LoopbackServer target(ip, 0, Scripted{{answerOk(largeReply())}}, tlsFor("DNS:relay.test"));
  LoopbackServer proxy(ip, 3129, HttpConnect{.routes = {{"relay.test:8443", {ip, target.port()}}}},
                       tlsFor("IP:127.77.31.23"));
  LoopbackServer relay(ip, {redirectTo("https://relay.test:8443/big")});

  std::string output;
  while (output.size() < 120'000) output += "0123456789abcdef<>&\"\\ ";
  const ProcessResult r = run(ip, {"HTTPS_PROXY=https://127.77.31.23:3129"},
                              {"trvx-notify", "-user-id", "7", "-output", output});
  EXPECT_TRUE(r.out == "Response status: 200 OK\n" + largeReply() + "\n")
      << r.out.size() << " bytes on stdout";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  const auto first = relay.allRequests();
  ASSERT_EQ(first.size(), 1u);
  const std::string body = bodyOf(first[0]);
  EXPECT_GT(body.size(), 120'000u);
  const auto secure = target.allRequests();
  ASSERT_EQ(secure.size(), 1u);
  EXPECT_TRUE(secure[0] == wireBytes({.method = "POST",
                                      .target = "/big",
                                      .host = "relay.test:8443",
                                      .referer = "http://127.77.31.23:8083/message",
                                      .body = body}));
}

// The proxy refuses the tunnel: the failure line names the target and the
// proxy's status; nothing reaches the target.
struct RefusalCase {
  const char* name;
  std::string ip;
  std::string reply;
  HttpConnect::Then then;  // after the reply
  std::string cause;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ConnectRefusedTest : public TlsE2e, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ConnectRefusedTest, FailsWithTheProxysAnswer) {
  const RefusalCase& c = GetParam();
  LoopbackServer proxy(c.ip, 3128, HttpConnect{c.reply, c.then, {}});
  LoopbackServer relay(c.ip, {redirectTo("https://relay.test:8443/secure")});

  const ProcessResult r = run(c.ip, {"HTTPS_PROXY=http://" + c.ip + ":3128"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"https://relay.test:8443/secure\": " + c.cause + "\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(proxy.allRequests(), std::vector<std::string>{connectRequest("relay.test:8443")});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectRefusedTest,
    testing::Values(
        RefusalCase{"authentication_required", "127.77.31.10",
                    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                    "realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
                    HttpConnect::Then::kHoldOpen,
                    "proxy refused the tunnel: 407 Proxy Authentication Required"},
        RefusalCase{"forbidden_with_body", "127.77.31.11",
                    httpReply("403 Forbidden", "no tunnels for you"), HttpConnect::Then::kClose,
                    "proxy refused the tunnel: 403 Forbidden"},
        RefusalCase{"closed_without_answer", "127.77.31.12", "", HttpConnect::Then::kClose,
                    "proxy closed the connection before answering CONNECT"},
        RefusalCase{"garbage_answer", "127.77.31.13", "SOCKS?\r\n\r\n",
                    HttpConnect::Then::kHoldOpen, "malformed HTTP response \"SOCKS?\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- https proxies for plain http requests ----

// An "https" proxy for a plain http request: TLS to the proxy, checked
// against the proxy's address or name, and inside it the absolute-form
// request with Proxy-Authorization when the proxy URL has user information.
struct HttpsProxyCase {
  const char* name;
  std::string ip;        // where the proxy listens
  uint16_t port;         // 0: any
  std::string sans;      // the proxy certificate's names
  std::string proxyUrl;  // %p: the port
  std::string sni;       // what the proxy should see
  std::optional<std::string> proxyAuthorization;
};

void PrintTo(const HttpsProxyCase& c, std::ostream* os) { *os << c.name; }

class HttpsProxyTest : public TlsE2e, public testing::WithParamInterface<HttpsProxyCase> {};

TEST_P(HttpsProxyTest, CarriesThePlainRequestOverTls) {
  const HttpsProxyCase& c = GetParam();
  LoopbackServer proxy(c.ip, c.port, Scripted{{answerOk("via https proxy")}}, tlsFor(c.sans));
  const std::string proxyUrl = filledIn(c.proxyUrl, "%p", std::to_string(proxy.port()));

  const ProcessResult r = run("relay.test", {"HTTP_PROXY=" + proxyUrl});
  EXPECT_EQ(r.out, "Response status: 200 OK\nvia https proxy\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  const auto requests = proxy.allRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], wireBytes({.method = "POST",
                                    .target = "http://relay.test:8083/message",
                                    .host = "relay.test:8083",
                                    .proxyAuthorization = c.proxyAuthorization.value_or(""),
                                    .body = bodyOf(requests[0])}));
  ASSERT_EQ(proxy.handshakes().size(), 1u);
  EXPECT_TRUE(proxy.handshakes()[0].ok);
  EXPECT_EQ(proxy.handshakes()[0].serverName, c.sni);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpsProxyTest,
    testing::Values(
        // base64("ops:s3cret")
        HttpsProxyCase{"address_with_credentials", "127.77.31.21", 3129, "IP:127.77.31.21",
                       "https://ops:s3cret@127.77.31.21:%p", "", "Basic b3BzOnMzY3JldA=="},
        HttpsProxyCase{"default_port_443", "127.77.31.24", 443, "IP:127.77.31.24",
                       "https://127.77.31.24", "", std::nullopt},
        HttpsProxyCase{"named_localhost", "127.0.0.1", 0, "DNS:localhost", "https://localhost:%p",
                       "localhost", std::nullopt},
        HttpsProxyCase{"ipv6_address", "::1", 0, "IP:::1", "https://[::1]:%p", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An "https" proxy whose certificate the sender does not trust.
TEST_F(TlsE2e, HttpsProxyWithUntrustedCertificate) {
  const std::string ip = "127.77.31.25";
  const Identity otherCa = trvx::testcerts::makeCa("some other CA");
  LoopbackServer proxy(ip, 3129, Scripted{{answerOk("must not be reached")}},
                       Tls(trvx::testcerts::issueServerCert(otherCa, "IP:127.77.31.25")));

  const ProcessResult r = run("relay.test", {"HTTP_PROXY=https://127.77.31.25:3129"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"http://relay.test:8083/message\": proxyconnect tcp: tls: "
            "failed to verify certificate: x509: certificate signed by unknown authority\n");
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_TRUE(proxy.waitForHandshakes(1, kSettle));
  EXPECT_FALSE(proxy.handshakes()[0].ok);
  EXPECT_EQ(proxy.allRequests(), std::vector<std::string>{}) << "nothing may pass a refused "
                                                                "certificate";
}

// ---- SOCKS5 ----

// socks5h: the proxy gets the relay's name and port and resolves it itself;
// the request inside the tunnel is in origin form. With credentials in the
// proxy URL the name-and-password method is offered and carries them. A
// relay named in Unicode goes to the proxy in its IDNA ASCII form.
struct SocksCase {
  const char* name;
  std::string ip;
  std::string proxyUrl;  // %s: the ip
  Socks5 behaviour;      // method, authStatus, reply
  std::string greeting;
  std::string auth;
  std::string relayHost = "relay.test";  // TRVX_ADDRESS
  std::string relayAscii = "relay.test";
  std::string request = "\x05\x01\x00\x03\x0arelay.test\x1f\x93"s;  // port 8083
  std::string body = "via socks";
};

void PrintTo(const SocksCase& c, std::ostream* os) { *os << c.name; }

class Socks5hTest : public TlsE2e, public testing::WithParamInterface<SocksCase> {};

TEST_P(Socks5hTest, SendsTheNameToTheProxy) {
  const SocksCase& c = GetParam();
  LoopbackServer relay(c.ip, {answerOk(c.body)}, 0);
  Socks5 socks = c.behaviour;
  socks.routes = {{c.relayAscii + ":8083", {c.ip, relay.port()}}};
  LoopbackServer proxy(c.ip, 1080, socks);

  const ProcessResult r = run(c.relayHost, {"HTTP_PROXY=" + filledIn(c.proxyUrl, "%s", c.ip)});
  EXPECT_EQ(r.out, "Response status: 200 OK\n" + c.body + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  const auto exchanges = proxy.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].greeting, c.greeting);
  EXPECT_EQ(exchanges[0].auth, c.auth);
  EXPECT_EQ(exchanges[0].request, c.request);
  EXPECT_EQ(proxy.errors(), std::vector<std::string>{});
  const auto requests = relay.allRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], wireBytes({.method = "POST",
                                    .target = "/message",
                                    .host = c.relayHost + ":8083",
                                    .body = bodyOf(requests[0])}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Socks5hTest,
    testing::Values(
        SocksCase{"no_auth", "127.77.32.1", "socks5h://%s:1080", {}, "\x05\x01\x00"s, ""},
        SocksCase{"user_pass",
                  "127.77.32.2",
                  "socks5h://user:pass@%s:1080",
                  {0x02, 0x00, 0x00},
                  "\x05\x02\x00\x02"s,
                  "\x01\x04user\x04pass"s},
        SocksCase{"credentials_offered_not_asked",
                  "127.77.32.3",
                  "socks5h://user:pass@%s:1080",
                  {0x00, 0x00, 0x00},
                  "\x05\x02\x00\x02"s,
                  ""},
        SocksCase{"percent_encoded_credentials",
                  "127.77.32.4",
                  "socks5h://us%40er:p%3Ass@%s:1080",
                  {0x02, 0x00, 0x00},
                  "\x05\x02\x00\x02"s,
                  "\x01\x05us@er\x04p:ss"s},
        SocksCase{"unicode_relay_name",
                  "127.77.32.40",
                  "socks5h://%s:1080",
                  {},
                  "\x05\x01\x00"s,
                  "",
                  kUnicodeName,
                  kAsciiName,
                  "\x05\x01\x00\x03\x12"s + kAsciiName + "\x1f\x93",
                  "idna via socks"}),
    [](const auto& info) { return std::string(info.param.name); });

// The proxy says no, at each stage: the failure line carries the SOCKS cause.
struct SocksRefusalCase {
  const char* name;
  std::string ip;
  std::string proxyUrl;  // %s: the ip
  Socks5 behaviour;      // method, authStatus, reply
  std::string cause;     // after "socks connect tcp IP:1080->relay.test:8083: "
};

void PrintTo(const SocksRefusalCase& c, std::ostream* os) { *os << c.name; }

class Socks5RefusedTest : public TlsE2e, public testing::WithParamInterface<SocksRefusalCase> {};

TEST_P(Socks5RefusedTest, FailsWithTheCause) {
  const SocksRefusalCase& c = GetParam();
  LoopbackServer relay(c.ip, {answerOk("must not be reached")}, 0);
  Socks5 socks = c.behaviour;
  socks.routes = {{"relay.test:8083", {c.ip, relay.port()}}};
  LoopbackServer proxy(c.ip, 1080, socks);

  const ProcessResult r = run("relay.test", {"HTTP_PROXY=" + filledIn(c.proxyUrl, "%s", c.ip)});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"http://relay.test:8083/message\": socks connect "
            "tcp " +
                c.ip + ":1080->relay.test:8083: " + c.cause + "\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(relay.connectionCount(), 0u);
  ASSERT_TRUE(proxy.waitForExchanges(1, kSettle));
}

INSTANTIATE_TEST_SUITE_P(Table, Socks5RefusedTest,
                         testing::Values(SocksRefusalCase{"connection_refused",
                                                          "127.77.32.10",
                                                          "socks5h://%s:1080",
                                                          {0x00, 0x00, 0x05},
                                                          "connection refused"},
                                         SocksRefusalCase{"ruleset",
                                                          "127.77.32.11",
                                                          "socks5h://%s:1080",
                                                          {0x00, 0x00, 0x02},
                                                          "connection not allowed by ruleset"},
                                         SocksRefusalCase{"no_acceptable_method",
                                                          "127.77.32.12",
                                                          "socks5h://%s:1080",
                                                          {0xFF, 0x00, 0x00},
                                                          "no acceptable authentication methods"},
                                         SocksRefusalCase{
                                             "wrong_password",
                                             "127.77.32.13",
                                             "socks5h://user:bad@%s:1080",
                                             {0x02, 0x01, 0x00},
                                             "username/password authentication failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// IP literals outside loopback go through the proxy too, and as addresses
// (ATYP 1 or 4) whether or not the proxy resolves names. The sender talks to
// the proxy only; the proxy hands the tunnel to a loopback relay.
struct SocksLiteralCase {
  const char* name;
  std::string ip;
  std::string relayHost;  // TRVX_ADDRESS
  std::string scheme;
  std::string routeKey;
  std::string request;
};

void PrintTo(const SocksLiteralCase& c, std::ostream* os) { *os << c.name; }

class Socks5LiteralTest : public TlsE2e, public testing::WithParamInterface<SocksLiteralCase> {};

TEST_P(Socks5LiteralTest, SendsTheAddress) {
  const SocksLiteralCase& c = GetParam();
  LoopbackServer relay(c.ip, {answerOk("literal")}, 0);
  LoopbackServer proxy(c.ip, 1080, Socks5{.routes = {{c.routeKey, {c.ip, relay.port()}}}});

  const ProcessResult r = run(c.relayHost, {"HTTP_PROXY=" + c.scheme + "://" + c.ip + ":1080"});
  EXPECT_EQ(r.out, "Response status: 200 OK\nliteral\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  const auto exchanges = proxy.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request, c.request);
  const auto requests = relay.allRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /message HTTP/1.1\r\nHost: " + c.relayHost + ":8083\r\n", 0),
            0u)
      << requests[0];
}

// Documentation addresses (RFC 5737, RFC 3849): nothing on this machine routes them.
INSTANTIATE_TEST_SUITE_P(
    Table, Socks5LiteralTest,
    testing::Values(SocksLiteralCase{"ipv4_socks5h", "127.77.32.50", "192.0.2.1", "socks5h",
                                     "192.0.2.1:8083", "\x05\x01\x00\x01\xc0\x00\x02\x01\x1f\x93"s},
                    SocksLiteralCase{"ipv6_socks5", "127.77.32.51", "[2001:db8::1]", "socks5",
                                     "[2001:db8::1]:8083",
                                     "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') +
                                         "\x01\x1f\x93"s}),
    [](const auto& info) { return std::string(info.param.name); });

// A name other than "localhost" that /etc/hosts maps into 127.0.0.0/8, with
// its address; nullopt when there is none.
std::optional<std::pair<std::string, std::string>> loopbackNameFromHosts() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string ip;
    words >> ip;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) continue;
    for (std::string name; words >> name;) {
      if (name != "localhost" && name.find('.') == std::string::npos) return {{name, ip}};
    }
  }
  return std::nullopt;
}

// socks5 (no h): the sender resolves the name itself and sends the address.
// The name must resolve without leaving loopback, so it comes from /etc/hosts.
TEST_F(TlsE2e, Socks5ResolvesTheNameHere) {
  const auto entry = loopbackNameFromHosts();
  if (!entry) {
    GTEST_SKIP() << "/etc/hosts names no loopback host but localhost; the local lookup is "
                    "covered by Socks5Test.Socks5ResolvesNamesHereAndSendsTheFirstAddress";
  }
  const auto& [name, address] = *entry;
  const std::string ip = "127.77.32.20";
  LoopbackServer relay(ip, {answerOk("resolved here")}, 0);
  LoopbackServer proxy(ip, 1080, Socks5{.routes = {{address + ":8083", {ip, relay.port()}}}});

  const ProcessResult r = run(name, {"HTTP_PROXY=socks5://127.77.32.20:1080"});
  EXPECT_EQ(r.out, "Response status: 200 OK\nresolved here\n") << name << " " << address;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  in_addr a{};
  ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &a), 1);
  const auto exchanges = proxy.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].greeting, "\x05\x01\x00"s);
  EXPECT_EQ(exchanges[0].request,
            "\x05\x01\x00\x01"s + std::string(reinterpret_cast<const char*>(&a), 4) + "\x1f\x93");
  const auto requests = relay.allRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].rfind("POST /message HTTP/1.1\r\nHost: " + name + ":8083\r\n", 0), 0u);
}

// ---- the deadline ----

// A TLS server that takes the connection and the ClientHello and never
// answers: the run ends at the 10-second deadline with the time-out note.
TEST_F(TlsE2e, StalledHandshakeEndsAtTheDeadline) {
  const std::string ip = "127.77.33.1";
  LoopbackServer silent(ip, {{Step::holdOpen()}}, 8443);
  LoopbackServer relay(ip, {redirectTo("https://127.77.33.1:8443/stall")});

  const ProcessResult r = run(ip);
  EXPECT_EQ(r.out, "");
  const std::regex line(
      R"(HTTP request failed: Post "https://127\.77\.33\.1:8443/stall": read tcp )"
      R"(127\.[0-9.]+:[0-9]+->127\.77\.33\.1:8443: i/o timeout )"
      R"(\(client time limit exceeded while awaiting the reply headers\)\n)");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_GE(r.wallTime, 9500ms);
  EXPECT_LE(r.wallTime, 15000ms);
  EXPECT_EQ(silent.connectionCount(), 1u);
}

}  // namespace
