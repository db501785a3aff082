// The JSON string writer: whatever bytes a text holds, the output is one
// well-formed UTF-8 JSON string that reads back (by the small reader here, not
// by the writer) to the text with every byte at which strict UTF-8 decoding
// fails replaced by U+FFFD, and it carries no raw control byte, "<", ">", "&",
// U+2028 or U+2029. Integers are written in plain decimal.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace {

using trvx::fuzz::lowerHex;
using trvx::fuzz::show;
using trvx::text::appendUtf8;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one sequence the long way: take the length from the lead byte,
// gather continuation bytes, then refuse overlong forms, surrogates and values
// above U+10FFFF. Returns the length, 0 when no valid sequence starts here.
size_t validSequenceAt(std::string_view s, size_t at, uint32_t* cpOut) {
  const auto lead = static_cast<unsigned char>(s[at]);
  size_t len;
  uint32_t cp;
  if (lead < 0x80) {
    len = 1, cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (at + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[at + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len]) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  if (cpOut) *cpOut = cp;
  return len;
}

// The text with each byte that starts no valid sequence replaced.
std::string replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = validSequenceAt(s, i, nullptr);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The characters the writer must escape with \u, and which form each takes.
bool mustUseUnicodeEscape(uint32_t cp) {
  if (cp < 0x20) return std::strchr("\b\t\n\f\r", static_cast<int>(cp)) == nullptr || cp == 0;
  return cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029;
}

// Reads one JSON string that must fill all of json. Returns the decoded bytes
// or a description of what is wrong with the form.
std::optional<std::string> readJsonString(std::string_view json, std::string* why) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    *why = "not between quotes";
    return std::nullopt;
  }
  const std::string_view body = json.substr(1, json.size() - 2);
  std::string out;
  for (size_t i = 0; i < body.size();) {
    uint32_t cp = 0;
    const size_t n = validSequenceAt(body, i, &cp);
    if (n == 0) {
      *why = "ill-formed UTF-8 at " + std::to_string(i);
      return std::nullopt;
    }
    if (cp == '\\') {
      if (i + 1 >= body.size()) {
        *why = "lone backslash";
        return std::nullopt;
      }
      const char e = body[i + 1];
      const char* shortForms = "\"\\btnfr";
      const char* values = "\"\\\b\t\n\f\r";
      if (const char* p = std::strchr(shortForms, e); p != nullptr && e != '\0') {
        out += values[p - shortForms];
        i += 2;
        continue;
      }
      if (e != 'u' || i + 6 > body.size()) {
        *why = "unknown escape at " + std::to_string(i);
        return std::nullopt;
      }
      const std::optional<uint32_t> hex = lowerHex(body.substr(i + 2, 4));
      if (!hex) {
        *why = "\\u escape without four lower-case hex digits at " + std::to_string(i);
        return std::nullopt;
      }
      const uint32_t v = *hex;
      if (!mustUseUnicodeEscape(v)) {
        *why = "needless \\u escape at " + std::to_string(i);
        return std::nullopt;
      }
      appendUtf8(out, v);
      i += 6;
      continue;
    }
    if (cp == '"' || mustUseUnicodeEscape(cp) || cp < 0x20) {
      *why = "raw character that must be escaped at " + std::to_string(i);
      return std::nullopt;
    }
    out.append(body.substr(i, n));
    i += n;
  }
  return out;
}

void checkString(std::string_view text) {
  std::string json = "prefix";  // appending must keep what was there
  trvx::json::appendString(json, text);
  FUZZ_CHECK(json.starts_with("prefix"), show(json));
  json.erase(0, 6);
  std::string why;
  const auto decoded = readJsonString(json, &why);
  FUZZ_CHECK(decoded.has_value(), why + ": " + show(text) + " -> " + show(json));
  const std::string want = replaced(text);
  FUZZ_CHECK(*decoded == want, show(text) + " -> " + show(json));
}

void checkInt(int64_t v) {
  std::string out;
  trvx::json::appendInt(out, v);
  // Decimal by hand from the magnitude.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + m % 10));
    m /= 10;
  } while (m != 0);
  if (v < 0) digits.insert(digits.begin(), '-');
  FUZZ_CHECK(out == digits, out + " vs " + digits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkString(text);
  trvx::fuzz::Input in(data, size);
  checkInt(static_cast<int64_t>(in.u64()));
  return 0;
}
