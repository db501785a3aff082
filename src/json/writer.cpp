/*
 * Builds JSON string and integer tokens by appending to the caller's buffer. String text is
 * scanned once: bytes that need no change gather in a pending run, which is flushed in one append
 * whenever an escape or replacement has to go out, and once more at the end.
 */
#include "json/writer.hpp"

#include <charconv>

#include "text/utf8.hpp"

namespace trvx::json {
namespace {

// 0 = copy; otherwise the second character of a short escape, or 'u' for \u00XX.
constexpr char kAsciiEscape[128] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f',  'r', 'u', 'u',  // 0x00
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',  'u', 'u', 'u',  // 0x10
    0,   0,   '"', 0,   0,   0,   'u', 0,   0,   0,   0,   0,   0,    0,   0,   0,    // 0x20
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   'u',  0,   'u', 0,    // 0x30
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    0,   0,   0,    // 0x40
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,   0,   0,    // 0x50
};

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  size_t runStart = 0;  // start of the pending run of bytes copied unchanged
  size_t i = 0;
  const auto flush = [&](size_t end) { out.append(text.data() + runStart, end - runStart); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // The table is spelled out up to 0x5F; its remaining entries are zero, so 0x60 to 0x7F are
      // copied.
      const char esc = kAsciiEscape[c];
      if (esc == 0) {
        ++i;
        continue;
      }
      flush(i);
      out += '\\';
      out += esc;
      if (esc == 'u') {
        out += "00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      runStart = ++i;
      continue;
    }
    const text::Decoded d = text::decodeUtf8(text.substr(i));
    // Only one byte is skipped, so decoding is retried at the very next byte.
    if (d.size == 0) {
      flush(i);
      out += kReplacement;
      runStart = ++i;
    } else if (d.cp == 0x2028 || d.cp == 0x2029) {
      flush(i);
      out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
      runStart = i += d.size;
    } else {
      i += d.size;
    }
  }
  flush(i);
  out += '"';
}

void appendInt(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace trvx::json
