#include "http/dial.hpp"

#include <utility>

#include "http/idna.hpp"
#include "http/request.hpp"
#include "http/response_parser.hpp"
#include "net/socks5.hpp"
#include "net/tcp.hpp"
#include "tls/tls.hpp"

namespace trvx::http {
namespace {

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, uint16_t port) {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

// The host as the network knows it: a name written in Unicode goes to the
// resolver, a proxy (CONNECT, SOCKS5) and the TLS name check in its IDNA ASCII
// form, as certificates and DNS hold it. A name the conversion refuses is
// used as written and fails where it is used.
std::string networkHost(const std::string& host) {
  if (!hasNonAscii(host)) return host;
  std::optional<std::string> ascii = idnaToAscii(host);
  return ascii ? *ascii : host;
}

Result<std::unique_ptr<net::Stream>> tcp(const std::string& host, uint16_t port,
                                         const net::Deadline& deadline) {
  auto s = net::TcpStream::connect(host, port, deadline);
  if (!s.ok()) return s.takeError();
  return std::unique_ptr<net::Stream>(std::move(s.value()));
}

// Asks an HTTP proxy for a tunnel to host:port and waits for its 200.
Status openTunnel(net::Stream& stream, const Proxy& proxy, const std::string& host, uint16_t port,
                  const net::Deadline& deadline) {
  const std::string authority = joinHostPort(host, port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                     "\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n";
  if (proxy.url.hasUserinfo) {
    head += "Proxy-Authorization: " + basicAuthorization(proxy.url.username, proxy.url.password) +
            "\r\n";
  }
  head += "\r\n";
  if (Status w = stream.writeAll(head, deadline); !w.ok()) return w;

  ResponseHeadParser parser;
  char buf[4096];
  for (;;) {
    auto n = stream.read(buf, sizeof buf, deadline);
    if (!n.ok()) return n.takeError();
    if (n.value() == 0) return Error{"proxy closed the connection before answering CONNECT"};
    const auto step = parser.feed(std::string_view(buf, n.value()));
    if (step.state == ResponseHeadParser::State::kError) return parser.error();
    if (step.state == ResponseHeadParser::State::kDone) {
      if (parser.response().statusCode != 200) {
        return Error{"proxy refused the tunnel: " + parser.response().statusText};
      }
      // The proxy must not speak before the tunnel's far end does.
      if (step.consumed != n.value()) return Error{"proxy sent data after its CONNECT reply"};
      return Ok{};
    }
  }
}

}  // namespace

std::string connectionKey(const Proxy* proxy, const Url& target) {
  std::string key = proxy ? proxy->url.toString() : std::string("direct");
  key += '|';
  key += target.scheme;
  key += "://";
  key += joinHostPort(networkHost(target.host), target.portOrDefault());
  return key;
}

Result<std::unique_ptr<net::Stream>> dial(const Proxy* proxy, const Url& target,
                                          const net::Deadline& deadline) {
  // A name written in Unicode needs libidn2: say so rather than send the name
  // as written to the resolver.
  if (hasNonAscii(target.host) || (proxy && hasNonAscii(proxy->url.host))) {
    if (Status idna = loadIdna(); !idna.ok()) return idna.takeError();
  }
  const bool tlsTarget = target.scheme == "https";
  const std::string host = networkHost(target.host);
  const uint16_t port = target.portOrDefault();
  std::unique_ptr<net::Stream> stream;

  if (!proxy) {
    auto s = tcp(host, port, deadline);
    if (!s.ok()) return s;
    stream = std::move(s.value());
  } else {
    const std::string proxyHost = networkHost(proxy->url.host);
    auto s = tcp(proxyHost, proxy->port, deadline);
    if (!s.ok()) return Error{"proxyconnect tcp: " + s.error().message};
    stream = std::move(s.value());
    switch (proxy->kind) {
      case ProxyKind::kHttps: {
        auto t = tls::TlsStream::handshake(std::move(stream), proxyHost, deadline);
        if (!t.ok()) return Error{"proxyconnect tcp: " + t.error().message};
        stream = std::move(t.value());
        [[fallthrough]];
      }
      case ProxyKind::kHttp:
        if (tlsTarget) {
          if (Status tunnel = openTunnel(*stream, *proxy, host, port, deadline); !tunnel.ok()) {
            return tunnel.takeError();
          }
        }
        break;
      case ProxyKind::kSocks5:
      case ProxyKind::kSocks5h: {
        std::optional<net::Socks5Credentials> credentials;
        if (proxy->url.hasUserinfo) {
          credentials = net::Socks5Credentials{proxy->url.username, proxy->url.password};
        }
        const std::string proxyText = joinHostPort(proxyHost, proxy->port);
        auto t = net::socks5Connect(std::move(stream), proxyText, host, port,
                                    proxy->kind == ProxyKind::kSocks5h, credentials, deadline);
        if (!t.ok()) return t.takeError();
        stream = std::move(t.value());
        break;
      }
      case ProxyKind::kUnsupported:
        return Error{"unsupported proxy scheme"};  // chooseProxy refuses these first
    }
  }
  if (tlsTarget) {
    auto t = tls::TlsStream::handshake(std::move(stream), host, deadline);
    if (!t.ok()) return t.takeError();
    stream = std::move(t.value());
  }
  return stream;
}

}  // namespace trvx::http
