// Opening the connection one request travels on: directly, through an HTTP
// or HTTPS proxy (absolute-form requests, or a CONNECT tunnel for https
// targets), or through a SOCKS5 proxy; TLS on top for https targets.
#pragma once

#include <memory>
#include <string>

#include "http/proxy.hpp"
#include "http/url.hpp"
#include "net/deadline.hpp"
#include "net/stream.hpp"
#include "util/result.hpp"

namespace trvx::http {

// Identifies where a connection leads; two requests with equal keys may share
// one connection.
std::string connectionKey(const Proxy* proxy, const Url& target);

// Connects to target (scheme http or https, host set, usable port), through
// proxy unless it is null. The Error holds the cause only.
Result<std::unique_ptr<net::Stream>> dial(const Proxy* proxy, const Url& target,
                                          const net::Deadline& deadline);

}  // namespace trvx::http
