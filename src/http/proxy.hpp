// Proxy settings from the environment (read once per run) and the choice, for
// each request, between a direct connection and the proxy. Sans-I/O: the
// environment is reached through a lookup the caller passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "http/no_proxy.hpp"
#include "http/url.hpp"
#include "util/result.hpp"

namespace trvx::http {

enum class ProxyKind {
  kHttp,         // "http": plain HTTP proxy
  kHttps,        // "https": HTTP proxy reached over TLS
  kSocks5,       // "socks5": SOCKS5, names resolved here
  kSocks5h,      // "socks5h": SOCKS5, names resolved by the proxy
  kUnsupported,  // any other scheme: a request routed to it fails
};

struct Proxy {
  Url url;  // as read, user information included (SOCKS5 name and password,
            // Proxy-Authorization)
  ProxyKind kind = ProxyKind::kHttp;
  uint16_t port = 0;  // the URL's port, else 80 http, 443 https, 1080 socks5(h), 0 unsupported
};

struct ProxySettings {
  std::optional<Proxy> http;   // HTTP_PROXY, else http_proxy; none when unset, empty or unreadable
  std::optional<Proxy> https;  // HTTPS_PROXY, else https_proxy; serves https targets only
  ExemptionList exemptions;    // NO_PROXY, else no_proxy
  bool cgi = false;            // REQUEST_METHOD set and not empty
};

// Returns a variable's value, or nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// Reads the settings through lookup. A variable that is set but empty counts
// as unset, so the lower-case name is consulted.
ProxySettings readProxySettings(const EnvironmentLookup& lookup);

// readProxySettings over the process environment. Call once per run.
ProxySettings readProxySettingsFromEnvironment();

// Reads one proxy value: as a URL, and when that fails or yields no scheme or
// no host, again with "http://" in front. nullopt when that fails too, when
// there is still no host, or when the port is above 65535.
std::optional<Proxy> readProxyValue(std::string_view value);

// Where one request goes. proxy points into the ProxySettings it was chosen
// from; nullptr means a direct connection.
struct ProxyRoute {
  const Proxy* proxy = nullptr;
  bool direct() const { return proxy == nullptr; }
};

// Chooses the route for a target: scheme (lower case), host as in Url::host
// (brackets removed) and the effective port. The Error holds only the cause:
// the CGI refusal, or "unsupported proxy scheme" and the quoted scheme when the
// request would go through a proxy of an unsupported kind.
Result<ProxyRoute> chooseProxy(const ProxySettings& settings, std::string_view scheme,
                               std::string_view host, uint16_t port);

// The same for a URL, with its port or the scheme's default.
Result<ProxyRoute> chooseProxy(const ProxySettings& settings, const Url& target);

}  // namespace trvx::http
