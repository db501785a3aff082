/*
 * Parses URL text into a Url, resolves references against a base and writes URLs back in several
 * forms. parseUrl cuts off the fragment, readReference splits the rest into scheme, query,
 * authority and path, and readAuthority hands its parts to readUserinfo and readHostPart, which
 * fill the same Url in place. Host, name and password are stored decoded, while hostPort and
 * rawUserinfo keep the text as written, so rendering needs no re-encoding of them. The inner
 * readers return a bare cause; parseUrl adds the URL text to it.
 */
#include "http/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace trvx::http {
namespace {

constexpr std::string_view kControlCause = "invalid control character in URL";
constexpr std::string_view kMissingSchemeCause = "missing protocol scheme";
constexpr std::string_view kColonInFirstSegmentCause =
    "first path segment in URL cannot contain colon";
constexpr std::string_view kUserinfoCause = "invalid userinfo";
constexpr std::string_view kIpLiteralCause = "invalid IP-literal";
constexpr std::string_view kRedactedPassword = "***";
constexpr std::string_view kZoneSeparator = "%25";  // RFC 6874: "%" escaped inside brackets

constexpr size_t kEscapeLength = 3;  // "%" and two hex digits
constexpr uint16_t kHttpDefaultPort = 80;
constexpr uint16_t kHttpsDefaultPort = 443;
constexpr uint32_t kMaxPort = 65535;
constexpr unsigned char kFirstNonAscii = 0x80;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only meaningful for a byte that isHex accepts; there is no error value.
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isPathChar(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

bool isQueryChar(unsigned char c) { return isPathChar(c) || c == '?'; }

bool isUserinfoChar(unsigned char c) {
  // "@" is not allowed by the generic syntax but is common in names; the host part
  // starts after the last one anyway.
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// Characters that may stand in a host part as written (besides valid escapes).
// Non-ASCII bytes pass so that international names reach the resolver.
bool isHostChar(unsigned char c) {
  // The colon has to pass because an unbracketed IPv6 host such as "::1" is read by readHostName
  // too.
  return c >= kFirstNonAscii || isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' ||
         c == ']';
}

// What an escape in a host name may stand for: a registered name's own characters.
bool isDecodedHostChar(unsigned char c) {
  // Delimiters are left out, so "a%2Fb" and "a%3Ab" are refused instead of putting a "/" or ":"
  // into the decoded host.
  return c >= kFirstNonAscii || isUnreserved(c) || isSubDelim(c);
}

// Expects "%" at s[at], which callers test first. The length test comes first so that a cut-off
// escape such as "%4" at the end is not read past.
bool isValidEscapeAt(std::string_view s, size_t at) {
  return at + kEscapeLength <= s.size() && isHex(s[at + 1]) && isHex(s[at + 2]);
}

unsigned char decodeEscapeAt(std::string_view s, size_t at) {
  return static_cast<unsigned char>(hexValue(s[at + 1]) * 16 + hexValue(s[at + 2]));
}

Error causeError(std::string_view cause) { return Error{std::string(cause)}; }

Error escapeError(std::string_view s, size_t at) {
  // substr stops at the end of s, so a cut-off escape is quoted as the one or two characters that
  // are there.
  return Error{"invalid URL escape " + text::quote(s.substr(at, kEscapeLength))};
}

// Position of the first "%" that starts no valid escape, or npos.
size_t findBadEscape(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (!isValidEscapeAt(s, i)) return i;
  }
  return std::string_view::npos;
}

// s must hold only valid escapes.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(decodeEscapeAt(s, i));
      // Skips the two digits; the loop's own step passes the third byte. Decoded output is not
      // scanned again, so "%2541" becomes "%41" and not "A".
      i += kEscapeLength - 1;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Percent-encodes every byte that `allowed` refuses. Valid escapes stay as written; a
// "%" that starts none is encoded too (callers that must refuse it check first).
std::string escapeDisallowed(std::string_view s, bool (*allowed)(unsigned char)) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // With isPathChar, "a b%20%zz" becomes "a%20b%20%25zz": the space is encoded, the valid escape
    // is kept and the stray "%" is encoded. After a kept "%", its digits pass as ordinary allowed
    // characters.
    if (allowed(c) || (c == '%' && isValidEscapeAt(s, i))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so a byte such as 0xC3 gives the indexes 12 and 3 ("%C3") and not a
      // negative one.
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < kFirstPrintable || c == kDelete) return true;
  }
  return false;
}

// Position of the ":" that ends a scheme at the start of s, npos when s starts with no
// scheme. A leading ":" is returned as 0 (a scheme is missing).
size_t findSchemeEnd(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view::npos;
      continue;
    }
    return c == ':' ? i : std::string_view::npos;
  }
  return std::string_view::npos;
}

// "" or ":" followed by digits only.
bool isValidOptionalPort(std::string_view colonPort) {
  // A lone ":" is accepted as well and leaves the port empty, which portOrDefault treats like a
  // missing one.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Error invalidPortError(std::string_view colonPort) {
  return Error{"invalid port " + text::quote(colonPort) + " after host"};
}

Error invalidHostCharError(unsigned char c) {
  return Error{"invalid character " + text::quote(std::string(1, static_cast<char>(c))) +
               " in host name"};
}

// Checks a registered name (or a zone) and returns it with its escapes decoded.
Result<std::string> readHostName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      if (!isValidEscapeAt(name, i)) return escapeError(name, i);
      const unsigned char decoded = decodeEscapeAt(name, i);
      if (!isDecodedHostChar(decoded)) return invalidHostCharError(decoded);
      out += static_cast<char>(decoded);
      i += kEscapeLength - 1;
    } else if (!isHostChar(c)) {
      return invalidHostCharError(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool isIpv6Address(std::string_view s) {
  in6_addr addr{};
  // inet_pton needs a terminated string, hence the copy. The copy cannot end early at a NUL,
  // because readReference has already refused control bytes.
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// The text between the brackets: an IPv6 address, optionally "%25" and a zone.
Result<std::string> readIpLiteral(std::string_view literal) {
  const size_t zoneAt = literal.find(kZoneSeparator);
  // Without a zone, zoneAt is npos and the whole literal is the address. "fe80::1%25eth0" splits
  // into "fe80::1" and "eth0" and is returned as "fe80::1%eth0".
  const std::string_view address = literal.substr(0, zoneAt);
  if (!isIpv6Address(address)) return causeError(kIpLiteralCause);
  if (zoneAt == std::string_view::npos) return std::string(address);
  const std::string_view zone = literal.substr(zoneAt + kZoneSeparator.size());
  if (zone.empty()) return causeError(kIpLiteralCause);
  Result<std::string> decodedZone = readHostName(zone);
  if (!decodedZone.ok()) return decodedZone.takeError();
  return std::string(address) + "%" + decodedZone.value();
}

Status readHostPart(std::string_view hostPart, Url& url) {
  // Keeps brackets, escapes and port as written, since this text goes into the Host field and
  // rendered URLs. A failure further down discards the whole Url in readReference.
  url.hostPort = std::string(hostPart);
  // Only a literal that opens the host part may use brackets.
  if (hostPart.find('[', 1) != std::string_view::npos) return causeError(kIpLiteralCause);
  if (!hostPart.empty() && hostPart[0] == '[') {
    // Taking the last "]" leaves an earlier one inside the literal, where the address check
    // refuses it.
    const size_t close = hostPart.rfind(']');
    if (close == std::string_view::npos) return causeError(kIpLiteralCause);
    const std::string_view colonPort = hostPart.substr(close + 1);
    if (!isValidOptionalPort(colonPort)) return invalidPortError(colonPort);
    // For "[::1]:80", close is 4, so the literal is the three characters "::1" and colonPort is
    // ":80".
    Result<std::string> host = readIpLiteral(hostPart.substr(1, close - 1));
    if (!host.ok()) return host.takeError();
    url.host = std::move(host.value());
    // substr(1) on an empty view would throw, so a missing port starts at 0.
    url.port = std::string(colonPort.substr(colonPort.empty() ? 0 : 1));
    return Ok{};
  }
  // The last colon separates the port, so a bare IPv6 address keeps all but its last
  // group: "::1:8083" is host "::1", port "8083".
  std::string_view name = hostPart;
  if (const size_t colon = hostPart.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = hostPart.substr(colon);
    if (!isValidOptionalPort(colonPort)) return invalidPortError(colonPort);
    url.port = std::string(colonPort.substr(1));
    name = hostPart.substr(0, colon);
  }
  Result<std::string> host = readHostName(name);
  if (!host.ok()) return host.takeError();
  url.host = std::move(host.value());
  return Ok{};
}

Status readUserinfo(std::string_view userinfo, Url& url) {
  // The whole text is checked before anything is stored, because percentDecode below requires
  // valid escapes.
  for (size_t i = 0; i < userinfo.size(); ++i) {
    const auto c = static_cast<unsigned char>(userinfo[i]);
    if (c == '%') {
      if (!isValidEscapeAt(userinfo, i)) return escapeError(userinfo, i);
    } else if (!isUserinfoChar(c)) {
      return causeError(kUserinfoCause);
    }
  }
  url.hasUserinfo = true;
  url.rawUserinfo = std::string(userinfo);
  // The split comes before decoding, so an escaped colon stays in the name: "a%3Ab:c" gives "a:b"
  // and "c". Only the first colon separates; "u:p:q" has the password "p:q".
  const size_t colon = userinfo.find(':');
  url.username = percentDecode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) {
    // Set for "u:" too, which keeps an empty password distinct from none.
    url.hasPassword = true;
    url.password = percentDecode(userinfo.substr(colon + 1));
  }
  return Ok{};
}

Status readAuthority(std::string_view authority, Url& url) {
  url.hasAuthority = true;
  std::string_view hostPart = authority;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (Status s = readUserinfo(authority.substr(0, at), url); !s.ok()) return s;
    hostPart = authority.substr(at + 1);
  }
  return readHostPart(hostPart, url);
}

// Reads text that holds no fragment; the Error carries the cause alone.
Result<Url> readReference(std::string_view text) {
  // Comes before any splitting, so the readers below never meet a CR, LF or NUL written directly
  // in the text.
  if (hasControlByte(text)) return causeError(kControlCause);
  Url url;
  std::string_view rest = text;
  if (const size_t schemeEnd = findSchemeEnd(text); schemeEnd != std::string_view::npos) {
    if (schemeEnd == 0) return causeError(kMissingSchemeCause);
    // Lower-cased here once; portOrDefault compares the scheme with plain lower-case names.
    url.scheme = text::lowerAscii(text.substr(0, schemeEnd));
    rest = text.substr(schemeEnd + 1);
  }
  // The query is split off first, so the host part ends at the first "/" or "?".
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    // Recorded apart from the text, so that "/a?" keeps its "?" although the query is empty.
    url.hasQuery = true;
    // A "%" that starts no escape is encoded here, not refused as it is in the path: "?a=100%" is
    // stored as "a=100%25".
    url.query = escapeDisallowed(rest.substr(q + 1), isQueryChar);
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    // For "//h/a", slash is 3, the authority is "h" and rest becomes "/a", with its slash kept as
    // the start of the path.
    const size_t slash = rest.find('/', 2);
    const std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    if (Status s = readAuthority(authority, url); !s.ok()) return s.takeError();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (url.scheme.empty()) {
    // A colon here would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return causeError(kColonInFirstSegmentCause);
    }
  }
  // Must precede escapeDisallowed, which would turn a stray "%" into "%25" without reporting it.
  if (const size_t bad = findBadEscape(rest); bad != std::string_view::npos) {
    return escapeError(rest, bad);
  }
  url.path = escapeDisallowed(rest, isPathChar);
  return url;
}

// The URL as shown in a parse failure: when the authority visibly holds
// "name:password@", the password is replaced, so that text that could not be read
// does not leak it either.
std::string redactRawPassword(std::string_view text) {
  size_t start = std::string_view::npos;
  const size_t schemeEnd = findSchemeEnd(text);
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 &&
      text.substr(schemeEnd + 1, 2) == "//") {
    start = schemeEnd + 3;
  } else if (text.substr(0, 2) == "//") {
    start = 2;
  }
  if (start == std::string_view::npos) return std::string(text);
  const size_t end = text.find_first_of("/?#", start);
  const std::string_view authority =
      text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  const size_t at = authority.rfind('@');
  const size_t colon = authority.find(':');
  // A colon after the "@" belongs to the port, as in "u@h:80", so there is no password to replace.
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    return std::string(text);
  }
  std::string out(text.substr(0, start + colon + 1));
  out += kRedactedPassword;
  out += text.substr(start + at);
  return out;
}

Error parseError(std::string_view shown, const Error& cause) {
  return Error{"parse " + text::quote(redactRawPassword(shown)) + ": " + cause.message};
}

enum class UserinfoStyle { kOmit, kAsWritten, kRedacted };

std::string render(const Url& url, UserinfoStyle style) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.hasAuthority) {
    out += "//";
    if (url.hasUserinfo && style == UserinfoStyle::kAsWritten) {
      out += url.rawUserinfo + "@";
    } else if (url.hasUserinfo && style == UserinfoStyle::kRedacted) {
      const std::string_view raw = url.rawUserinfo;
      const size_t colon = raw.find(':');
      out += raw.substr(0, colon);
      if (colon != std::string_view::npos) {
        out += ':';
        out += kRedactedPassword;
      }
      out += '@';
    }
    out += url.hostPort;
  }
  out += url.path;
  if (url.hasQuery) out += "?" + url.query;
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  const auto dropLastSegment = [&output] {
    const size_t slash = output.rfind('/');
    // Removes the slash along with the segment: "/a/b" becomes "/a". With no slash left, the
    // output becomes empty, so surplus ".." segments cannot climb above the root.
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  // Each pass shortens input, so the loop ends. For "/a/b/../c" the output grows to "/a/b",
  // "/../c" cuts it to "/a" and leaves "/c", and the result is "/a/c".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      // Removes three of the four characters; the remaining slash starts the next segment.
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Searching from 1 keeps the leading slash in the segment and makes the segment at least one
      // character long.
      const size_t next = input.find('/', 1);
      const std::string_view segment = input.substr(0, next);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string mergePaths(const Url& base, std::string_view refPath) {
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(refPath);
  const size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(refPath);
  // Replaces what follows the last slash: "/x/y" and "z" give "/x/z".
  return base.path.substr(0, slash + 1) + std::string(refPath);
}

}  // namespace

std::string Url::requestTarget() const {
  std::string target = path.empty() ? "/" : path;
  if (hasQuery) target += "?" + query;
  return target;
}

std::string Url::withoutUserinfo() const { return render(*this, UserinfoStyle::kOmit); }

// User information is left out; formatRequestHead sends it in the Authorization field instead.
std::string Url::absoluteTarget() const { return scheme + "://" + hostPort + requestTarget(); }

std::string Url::toString() const { return render(*this, UserinfoStyle::kAsWritten); }

std::string Url::redacted() const { return render(*this, UserinfoStyle::kRedacted); }

uint16_t Url::portOrDefault() const {
  if (port.empty()) {
    if (scheme == "http") return kHttpDefaultPort;
    if (scheme == "https") return kHttpsDefaultPort;
    return 0;
  }
  uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps value at 655359 or less, so a port of any length cannot
    // overflow. The result 0 stands both for an out-of-range port and for a scheme without a
    // default.
    if (value > kMaxPort) return 0;
  }
  return static_cast<uint16_t>(value);
}

Result<Url> parseUrl(std::string_view raw) {
  // The fragment goes first, so a "?", "/" or "@" inside it does not affect the split. It is
  // checked for bad escapes below but not stored in the Url.
  const size_t hash = raw.find('#');
  const std::string_view beforeFragment = raw.substr(0, hash);
  Result<Url> url = readReference(beforeFragment);
  if (!url.ok()) return parseError(beforeFragment, url.error());
  if (hash != std::string_view::npos) {
    const std::string_view fragment = raw.substr(hash + 1);
    if (const size_t bad = findBadEscape(fragment); bad != std::string_view::npos) {
      return parseError(raw, escapeError(fragment, bad));
    }
  }
  return url;
}

Result<Url> resolveReference(const Url& base, std::string_view ref) {
  Result<Url> parsed = parseUrl(ref);
  if (!parsed.ok()) return parsed;
  Url& r = parsed.value();
  // The reference names its own host, so user information from the base is not carried over.
  // "//h/x" takes only the scheme from the base.
  if (!r.scheme.empty() || r.hasAuthority) {
    if (r.scheme.empty()) r.scheme = base.scheme;
    r.path = removeDotSegments(r.path);
    return parsed;
  }
  Url target = base;  // authority, user information included, comes from the base
  if (r.path.empty()) {
    if (r.hasQuery) {
      target.hasQuery = true;
      target.query = std::move(r.query);
    }
    return target;
  }
  target.path = removeDotSegments(r.path[0] == '/' ? r.path : mergePaths(base, r.path));
  target.hasQuery = r.hasQuery;
  target.query = std::move(r.query);
  return target;
}

}  // namespace trvx::http
