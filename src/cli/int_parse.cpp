#include "cli/int_parse.hpp"

#include <limits>
#include <string>

namespace trvx::cli {

namespace {

constexpr uint64_t kMaxMagnitude = std::numeric_limits<uint64_t>::max();
// |INT64_MIN|: the largest magnitude a minus sign admits; one less is the
// largest a value without a minus sign admits.
constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;

constexpr unsigned kNoDigit = 0xFF;

Error parseError() { return Error{std::string(kParseError)}; }
Error outOfRange() { return Error{std::string(kOutOfRange)}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of c as a base-16 digit, or kNoDigit. The caller compares the
// result with the base, so "8" in base 8 and "a" in base 10 fail the same way.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char l = lower(c);
  if (l >= 'a' && l <= 'f') return static_cast<unsigned>(l - 'a' + 10);
  return kNoDigit;
}

bool isPrefixLetter(char c) {
  const char l = lower(c);
  return l == 'b' || l == 'o' || l == 'x';
}

// Every underscore in body (the text after the sign, prefix included) must
// follow a digit or the base prefix and precede a digit.
bool underscoresWellPlaced(std::string_view body) {
  enum class Last { kStart, kDigit, kUnderscore, kOther };
  Last last = Last::kStart;
  size_t i = 0;
  bool hex = false;
  if (body.size() >= 2 && body[0] == '0' && isPrefixLetter(body[1])) {
    i = 2;
    last = Last::kDigit;  // the prefix counts as a digit here
    hex = lower(body[1]) == 'x';
  }
  for (; i < body.size(); ++i) {
    const char c = body[i];
    const bool digit = (c >= '0' && c <= '9') || (hex && digitValue(c) != kNoDigit);
    if (digit) {
      last = Last::kDigit;
    } else if (c == '_') {
      if (last != Last::kDigit) return false;
      last = Last::kUnderscore;
    } else {
      if (last == Last::kUnderscore) return false;
      last = Last::kOther;
    }
  }
  return last != Last::kUnderscore;
}

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return parseError();

  unsigned base = 10;
  std::string_view digits = body;
  if (body[0] == '0') {
    if (body.size() >= 3 && isPrefixLetter(body[1])) {
      const char l = lower(body[1]);
      base = l == 'b' ? 2 : l == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }

  uint64_t magnitude = 0;
  bool sawUnderscore = false;
  for (const char c : digits) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    const unsigned d = digitValue(c);
    if (d >= base) return parseError();
    if (magnitude > (kMaxMagnitude - d) / base) return outOfRange();
    magnitude = magnitude * base + d;
  }
  if (sawUnderscore && !underscoresWellPlaced(body)) return parseError();

  if (negative) {
    if (magnitude > kMinMagnitude) return outOfRange();
    // Two's complement negation of the magnitude; exact for 2^63 as well.
    return static_cast<int64_t>(~magnitude + 1);
  }
  if (magnitude >= kMinMagnitude) return outOfRange();
  return static_cast<int64_t>(magnitude);
}

}  // namespace trvx::cli
