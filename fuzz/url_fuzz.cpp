// The URL reader and Location resolution: no input crashes them; a URL that
// reads renders back (toString) to text that reads to the same fields; a
// resolved URL's path holds no "." or ".." segment; the request target never
// holds a byte that would break the request line.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/url.hpp"

namespace {

using trvx::fuzz::show;
using trvx::http::Url;

std::string fields(const Url& u) {
  std::string out;
  const auto add = [&](std::string_view name, std::string_view value) {
    out += std::string(name) + "=" + show(value) + " ";
  };
  add("scheme", u.scheme);
  add("userinfo", u.hasUserinfo ? "yes" : "no");
  add("username", u.username);
  add("hasPassword", u.hasPassword ? "yes" : "no");
  add("password", u.password);
  add("rawUserinfo", u.rawUserinfo);
  add("authority", u.hasAuthority ? "yes" : "no");
  add("hostPort", u.hostPort);
  add("host", u.host);
  add("port", u.port);
  add("path", u.path);
  add("hasQuery", u.hasQuery ? "yes" : "no");
  add("query", u.query);
  return out;
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Bytes that may not reach the request line: they would end or split it.
bool safeForRequestLine(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

void checkRoundTrip(const Url& u, std::string_view source) {
  const std::string text = u.toString();
  const auto again = trvx::http::parseUrl(text);
  FUZZ_CHECK(again.ok(), show(source) + " renders as " + show(text) +
                             " which fails: " + (again.ok() ? "" : again.error().message));
  FUZZ_CHECK(fields(again.value()) == fields(u),
             show(source) + "\n  " + fields(u) + "\n  " + fields(again.value()));
  if (!u.scheme.empty() && u.hasAuthority) {
    FUZZ_CHECK(safeForRequestLine(u.requestTarget()), show(u.requestTarget()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trvx::fuzz::Input in(data, size);
  const std::string_view first = in.field();
  const std::string_view second = in.rest();

  const auto base = trvx::http::parseUrl(first);
  if (!base.ok()) {
    FUZZ_CHECK(base.error().message.starts_with("parse \""), base.error().message);
    return 0;
  }
  checkRoundTrip(base.value(), first);
  (void)base->redacted();
  (void)base->withoutUserinfo();
  (void)base->portOrDefault();

  const auto ref = trvx::http::parseUrl(second);
  const auto resolved = trvx::http::resolveReference(base.value(), second);
  FUZZ_CHECK(resolved.ok() == ref.ok(), show(second));
  if (!resolved.ok()) return 0;
  const Url& r = resolved.value();
  // A reference with no scheme, no authority and no path keeps the base's
  // path as it stands; every other resolution removes dot segments.
  const bool keepsBasePath = ref->scheme.empty() && !ref->hasAuthority && ref->path.empty();
  if (keepsBasePath) {
    FUZZ_CHECK(r.path == base->path, fields(r));
  } else {
    FUZZ_CHECK(!hasDotSegment(r.path), show(first) + " + " + show(second) + " -> " + show(r.path));
  }
  // Text that would read as an authority ("//x" with none) cannot round-trip.
  if (!base->scheme.empty() && (r.hasAuthority || !r.path.starts_with("//"))) {
    checkRoundTrip(r, second);
  }
  return 0;
}
