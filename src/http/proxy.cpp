/*
 * Turns proxy variables into ProxySettings and picks a direct connection or a proxy for each
 * request. readProxySettings passes the variables through lookupEither to readProxyValue, which
 * builds a Proxy from the parsed URL; a value that cannot be read ends up the same as an unset
 * one. chooseProxy then works on the finished settings and changes nothing in them. Its checks run
 * in a fixed order: no proxy for the scheme, the CGI refusal, local targets, exemptions, and last
 * the proxy's kind.
 */
#include "http/proxy.hpp"

#include <cstdlib>
#include <string>

#include "text/quote.hpp"

namespace trvx::http {

namespace {

constexpr std::string_view kCgiRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; REQUEST_METHOD is set, so the "
    "variable may come from a client's Proxy header";
constexpr std::string_view kUnsupportedProxyScheme = "unsupported proxy scheme ";

constexpr uint16_t kHttpProxyDefaultPort = 80;
constexpr uint16_t kHttpsProxyDefaultPort = 443;
constexpr uint16_t kSocksProxyDefaultPort = 1080;
constexpr uint32_t kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;

// The first of the two names whose value is set and not empty, or nullptr.
const char* lookupEither(const EnvironmentLookup& lookup, const char* upper, const char* lower) {
  if (const char* v = lookup(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = lookup(lower); v != nullptr && *v != '\0') return v;
  return nullptr;
}

std::optional<Proxy> readProxyVariable(const EnvironmentLookup& lookup, const char* upper,
                                       const char* lower) {
  const char* value = lookupEither(lookup, upper, lower);
  if (value == nullptr) return std::nullopt;
  return readProxyValue(value);
}

ProxyKind kindOf(std::string_view scheme) {
  if (scheme == "http") return ProxyKind::kHttp;
  if (scheme == "https") return ProxyKind::kHttps;
  if (scheme == "socks5") return ProxyKind::kSocks5;
  if (scheme == "socks5h") return ProxyKind::kSocks5h;
  return ProxyKind::kUnsupported;
}

uint16_t defaultPort(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kHttp:
      return kHttpProxyDefaultPort;
    case ProxyKind::kHttps:
      return kHttpsProxyDefaultPort;
    case ProxyKind::kSocks5:
    case ProxyKind::kSocks5h:
      return kSocksProxyDefaultPort;
    case ProxyKind::kUnsupported:
      break;
  }
  return 0;
}

}  // namespace

std::optional<Proxy> readProxyValue(std::string_view value) {
  Result<Url> url = parseUrl(value);
  if (!url.ok() || url->scheme.empty() || url->host.empty()) {
    url = parseUrl("http://" + std::string(value));
    if (!url.ok() || url->host.empty()) return std::nullopt;
  }

  Proxy proxy;
  proxy.kind = kindOf(url->scheme);
  proxy.port = defaultPort(proxy.kind);
  if (!url->port.empty()) {
    const std::string& digits = url->port;
    // Five digits make at most 99999, so the sum below cannot overflow before it is compared with
    // kMaxPort; "65536" passes this test and is refused there.
    if (digits.size() > kMaxPortDigits) return std::nullopt;
    uint32_t port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > kMaxPort) return std::nullopt;
    proxy.port = static_cast<uint16_t>(port);
  }
  // The URL is moved out last, because the kind and the port above are read from it.
  proxy.url = std::move(url).value();
  return proxy;
}

ProxySettings readProxySettings(const EnvironmentLookup& lookup) {
  ProxySettings settings;
  settings.http = readProxyVariable(lookup, "HTTP_PROXY", "http_proxy");
  settings.https = readProxyVariable(lookup, "HTTPS_PROXY", "https_proxy");
  if (const char* list = lookupEither(lookup, "NO_PROXY", "no_proxy")) {
    settings.exemptions = ExemptionList::parse(list);
  }
  const char* method = lookup("REQUEST_METHOD");
  settings.cgi = method != nullptr && *method != '\0';
  return settings;
}

ProxySettings readProxySettingsFromEnvironment() {
  return readProxySettings([](const char* name) -> const char* { return std::getenv(name); });
}

Result<ProxyRoute> chooseProxy(const ProxySettings& settings, std::string_view scheme,
                               std::string_view host, uint16_t port) {
  const std::optional<Proxy>* value = nullptr;
  if (scheme == "http") {
    value = &settings.http;
  } else if (scheme == "https") {
    value = &settings.https;
  }
  // A scheme other than http and https goes direct, as does a target whose variable gave no proxy.
  if (value == nullptr || !value->has_value()) return ProxyRoute{};

  // In a CGI program HTTP_PROXY may have been set from a client's "Proxy:"
  // request field, so it is never trusted there, not even for loopback.
  if (scheme == "http" && settings.cgi) return Error{std::string(kCgiRefusal)};

  // "localhost" is compared as written: exactly the lower-case name.
  if (host == "localhost") return ProxyRoute{};
  if (const auto ip = parseIpLiteral(host); ip && isLoopback(*ip)) return ProxyRoute{};
  if (settings.exemptions.exempts(host, port)) return ProxyRoute{};

  const Proxy& proxy = **value;
  // Tested only now, so that an unsupported proxy scheme does not fail requests that one of the
  // checks above sends direct.
  if (proxy.kind == ProxyKind::kUnsupported) {
    return Error{std::string(kUnsupportedProxyScheme) + text::quote(proxy.url.scheme)};
  }
  return ProxyRoute{&proxy};
}

Result<ProxyRoute> chooseProxy(const ProxySettings& settings, const Url& target) {
  return chooseProxy(settings, target.scheme, target.host, target.portOrDefault());
}

}  // namespace trvx::http
