#include "http/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using trvx::http::chooseProxy;
using trvx::http::Proxy;
using trvx::http::ProxyKind;
using trvx::http::ProxySettings;
using trvx::http::readProxySettings;

using Env = std::map<std::string, std::string>;

ProxySettings settingsFrom(const Env& env) {
  return readProxySettings([&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

const char* kindName(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kHttp:
      return "http";
    case ProxyKind::kHttps:
      return "https";
    case ProxyKind::kSocks5:
      return "socks5";
    case ProxyKind::kSocks5h:
      return "socks5h";
    case ProxyKind::kUnsupported:
      return "unsupported";
  }
  return "?";
}

// "<kind> <host>:<port>", then " user <name>" and " password <password>" when
// the URL carries them; "none" for no proxy.
std::string describe(const std::optional<Proxy>& proxy) {
  if (!proxy) return "none";
  std::string s = std::string(kindName(proxy->kind)) + " " + proxy->url.host + ":" +
                  std::to_string(proxy->port);
  if (proxy->url.hasUserinfo) s += " user " + proxy->url.username;
  if (proxy->url.hasPassword) s += " password " + proxy->url.password;
  return s;
}

std::string describe(const trvx::Result<trvx::http::ProxyRoute>& route) {
  if (!route.ok()) return "error: " + route.error().message;
  if (route->direct()) return "direct";
  return "via " + describe(std::optional<Proxy>(*route->proxy));
}

// ---------------------------------------------------------------------------
// Reading the settings.

struct SettingsCase {
  const char* name;
  Env env;
  std::string http;   // describe() of the HTTP proxy value
  std::string https;  // describe() of the HTTPS proxy value
  bool cgi;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ProxySettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(ProxySettingsTest, Reads) {
  const SettingsCase& c = GetParam();
  const ProxySettings settings = settingsFrom(c.env);
  EXPECT_EQ(describe(settings.http), c.http);
  EXPECT_EQ(describe(settings.https), c.https);
  EXPECT_EQ(settings.cgi, c.cgi);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxySettingsTest,
    testing::Values(
        SettingsCase{"nothing_set", {}, "none", "none", false},
        SettingsCase{"upper_case",
                     {{"HTTP_PROXY", "http://proxy.local:3128"}},
                     "http proxy.local:3128",
                     "none",
                     false},
        SettingsCase{"lower_case",
                     {{"http_proxy", "http://proxy.local:3128"}},
                     "http proxy.local:3128",
                     "none",
                     false},
        SettingsCase{
            "upper_case_preferred",
            {{"HTTP_PROXY", "http://upper.local:1"}, {"http_proxy", "http://lower.local:2"}},
            "http upper.local:1",
            "none",
            false},
        SettingsCase{"lower_case_when_upper_empty",
                     {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower.local:2"}},
                     "http lower.local:2",
                     "none",
                     false},
        SettingsCase{"upper_case_when_lower_empty",
                     {{"HTTP_PROXY", "http://upper.local:1"}, {"http_proxy", ""}},
                     "http upper.local:1",
                     "none",
                     false},
        SettingsCase{"both_empty", {{"HTTP_PROXY", ""}, {"http_proxy", ""}}, "none", "none", false},
        SettingsCase{"no_scheme_read_as_http",
                     {{"HTTP_PROXY", "proxy.local:3128"}},
                     "http proxy.local:3128",
                     "none",
                     false},
        SettingsCase{"no_scheme_ip",
                     {{"HTTP_PROXY", "127.0.0.1:3128"}},
                     "http 127.0.0.1:3128",
                     "none",
                     false},
        SettingsCase{"no_scheme_no_port",
                     {{"HTTP_PROXY", "proxy.local"}},
                     "http proxy.local:80",
                     "none",
                     false},
        SettingsCase{"no_scheme_with_credentials",
                     {{"HTTP_PROXY", "u:p@proxy.local:3128"}},
                     "http proxy.local:3128 user u password p",
                     "none",
                     false},
        SettingsCase{"http_default_port",
                     {{"HTTP_PROXY", "http://proxy.local"}},
                     "http proxy.local:80",
                     "none",
                     false},
        SettingsCase{"https_kind",
                     {{"HTTP_PROXY", "https://proxy.local"}},
                     "https proxy.local:443",
                     "none",
                     false},
        SettingsCase{"socks5_default_port",
                     {{"HTTP_PROXY", "socks5://proxy.local"}},
                     "socks5 proxy.local:1080",
                     "none",
                     false},
        SettingsCase{"socks5h_with_credentials",
                     {{"HTTP_PROXY", "socks5h://u:p@127.0.0.1:1080"}},
                     "socks5h 127.0.0.1:1080 user u password p",
                     "none",
                     false},
        SettingsCase{"scheme_case_ignored",
                     {{"HTTP_PROXY", "SOCKS5H://proxy.local:9050"}},
                     "socks5h proxy.local:9050",
                     "none",
                     false},
        SettingsCase{"unknown_scheme_kept",
                     {{"HTTP_PROXY", "ftp://proxy.local:21"}},
                     "unsupported proxy.local:21",
                     "none",
                     false},
        SettingsCase{
            "unreadable_ignored", {{"HTTP_PROXY", "proxy local:3128"}}, "none", "none", false},
        SettingsCase{
            "control_byte_ignored", {{"HTTP_PROXY", "proxy.local:3128\n"}}, "none", "none", false},
        SettingsCase{"unreadable_upper_hides_lower",
                     {{"HTTP_PROXY", "proxy local"}, {"http_proxy", "http://lower.local:2"}},
                     "none",
                     "none",
                     false},
        SettingsCase{"port_too_big_ignored",
                     {{"HTTP_PROXY", "http://proxy.local:99999"}},
                     "none",
                     "none",
                     false},
        SettingsCase{"bracketed_ipv6_proxy",
                     {{"HTTP_PROXY", "socks5h://[::1]:9050"}},
                     "socks5h ::1:9050",
                     "none",
                     false},
        SettingsCase{"password_percent_decoded",
                     {{"HTTP_PROXY", "http://u:p%40x@proxy.local:1"}},
                     "http proxy.local:1 user u password p@x",
                     "none",
                     false},
        SettingsCase{"path_and_query_ignored",
                     {{"HTTP_PROXY", "http://proxy.local:3128/x?y"}},
                     "http proxy.local:3128",
                     "none",
                     false},
        SettingsCase{"https_upper_case",
                     {{"HTTPS_PROXY", "http://secure.local:8443"}},
                     "none",
                     "http secure.local:8443",
                     false},
        SettingsCase{"https_lower_when_upper_empty",
                     {{"HTTPS_PROXY", ""}, {"https_proxy", "https://secure.local"}},
                     "none",
                     "https secure.local:443",
                     false},
        SettingsCase{"both_schemes",
                     {{"HTTP_PROXY", "plain.local:3128"}, {"HTTPS_PROXY", "secure.local:3129"}},
                     "http plain.local:3128",
                     "http secure.local:3129",
                     false},
        SettingsCase{"cgi_mark", {{"REQUEST_METHOD", "GET"}}, "none", "none", true},
        SettingsCase{"cgi_mark_empty", {{"REQUEST_METHOD", ""}}, "none", "none", false},
        SettingsCase{"cgi_mark_lower_case_name_ignored",
                     {{"request_method", "GET"}},
                     "none",
                     "none",
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxySettings, ExemptionListFromEitherName) {
  const ProxySettings upper = settingsFrom({{"NO_PROXY", "a.example"}, {"no_proxy", "b.example"}});
  EXPECT_TRUE(upper.exemptions.exempts("a.example", 8083));
  EXPECT_FALSE(upper.exemptions.exempts("b.example", 8083));

  const ProxySettings lower = settingsFrom({{"NO_PROXY", ""}, {"no_proxy", "b.example"}});
  EXPECT_FALSE(lower.exemptions.exempts("a.example", 8083));
  EXPECT_TRUE(lower.exemptions.exempts("b.example", 8083));

  EXPECT_TRUE(settingsFrom({}).exemptions.empty());
}

TEST(ProxySettings, ProcessEnvironment) {
  // Restores whatever the test run was started with.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "REQUEST_METHOD"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    unsetenv(name);
  }
  setenv("http_proxy", "proxy.local:3128", 1);
  setenv("NO_PROXY", "relayhost", 1);
  setenv("REQUEST_METHOD", "POST", 1);

  const ProxySettings settings = trvx::http::readProxySettingsFromEnvironment();

  for (const Saved& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
  EXPECT_EQ(describe(settings.http), "http proxy.local:3128");
  EXPECT_EQ(describe(settings.https), "none");
  EXPECT_TRUE(settings.exemptions.exempts("relayhost", 8083));
  EXPECT_TRUE(settings.cgi);
}

// ---------------------------------------------------------------------------
// Choosing the route for one request.

constexpr const char* kRefusal =
    "error: refusing to use HTTP_PROXY value in CGI environment; REQUEST_METHOD is set, so the "
    "variable may come from a client's Proxy header";

struct ChoiceCase {
  const char* name;
  Env env;
  std::string scheme;
  std::string host;
  uint16_t port;
  std::string expected;  // "direct", "via <proxy>" or "error: <cause>"
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ProxyChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ProxyChoiceTest, Chooses) {
  const ChoiceCase& c = GetParam();
  const ProxySettings settings = settingsFrom(c.env);
  EXPECT_EQ(describe(chooseProxy(settings, c.scheme, c.host, c.port)), c.expected);
}

const Env kHttpProxy = {{"HTTP_PROXY", "proxy.local:3128"}};
const Env kBothProxies = {{"HTTP_PROXY", "plain.local:3128"},
                          {"HTTPS_PROXY", "https://secure.local:3129"}};
const Env kCgi = {{"HTTP_PROXY", "proxy.local:3128"}, {"REQUEST_METHOD", "POST"}};

Env with(Env env, const std::string& name, const std::string& value) {
  env[name] = value;
  return env;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyChoiceTest,
    testing::Values(
        // The proxy value for the scheme.
        ChoiceCase{"no_proxy_set", {}, "http", "relay.example", 8083, "direct"},
        ChoiceCase{"http_through_proxy", kHttpProxy, "http", "relay.example", 8083,
                   "via http proxy.local:3128"},
        ChoiceCase{"https_ignores_http_value", kHttpProxy, "https", "relay.example", 443, "direct"},
        ChoiceCase{"https_uses_https_value",
                   {{"HTTPS_PROXY", "secure.local:3129"}},
                   "https",
                   "relay.example",
                   443,
                   "via http secure.local:3129"},
        ChoiceCase{"http_ignores_https_value",
                   {{"HTTPS_PROXY", "secure.local:3129"}},
                   "http",
                   "relay.example",
                   8083,
                   "direct"},
        ChoiceCase{"both_http", kBothProxies, "http", "relay.example", 8083,
                   "via http plain.local:3128"},
        ChoiceCase{"both_https", kBothProxies, "https", "relay.example", 443,
                   "via https secure.local:3129"},
        ChoiceCase{"other_scheme_direct", kBothProxies, "ftp", "relay.example", 21, "direct"},
        ChoiceCase{"unreadable_value_direct",
                   {{"HTTP_PROXY", "proxy local"}},
                   "http",
                   "relay.example",
                   8083,
                   "direct"},
        ChoiceCase{"socks5h_with_credentials",
                   {{"HTTP_PROXY", "socks5h://u:p@127.0.0.1:1080"}},
                   "http",
                   "relay.example",
                   8083,
                   "via socks5h 127.0.0.1:1080 user u password p"},

        // The CGI mark: refused before any test of the destination.
        ChoiceCase{"cgi_refused", kCgi, "http", "relay.example", 8083, kRefusal},
        ChoiceCase{"cgi_refused_for_loopback", kCgi, "http", "127.0.0.1", 8083, kRefusal},
        ChoiceCase{"cgi_refused_for_localhost", kCgi, "http", "localhost", 8083, kRefusal},
        ChoiceCase{"cgi_refused_even_if_exempt", with(kCgi, "NO_PROXY", "*"), "http",
                   "relay.example", 8083, kRefusal},
        ChoiceCase{"cgi_refused_with_lower_case_value",
                   {{"http_proxy", "proxy.local:3128"}, {"REQUEST_METHOD", "GET"}},
                   "http",
                   "relay.example",
                   8083,
                   kRefusal},
        ChoiceCase{"cgi_refused_for_unsupported_kind",
                   {{"HTTP_PROXY", "ftp://proxy.local"}, {"REQUEST_METHOD", "GET"}},
                   "http",
                   "relay.example",
                   8083,
                   kRefusal},
        ChoiceCase{"cgi_without_http_value",
                   {{"REQUEST_METHOD", "POST"}},
                   "http",
                   "relay.example",
                   8083,
                   "direct"},
        ChoiceCase{"cgi_with_unreadable_value",
                   {{"HTTP_PROXY", "proxy local"}, {"REQUEST_METHOD", "POST"}},
                   "http",
                   "relay.example",
                   8083,
                   "direct"},
        ChoiceCase{"cgi_mark_empty", with(kHttpProxy, "REQUEST_METHOD", ""), "http",
                   "relay.example", 8083, "via http proxy.local:3128"},
        ChoiceCase{"cgi_does_not_matter_for_https",
                   {{"HTTPS_PROXY", "secure.local:3129"},
                    {"HTTP_PROXY", "plain.local:3128"},
                    {"REQUEST_METHOD", "POST"}},
                   "https",
                   "relay.example",
                   443,
                   "via http secure.local:3129"},
        ChoiceCase{"cgi_https_without_value", with(kCgi, "HTTPS_PROXY", ""), "https",
                   "relay.example", 443, "direct"},

        // Loopback destinations.
        ChoiceCase{"loopback_v4", kHttpProxy, "http", "127.0.0.1", 8083, "direct"},
        ChoiceCase{"loopback_v4_range", kHttpProxy, "http", "127.77.0.2", 8083, "direct"},
        ChoiceCase{"loopback_v6", kHttpProxy, "http", "::1", 8083, "direct"},
        ChoiceCase{"loopback_v4_mapped", kHttpProxy, "http", "::ffff:127.0.0.1", 8083, "direct"},
        ChoiceCase{"localhost", kHttpProxy, "http", "localhost", 8083, "direct"},
        ChoiceCase{"localhost_upper_case_not_exact", kHttpProxy, "http", "LOCALHOST", 8083,
                   "via http proxy.local:3128"},
        ChoiceCase{"localhost_subdomain_not_exact", kHttpProxy, "http", "relay.localhost", 8083,
                   "via http proxy.local:3128"},
        ChoiceCase{"not_loopback_v4", kHttpProxy, "http", "128.0.0.1", 8083,
                   "via http proxy.local:3128"},
        ChoiceCase{"not_loopback_v6", kHttpProxy, "http", "::2", 8083, "via http proxy.local:3128"},
        ChoiceCase{"loopback_short_form_is_a_name", kHttpProxy, "http", "127.1", 8083,
                   "via http proxy.local:3128"},
        ChoiceCase{"loopback_https", with(kBothProxies, "REQUEST_METHOD", "GET"), "https",
                   "127.0.0.1", 443, "direct"},

        // The exemption list.
        ChoiceCase{"exempt_name", with(kHttpProxy, "NO_PROXY", "relay.example"), "http",
                   "relay.example", 8083, "direct"},
        ChoiceCase{"exempt_parent_domain", with(kHttpProxy, "NO_PROXY", "example"), "http",
                   "relay.example", 8083, "direct"},
        ChoiceCase{"exempt_star", with(kHttpProxy, "NO_PROXY", "*"), "http", "relay.example", 8083,
                   "direct"},
        ChoiceCase{"exempt_name_relay_port", with(kHttpProxy, "NO_PROXY", "relay.example:8083"),
                   "http", "relay.example", 8083, "direct"},
        ChoiceCase{"exempt_star_dot_relay_port", with(kHttpProxy, "NO_PROXY", "*.example:8083"),
                   "http", "relay.example", 8083, "direct"},
        ChoiceCase{"not_exempt_other_port", with(kHttpProxy, "NO_PROXY", "relay.example:8080"),
                   "http", "relay.example", 8083, "via http proxy.local:3128"},
        ChoiceCase{"exempt_from_lower_case_list",
                   with(with(kHttpProxy, "NO_PROXY", ""), "no_proxy", "relay.example"), "http",
                   "relay.example", 8083, "direct"},
        ChoiceCase{"exempt_cidr", with(kHttpProxy, "NO_PROXY", "192.0.2.0/24"), "http",
                   "192.0.2.10", 8083, "direct"},
        ChoiceCase{"not_exempt_outside_cidr", with(kHttpProxy, "NO_PROXY", "192.0.2.0/24"), "http",
                   "192.0.3.10", 8083, "via http proxy.local:3128"},
        ChoiceCase{"exempt_https", with(kBothProxies, "NO_PROXY", "relay.example:443"), "https",
                   "relay.example", 443, "direct"},

        // A proxy of an unknown kind fails only the requests it would carry.
        ChoiceCase{"unsupported_scheme",
                   {{"HTTP_PROXY", "ftp://proxy.local:21"}},
                   "http",
                   "relay.example",
                   8083,
                   "error: unsupported proxy scheme \"ftp\""},
        ChoiceCase{"unsupported_scheme_loopback",
                   {{"HTTP_PROXY", "ftp://proxy.local:21"}},
                   "http",
                   "127.0.0.1",
                   8083,
                   "direct"},
        ChoiceCase{"unsupported_scheme_exempt",
                   {{"HTTP_PROXY", "ftp://proxy.local:21"}, {"NO_PROXY", "relay.example"}},
                   "http",
                   "relay.example",
                   8083,
                   "direct"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyChoice, RoutePointsIntoSettings) {
  const ProxySettings settings = settingsFrom(kBothProxies);
  const auto http = chooseProxy(settings, "http", "relay.example", 8083);
  ASSERT_TRUE(http.ok());
  EXPECT_EQ(http->proxy, &*settings.http);
  const auto https = chooseProxy(settings, "https", "relay.example", 443);
  ASSERT_TRUE(https.ok());
  EXPECT_EQ(https->proxy, &*settings.https);
}

// The URL form takes the port from the URL or the scheme's default.
struct UrlChoiceCase {
  const char* name;
  Env env;
  std::string url;
  std::string expected;
};

void PrintTo(const UrlChoiceCase& c, std::ostream* os) { *os << c.name; }

class ProxyChoiceUrlTest : public testing::TestWithParam<UrlChoiceCase> {};

TEST_P(ProxyChoiceUrlTest, Chooses) {
  const UrlChoiceCase& c = GetParam();
  const ProxySettings settings = settingsFrom(c.env);
  const auto url = trvx::http::parseUrl(c.url);
  ASSERT_TRUE(url.ok()) << url.error().message;
  EXPECT_EQ(describe(chooseProxy(settings, url.value())), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyChoiceUrlTest,
    testing::Values(
        UrlChoiceCase{"relay_port_exempt", with(kHttpProxy, "NO_PROXY", "relayhost:8083"),
                      "http://relayhost:8083/message", "direct"},
        UrlChoiceCase{"default_port_not_exempt", with(kHttpProxy, "NO_PROXY", "relayhost:8083"),
                      "http://relayhost/message", "via http proxy.local:3128"},
        UrlChoiceCase{"default_port_exempt", with(kHttpProxy, "NO_PROXY", "relayhost:80"),
                      "http://relayhost/message", "direct"},
        UrlChoiceCase{"https_default_port_exempt", with(kBothProxies, "NO_PROXY", "relayhost:443"),
                      "https://relayhost/x", "direct"},
        UrlChoiceCase{"bracketed_ipv6_loopback", kHttpProxy, "http://[::1]:8083/message", "direct"},
        UrlChoiceCase{"bracketed_ipv6_exempt_with_port",
                      with(kHttpProxy, "NO_PROXY", "[2001:db8::7]:8083"),
                      "http://[2001:db8::7]:8083/message", "direct"},
        UrlChoiceCase{"default_relay", kHttpProxy, "http://127.0.0.1:8083/message", "direct"},
        UrlChoiceCase{"default_relay_cgi", kCgi, "http://127.0.0.1:8083/message", kRefusal},
        UrlChoiceCase{"named_relay", kHttpProxy, "http://relayhost:8083/message",
                      "via http proxy.local:3128"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
