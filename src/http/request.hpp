// The head of one HTTP/1.1 request, field by field in wire order. Sans-I/O: the
// client writes the returned bytes and then the body itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.hpp"

namespace trvx::http {

// The fixed identification sent in User-Agent (also on CONNECT to a proxy).
inline constexpr std::string_view kUserAgent = "trvx-notify/" TRVX_VERSION;

// Name and password for Basic authentication, already percent-decoded.
struct BasicCredentials {
  std::string username;
  std::string password;
};

// One request as it goes out. Every text must be free of CR and LF: they come from
// parsed URLs and fixed values. Every member has a default so that callers can name
// only what they set.
struct Request {
  std::string method{};       // "POST", "GET", "HEAD"
  Url url{};                  // the target; its user information yields Authorization
  bool absoluteForm = false;  // through an HTTP proxy: the whole URL as the request target
  std::optional<uint64_t> contentLength{};  // set exactly when a body follows the head
  std::optional<std::string> contentType{};
  std::optional<std::string> referer{};
  std::optional<BasicCredentials> proxyCredentials{};  // set only when going through an HTTP proxy
};

// "Basic " and the Base64 form of username ":" password.
std::string basicAuthorization(std::string_view username, std::string_view password);

// The request line, the header fields and the empty line that ends them. Never
// writes Connection, Expect, Transfer-Encoding or Cookie. The string has room
// for bodyRoom more bytes, so that the body can follow it without a copy.
std::string formatRequestHead(const Request& request, std::size_t bodyRoom = 0);

}  // namespace trvx::http
