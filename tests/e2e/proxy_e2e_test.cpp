// Proxies, end to end: the built binary with proxy variables in its
// environment, against fake relays standing in for the relay (127.77.10.50-99)
// and for HTTP proxies (127.77.11.x, port 3128). Each case checks where the
// request went, its exact bytes, and what the run printed.
//
// Relay hosts given by name use "relay.test", which no resolver here knows: a
// name reached directly therefore fails with the lookup error, which proves
// that the proxy was bypassed. Only the start of that line is checked, since
// the resolver's words (or a time-out) are the system's.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace {

using namespace std::string_literals;
using trvx::e2e::answers;
using trvx::e2e::normalized;
using trvx::e2e::ProcessResult;
using trvx::e2e::Wire;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Script;
using trvx::testnet::Step;
using Requests = std::vector<std::string>;
using Env = std::vector<std::string>;

constexpr uint16_t kProxyPort = 3128;

const std::vector<std::string>& kArgs = trvx::e2e::kUserOneArgs;
const std::string& kBody = trvx::e2e::kUserOneBody;

// One request as it must go on the wire; a POST carries the body of the run.
std::string bytes(Wire w) {
  if (w.method == "POST") w.body = kBody;
  return trvx::e2e::wireBytes(w);
}

// The first request for relay.test, through an HTTP proxy.
Wire proxiedPost() {
  return Wire{"POST", "http://relay.test:8083/message", "relay.test:8083", "", "", ""};
}

// The first request, straight to a relay at a loopback address.
Wire directPost(const std::string& address) {
  return Wire{"POST", "/message", address + ":8083", "", "", ""};
}

const std::string kFinal = httpReply("200 OK", "final");
const std::string kFinalOut = "Response status: 200 OK\nfinal\n";

const Script kUnexpectedConnection =
    trvx::testnet::answerWith(httpReply("599 Unexpected Connection", "unexpected"));

ProcessResult run(const std::string& relayHost, Env env) {
  return trvx::e2e::runAt(relayHost, kArgs, std::move(env));
}

// The start of the failure line when relay.test (or another name) is
// reached directly.
std::string lookupFailurePrefix(const std::string& relayHost) {
  return "HTTP request failed: Post \"http://" + relayHost + ":8083/message\": dial tcp: lookup " +
         relayHost;
}

// ---------------------------------------------------------------------------
// Requests that go through the proxy: the proxy sees the whole URL as the
// request target and answers.

struct ThroughCase {
  const char* name;
  std::string relayHost;
  Env env;
  std::string proxyAddress;  // listens on kProxyPort unless proxyPort says otherwise
  Wire request;
  uint16_t proxyPort = kProxyPort;
};

void PrintTo(const ThroughCase& c, std::ostream* os) { *os << c.name; }

class ThroughProxyTest : public testing::TestWithParam<ThroughCase> {};

TEST_P(ThroughProxyTest, ProxyGetsTheWholeUrl) {
  const ThroughCase& c = GetParam();
  LoopbackServer proxy(c.proxyAddress, {answers({kFinal}), kUnexpectedConnection}, c.proxyPort);
  const ProcessResult r = run(c.relayHost, c.env);
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(proxy.connectionCount(), 1u);
  EXPECT_EQ(normalized(proxy.allRequests()), Requests{bytes(c.request)});
}

ThroughCase through(const char* name, Env env, const std::string& proxyAddress,
                    Wire request = proxiedPost(), uint16_t proxyPort = kProxyPort) {
  return ThroughCase{name,         "relay.test",       std::move(env),
                     proxyAddress, std::move(request), proxyPort};
}

Wire withProxyAuthorization(Wire w, std::string value) {
  w.proxyAuthorization = std::move(value);
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThroughProxyTest,
    testing::Values(
        through("named_relay", {"HTTP_PROXY=http://127.77.11.10:3128"}, "127.77.11.10"),
        // base64("user:pw") is dXNlcjpwdw==, the last field of the request.
        through("proxy_credentials", {"HTTP_PROXY=http://user:pw@127.77.11.2:3128"}, "127.77.11.2",
                withProxyAuthorization(proxiedPost(), "Basic dXNlcjpwdw==")),
        // Escapes in the proxy's user information are decoded first:
        // base64("us@er:p:w") is dXNAZXI6cDp3.
        through("proxy_credentials_escaped", {"HTTP_PROXY=http://us%40er:p%3Aw@127.77.11.14:3128"},
                "127.77.11.14", withProxyAuthorization(proxiedPost(), "Basic dXNAZXI6cDp3")),
        through("value_without_scheme", {"HTTP_PROXY=127.77.11.3:3128"}, "127.77.11.3"),
        through("scheme_in_upper_case", {"HTTP_PROXY=HTTP://127.77.11.18:3128"}, "127.77.11.18"),
        through("default_proxy_port_80", {"HTTP_PROXY=http://127.77.11.15"}, "127.77.11.15",
                proxiedPost(), 80),
        through("lower_case_when_upper_empty",
                {"HTTP_PROXY=", "http_proxy=http://127.77.11.11:3128"}, "127.77.11.11"),
        through("lower_case_alone", {"http_proxy=http://127.77.11.19:3128"}, "127.77.11.19"),
        // Nothing listens at the lower-case value's address.
        through("upper_case_wins",
                {"HTTP_PROXY=http://127.77.11.12:3128", "http_proxy=http://127.77.11.13:3128"},
                "127.77.11.12"),
        // Exemption entries that do not cover relay.test on port 8083.
        through("no_proxy_other_port",
                {"HTTP_PROXY=http://127.77.11.40:3128", "NO_PROXY=relay.test:9999"},
                "127.77.11.40"),
        through("no_proxy_parent_other_port",
                {"HTTP_PROXY=http://127.77.11.41:3128", "NO_PROXY=.test:9999,test:80"},
                "127.77.11.41"),
        through("no_proxy_other_names",
                {"HTTP_PROXY=http://127.77.11.42:3128", "NO_PROXY=other.test,elay.test,relay"},
                "127.77.11.42"),
        through("no_proxy_subdomains_only",
                {"HTTP_PROXY=http://127.77.11.43:3128", "NO_PROXY=.relay.test"}, "127.77.11.43"),
        through("no_proxy_address_blocks",
                {"HTTP_PROXY=http://127.77.11.44:3128", "NO_PROXY=0.0.0.0/0,::/0,127.0.0.1"},
                "127.77.11.44"),
        through("no_proxy_upper_case_wins",
                {"HTTP_PROXY=http://127.77.11.45:3128", "NO_PROXY=other.test",
                 "no_proxy=relay.test"},
                "127.77.11.45"),
        through("no_proxy_empty_entries", {"HTTP_PROXY=http://127.77.11.46:3128", "NO_PROXY=, ,"},
                "127.77.11.46"),
        // Only a set and non-empty REQUEST_METHOD marks a CGI program.
        through("request_method_empty", {"HTTP_PROXY=http://127.77.11.47:3128", "REQUEST_METHOD="},
                "127.77.11.47"),
        // Only the lower-case name is always local.
        ThroughCase{"upper_case_localhost",
                    "LOCALHOST",
                    {"HTTP_PROXY=http://127.77.11.48:3128"},
                    "127.77.11.48",
                    Wire{"POST", "http://LOCALHOST:8083/message", "LOCALHOST:8083", "", "", ""}},
        // The relay's own user information: Authorization, never in the target.
        ThroughCase{"relay_user_information",
                    "ops:pw@relay.test",
                    {"HTTP_PROXY=http://127.77.11.49:3128"},
                    "127.77.11.49",
                    Wire{"POST", "http://relay.test:8083/message", "relay.test:8083",
                         "Basic b3BzOnB3", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Named relay hosts reached directly: the proxy listens but sees nothing, and
// the name lookup fails.

struct BypassCase {
  const char* name;
  std::string relayHost;
  Env env;  // the proxy variables, all pointing at proxyAddress
  std::string proxyAddress;
};

void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.name; }

class NameBypassesProxyTest : public testing::TestWithParam<BypassCase> {};

TEST_P(NameBypassesProxyTest, LookupFailsAndProxySeesNothing) {
  const BypassCase& c = GetParam();
  LoopbackServer proxy(c.proxyAddress, {answers({kFinal})}, kProxyPort);
  const ProcessResult r = run(c.relayHost, c.env);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(lookupFailurePrefix(c.relayHost))) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(proxy.connectionCount(), 0u);
}

BypassCase bypass(const char* name, const std::string& proxyAddress, Env extra) {
  extra.insert(extra.begin(), "HTTP_PROXY=http://" + proxyAddress + ":3128");
  return BypassCase{name, "relay.test", std::move(extra), proxyAddress};
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameBypassesProxyTest,
    testing::Values(
        bypass("no_proxy_name", "127.77.11.20", {"NO_PROXY=relay.test"}),
        bypass("no_proxy_star", "127.77.11.21", {"NO_PROXY=*"}),
        bypass("no_proxy_star_after_others", "127.77.11.22", {"NO_PROXY=other.test,*"}),
        bypass("no_proxy_parent_with_dot", "127.77.11.23", {"NO_PROXY=.test"}),
        bypass("no_proxy_parent", "127.77.11.24", {"NO_PROXY=test"}),
        bypass("no_proxy_star_dot_parent", "127.77.11.25", {"NO_PROXY=*.test"}),
        bypass("no_proxy_name_with_relay_port", "127.77.11.26", {"NO_PROXY=relay.test:8083"}),
        bypass("no_proxy_parent_with_relay_port", "127.77.11.27", {"NO_PROXY=.test:8083"}),
        bypass("no_proxy_entry_case_and_blanks", "127.77.11.28",
               {"NO_PROXY= other.test , ,\tRELAY.Test "}),
        bypass("no_proxy_lower_case", "127.77.11.29", {"no_proxy=relay.test"}),
        bypass("no_proxy_lower_case_when_upper_empty", "127.77.11.30",
               {"NO_PROXY=", "no_proxy=relay.test"}),
        BypassCase{"destination_compared_in_lower_case",
                   "Relay.TEST",
                   {"HTTP_PROXY=http://127.77.11.31:3128", "NO_PROXY=relay.test"},
                   "127.77.11.31"},
        // Proxy values that do not apply to an http target.
        BypassCase{"https_proxy_only",
                   "relay.test",
                   {"HTTPS_PROXY=http://127.77.11.32:3128", "https_proxy=http://127.77.11.32:3128"},
                   "127.77.11.32"},
        // A value that cannot be read, with or without "http://" in front, is
        // ignored; being set, it still hides the lower-case name.
        BypassCase{"unreadable_value_ignored",
                   "relay.test",
                   {"HTTP_PROXY=http://127.77.11.33:3128/%zz"},
                   "127.77.11.33"},
        BypassCase{"unreadable_value_hides_lower_case",
                   "relay.test",
                   {"HTTP_PROXY=127.77.11.34:3128/%zz", "http_proxy=http://127.77.11.34:3128"},
                   "127.77.11.34"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Loopback relays are reached directly whatever the proxy settings.

struct LoopbackCase {
  const char* name;
  std::string relayHost;     // TRVX_ADDRESS
  std::string relayAddress;  // where the fake relay listens
  Env env;
  std::string proxyAddress;
  Wire request;
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class LoopbackDirectTest : public testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackDirectTest, RelayGetsTheRequestDirectly) {
  const LoopbackCase& c = GetParam();
  LoopbackServer relay(c.relayAddress, {answers({kFinal}), kUnexpectedConnection});
  LoopbackServer proxy(c.proxyAddress, {answers({kFinal})}, kProxyPort);
  const ProcessResult r = run(c.relayHost, c.env);
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(normalized(relay.allRequests()), Requests{bytes(c.request)});
  EXPECT_EQ(proxy.connectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopbackDirectTest,
    testing::Values(
        // Stands for the default relay host: 127.0.0.1 is loopback like all of 127/8.
        LoopbackCase{"loopback_literal",
                     "127.77.10.50",
                     "127.77.10.50",
                     {"HTTP_PROXY=http://127.77.11.1:3128"},
                     "127.77.11.1",
                     directPost("127.77.10.50")},
        // No Proxy-Authorization on a direct request.
        LoopbackCase{"proxy_credentials_unused",
                     "127.77.10.51",
                     "127.77.10.51",
                     {"HTTP_PROXY=http://user:pw@127.77.11.4:3128"},
                     "127.77.11.4",
                     directPost("127.77.10.51")},
        LoopbackCase{"ipv4_mapped_loopback",
                     "[::ffff:127.77.10.52]",
                     "127.77.10.52",
                     {"HTTP_PROXY=http://127.77.11.6:3128"},
                     "127.77.11.6",
                     Wire{"POST", "/message", "[::ffff:127.77.10.52]:8083", "", "", ""}},
        // An exemption list that does not name the relay changes nothing.
        LoopbackCase{"no_proxy_for_other_names",
                     "127.77.10.53",
                     "127.77.10.53",
                     {"HTTP_PROXY=http://127.77.11.7:3128", "NO_PROXY=relay.test"},
                     "127.77.11.7",
                     directPost("127.77.10.53")},
        // The CGI mark refuses only an HTTP proxy value.
        LoopbackCase{"cgi_mark_with_https_proxy_only",
                     "127.77.10.54",
                     "127.77.10.54",
                     {"REQUEST_METHOD=POST", "HTTPS_PROXY=http://127.77.11.8:3128"},
                     "127.77.11.8",
                     directPost("127.77.10.54")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// In a CGI environment an HTTP proxy value is refused outright, even for a
// loopback relay, before anything is sent.

struct CgiCase {
  const char* name;
  std::string relayHost;
  std::string relayAddress;  // where a fake relay listens; empty: none
  Env env;
  std::string proxyAddress;
};

void PrintTo(const CgiCase& c, std::ostream* os) { *os << c.name; }

class CgiRefusalTest : public testing::TestWithParam<CgiCase> {};

TEST_P(CgiRefusalTest, RefusesBeforeSendingAnything) {
  const CgiCase& c = GetParam();
  std::optional<LoopbackServer> relay;
  if (!c.relayAddress.empty())
    relay.emplace(c.relayAddress, std::vector<Script>{answers({kFinal})});
  LoopbackServer proxy(c.proxyAddress, {answers({kFinal})}, kProxyPort);
  const ProcessResult r = run(c.relayHost, c.env);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: Post \"http://" + c.relayHost +
                       ":8083/message\": refusing to use HTTP_PROXY value in CGI environment; "
                       "REQUEST_METHOD is set, so the variable may come from a client's Proxy "
                       "header\n");
  EXPECT_EQ(r.exitStatus, 1);
  if (relay) {
    EXPECT_EQ(relay->connectionCount(), 0u);
  }
  EXPECT_EQ(proxy.connectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CgiRefusalTest,
    testing::Values(CgiCase{"loopback_relay",
                            "127.77.10.60",
                            "127.77.10.60",
                            {"HTTP_PROXY=http://127.77.11.5:3128", "REQUEST_METHOD=GET"},
                            "127.77.11.5"},
                    CgiCase{"lower_case_value",
                            "127.77.10.61",
                            "127.77.10.61",
                            {"http_proxy=http://127.77.11.50:3128", "REQUEST_METHOD=POST"},
                            "127.77.11.50"},
                    CgiCase{"exempted_by_no_proxy",
                            "127.77.10.62",
                            "127.77.10.62",
                            {"HTTP_PROXY=http://127.77.11.51:3128", "NO_PROXY=*",
                             "REQUEST_METHOD=HEAD"},
                            "127.77.11.51"},
                    CgiCase{"named_relay",
                            "relay.test",
                            "",
                            {"HTTP_PROXY=http://127.77.11.52:3128", "REQUEST_METHOD=GET"},
                            "127.77.11.52"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// Nothing listens at the proxy: the failure line names it, with the relay's
// password masked.
struct ProxyDownCase {
  const char* name;
  std::string relayHost;
  std::string proxy;  // nothing listens there
  std::string shownUrl;
};

void PrintTo(const ProxyDownCase& c, std::ostream* os) { *os << c.name; }

class ProxyDownTest : public testing::TestWithParam<ProxyDownCase> {};

TEST_P(ProxyDownTest, FailsWithTheProxysAddress) {
  const ProxyDownCase& c = GetParam();
  const ProcessResult r = run(c.relayHost, {"HTTP_PROXY=http://" + c.proxy});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: Post \"" + c.shownUrl + "\": proxyconnect tcp: dial tcp " +
                       c.proxy + ": connect: connection refused\n");
  EXPECT_EQ(r.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyDownTest,
    testing::Values(ProxyDownCase{"proxy_that_is_down", "relay.test", "127.77.11.9:3128",
                                  "http://relay.test:8083/message"},
                    ProxyDownCase{"relay_password_masked", "ops:pw@relay.test", "127.77.11.53:3128",
                                  "http://ops:***@relay.test:8083/message"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy's own reply is the relay's reply as far as the run is concerned.
TEST(Proxy, ProxyErrorReplyIsReported) {
  LoopbackServer proxy("127.77.11.54", {answers({httpReply("502 Bad Gateway", "no route")})},
                       kProxyPort);
  const ProcessResult r = run("relay.test", {"HTTP_PROXY=http://127.77.11.54:3128"});
  EXPECT_EQ(r.out, "Response status: 502 Bad Gateway\nno route\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(normalized(proxy.allRequests()), Requests{bytes(proxiedPost())});
}

// `TRVX_ADDRESS` with a host and a port: the whole of it is the host, port
// 8083 is used, and nothing reaches the given port.
TEST(Proxy, RelayHostWithPortIsLookedUpAsAName) {
  LoopbackServer onGivenPort("127.77.10.90", {answers({kFinal})}, 9000);
  LoopbackServer onRelayPort("127.77.10.90", {answers({kFinal})});
  const ProcessResult r = run("127.77.10.90:9000", {});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(lookupFailurePrefix("127.77.10.90:9000"))) << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(onGivenPort.connectionCount(), 0u);
  EXPECT_EQ(onRelayPort.connectionCount(), 0u);
}

// ---------------------------------------------------------------------------
// Redirects choose their route afresh, by the same rules.

// A relay reached through the proxy redirects to a loopback literal: the next
// request goes there directly.
TEST(ProxyRedirect, FromProxiedNameToLoopbackGoesDirect) {
  LoopbackServer proxy(
      "127.77.11.60",
      {answers({httpReply("302 Found", "", {"Location: http://127.77.10.70:8083/next"})}),
       kUnexpectedConnection},
      kProxyPort);
  LoopbackServer relay("127.77.10.70", {answers({kFinal}), kUnexpectedConnection});
  const ProcessResult r = run("relay.test", {"HTTP_PROXY=http://user:pw@127.77.11.60:3128"});
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(normalized(proxy.allRequests()),
            Requests{bytes(withProxyAuthorization(proxiedPost(), "Basic dXNlcjpwdw=="))});
  EXPECT_EQ(relay.allRequests(), Requests{bytes(Wire{"GET", "/next", "127.77.10.70:8083", "",
                                                     "http://relay.test:8083/message", ""})});
}

// A loopback relay, reached directly, redirects to a name: the next request
// goes through the proxy, with Proxy-Authorization.
TEST(ProxyRedirect, FromLoopbackToNameGoesThroughProxy) {
  LoopbackServer relay("127.77.10.71",
                       {answers({httpReply("307 Temporary Redirect", "",
                                           {"Location: http://named.test:8083/x?y=1"})}),
                        kUnexpectedConnection});
  LoopbackServer proxy("127.77.11.61", {answers({kFinal}), kUnexpectedConnection}, kProxyPort);
  const ProcessResult r = run("127.77.10.71", {"HTTP_PROXY=http://user:pw@127.77.11.61:3128"});
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(normalized(relay.allRequests()), Requests{bytes(directPost("127.77.10.71"))});
  EXPECT_EQ(normalized(proxy.allRequests()),
            Requests{bytes(Wire{"POST", "http://named.test:8083/x?y=1", "named.test:8083", "",
                                "http://127.77.10.71:8083/message", "Basic dXNlcjpwdw=="})});
}

// A redirect to an exempted name bypasses the proxy: its lookup fails, and
// the failure names the redirect target.
TEST(ProxyRedirect, FromLoopbackToExemptedNameGoesDirect) {
  LoopbackServer relay("127.77.10.72",
                       {answers({httpReply("302 Found", "", {"Location: http://named.test/x"})}),
                        kUnexpectedConnection});
  LoopbackServer proxy("127.77.11.62", {answers({kFinal})}, kProxyPort);
  const ProcessResult r =
      run("127.77.10.72", {"HTTP_PROXY=http://127.77.11.62:3128", "NO_PROXY=named.test:80"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(
      "HTTP request failed: Post \"http://named.test/x\": dial tcp: lookup named.test"))
      << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(proxy.connectionCount(), 0u);
}

// A relative redirect through the proxy: the same proxy connection carries
// the next request, again with the whole URL and the proxy credentials.
TEST(ProxyRedirect, RelativeRedirectThroughTheSameProxyConnection) {
  LoopbackServer proxy("127.77.11.63",
                       {answers({httpReply("303 See Other", "", {"Location: /next"}), kFinal}),
                        kUnexpectedConnection},
                       kProxyPort);
  const ProcessResult r = run("relay.test", {"HTTP_PROXY=http://user:pw@127.77.11.63:3128"});
  EXPECT_EQ(r.out, kFinalOut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(proxy.connectionCount(), 1u);
  EXPECT_EQ(normalized(proxy.requests(0)),
            (Requests{bytes(withProxyAuthorization(proxiedPost(), "Basic dXNlcjpwdw==")),
                      bytes(Wire{"GET", "http://relay.test:8083/next", "relay.test:8083", "",
                                 "http://relay.test:8083/message", "Basic dXNlcjpwdw=="})}));
}

}  // namespace
