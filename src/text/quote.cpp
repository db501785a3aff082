/*
 * Works through the input one decoded character at a time: quote() copies or escapes each by its
 * code point, while bytes that decodeUtf8 rejects are written as hex. isPrint chooses between
 * copying and escaping by binary search, which needs the included ranges sorted and disjoint.
 */
#include "text/quote.hpp"

#include <algorithm>
#include <iterator>

#include "text/utf8.hpp"

namespace trvx::text {
namespace {

struct PrintRange {
  char32_t lo, hi;
};
#include "text/unicode_print_table.inc"

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  // Highest nibble first: for 4 digits the shift runs 12, 8, 4, 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrint(char32_t cp) {
  if (cp == U' ') return true;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), cp,
                             [](char32_t v, const PrintRange& r) { return v < r.lo; });
  // Only the range before the first one starting above cp can hold it; begin means cp lies below
  // them all.
  return it != std::begin(kPrintRanges) && cp <= std::prev(it)->hi;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Decoded d = decodeUtf8(s);
    if (d.size == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      // Dropping one byte lets decoding resume at once: E2 41 gives \xe2A.
      s.remove_prefix(1);
      continue;
    }
    const char32_t cp = d.cp;
    if (cp == U'"' || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrint(cp)) {
      out.append(s.data(), d.size);
    } else {
      switch (cp) {
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x09: out += "\\t"; break;
        case 0x0B: out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp <= 0xFFFF) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

}  // namespace trvx::text
