// Reading URLs (the relay URL, proxy values, Location values), resolving a
// reference against a base, and the renderings that requests and error
// descriptions need. Sans-I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trvx::http {

struct Url {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasUserinfo = false;
  std::string username;  // percent-decoded
  bool hasPassword = false;
  std::string password;       // percent-decoded
  std::string rawUserinfo;    // as written, before the last "@"
  bool hasAuthority = false;  // "//" was present
  std::string hostPort;  // the host part as written, user information left out (the Host field)
  std::string host;      // the host to connect to: brackets removed
  std::string port;      // digits only, possibly empty
  // As written, except that bytes a path may not hold (space, '"', '<', non-ASCII ...)
  // are percent-encoded so the request line stays well-formed; possibly empty.
  std::string path;
  bool hasQuery = false;  // a "?" was present (the query may be empty)
  // Without the "?"; escaped like path, and a "%" that starts no valid escape becomes "%25".
  std::string query;

  // Origin-form request target: the path ("/" when empty), then "?" and the query.
  std::string requestTarget() const;
  // The whole URL without user information (the Referer value).
  std::string withoutUserinfo() const;
  // Absolute-form request target through an HTTP proxy: scheme "://" hostPort, then
  // requestTarget() (so an empty path goes out as "/").
  std::string absoluteTarget() const;
  // The whole URL as it reads, user information included.
  std::string toString() const;
  // The whole URL with a password shown as "***" (for error descriptions).
  std::string redacted() const;
  // The port as a number, or the scheme's default (80 http, 443 https) when none is given.
  // 0 when there is no usable port: a written port of 0 or above 65535, or no port and
  // a scheme without a default. Callers must refuse 0.
  uint16_t portOrDefault() const;
};

// Reads a URL or relative reference; the fragment is checked and dropped. On failure
// the Error holds the whole description: "parse", a space, the quoted URL (up to any
// "#"; all of it when the fragment is at fault; a password shown as "***"), ": " and
// the cause. An authority with an empty host ("http:///x") is accepted: host is empty.
Result<Url> parseUrl(std::string_view raw);

// Reads ref and resolves it against base (RFC 3986 section 5.2). Errors as parseUrl.
Result<Url> resolveReference(const Url& base, std::string_view ref);

}  // namespace trvx::http
