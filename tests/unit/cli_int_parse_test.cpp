/*
 * Checks parseInteger, which turns text into an int64_t or fails with one of two exact messages,
 * for bad syntax or for a value out of range. Two tables list accepted and rejected spellings and
 * share one parameterised test. Another test tries each single byte. The last two generate seeded
 * random values: one spells them in varied bases and expects the same number back, the other
 * writes magnitudes beyond the range and expects the range message.
 */
#include "cli/int_parse.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using trvx::cli::parseInteger;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude of kMin is 2^63, one more than kMax, so the two signs have different limits and
// both edges need their own rows.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Tests compare these texts exactly, so rewording a parser message means changing it here too.
constexpr const char* kSyntax = "parse error";
constexpr const char* kRange = "value out of range";

// A row is either accepted or rejected: ok() sets value and leaves error null, bad() does the
// reverse. Build rows through those two so that the fields stay consistent.
struct IntCase {
  const char* name;
  std::string input;
  std::optional<int64_t> value;  // expected value, or nothing when rejected
  const char* error = nullptr;   // exact reason when rejected
};

// Makes GoogleTest name the row in failure output instead of dumping the struct.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

IntCase ok(const char* name, std::string input, int64_t value) {
  return IntCase{name, std::move(input), value, nullptr};
}
IntCase bad(const char* name, std::string input, const char* reason) {
  return IntCase{name, std::move(input), std::nullopt, reason};
}

class ParseIntegerTest : public testing::TestWithParam<IntCase> {};

TEST_P(ParseIntegerTest, ReadsExactly) {
  const IntCase& c = GetParam();
  const trvx::Result<int64_t> got = parseInteger(c.input);
  // This asks whether a value is present, not whether it is non-zero, so rows expecting 0 still
  // take the accepted branch.
  if (c.value) {
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), *c.value);
  } else {
    // Has to be fatal, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(got.ok()) << "accepted as " << got.value();
    EXPECT_EQ(got.error().message, c.error);
  }
}

// Covers signs, prefixes in both cases, leading-zero octal and underscores. "010" is 8 and "0o17"
// is 1 * 8 + 7 = 15. One underscore may stand between digits or right after a prefix, as in
// "0x_F_F". The max and min rows reach both limits in each base; a magnitude of 2^63 passes only
// with a minus sign.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseIntegerTest,
    testing::Values(
        ok("zero", "0", 0), ok("minus_zero", "-0", 0), ok("plus_zero", "+0", 0), ok("one", "1", 1),
        ok("plus_seven", "+7", 7), ok("minus_five", "-5", -5),
        ok("decimal", "1234567890", 1234567890), ok("hex_upper_prefix", "0X1F", 31),
        ok("hex_lower", "0x1f", 31), ok("hex", "0x1F", 31),
        ok("hex_mixed_case", "0xAbCdEf", 0xabcdef), ok("hex_zero", "0x0", 0),
        ok("octal_prefix", "0o17", 15), ok("octal_upper_prefix", "0O17", 15),
        ok("binary", "0b101", 5), ok("binary_upper_prefix", "0B101", 5),
        ok("leading_zero_octal", "010", 8), ok("double_zero", "00", 0), ok("triple_zero", "000", 0),
        ok("minus_octal", "-010", -8), ok("minus_hex", "-0x1F", -31), ok("plus_binary", "+0b11", 3),
        ok("underscore_thousands", "1_000", 1000), ok("underscores_between_each", "1_2_3", 123),
        ok("minus_underscore", "-1_000", -1000), ok("underscore_after_hex_prefix", "0x_1", 1),
        ok("underscore_after_binary_prefix", "0b_1", 1),
        ok("underscore_after_octal_prefix", "0o_7", 7),
        ok("underscore_after_leading_zero", "0_1", 1), ok("zero_underscore_zero", "0_0", 0),
        ok("hex_grouped", "0x_F_F", 255),
        ok("leading_zeros_hex", "0x00000000000000000000000000001", 1),
        ok("leading_zeros_decimal_octal", "0000000000000000000000000000017", 15),
        ok("max", "9223372036854775807", kMax), ok("min", "-9223372036854775808", kMin),
        ok("max_grouped", "9_223_372_036_854_775_807", kMax),
        ok("max_hex", "0x7fffffffffffffff", kMax), ok("min_hex", "-0x8000000000000000", kMin),
        ok("min_hex_grouped", "-0x_8000_0000_0000_0000", kMin),
        ok("max_octal", "0o777777777777777777777", kMax),
        ok("min_octal", "-0o1000000000000000000000", kMin),
        ok("max_leading_zero_octal", "0777777777777777777777", kMax),
        ok("max_binary", "0b" + std::string(63, '1'), kMax),
        ok("min_binary", "-0b1" + std::string(63, '0'), kMin)),
    [](const auto& info) { return std::string(info.param.name); });

// Later rows fix which reason wins when a text has two faults. In "99999999999999999999x" the
// number has passed the range before the x is reached, so the range reason is given; in "08777..."
// the 8 comes first, so it is a syntax error. Values from 2^63 to 2^64 - 1 fit an unsigned 64-bit
// integer but must still be rejected. The embedded_nul row passes its length, since the NUL would
// otherwise end the string.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseIntegerTest,
    testing::Values(
        bad("empty", "", kSyntax), bad("plus_alone", "+", kSyntax),
        bad("minus_alone", "-", kSyntax), bad("two_signs", "+-1", kSyntax),
        bad("double_minus", "--1", kSyntax), bad("double_plus", "++1", kSyntax),
        bad("sign_after_digits", "1-", kSyntax), bad("leading_space", " 1", kSyntax),
        bad("trailing_space", "1 ", kSyntax), bad("trailing_newline", "1\n", kSyntax),
        bad("leading_tab", "\t1", kSyntax), bad("space_after_sign", "- 1", kSyntax),
        bad("embedded_nul", std::string("1\0", 2), kSyntax), bad("eight_in_octal", "08", kSyntax),
        bad("nine_in_octal", "09", kSyntax), bad("bare_hex_prefix", "0x", kSyntax),
        bad("bare_hex_prefix_upper", "0X", kSyntax), bad("bare_binary_prefix", "0b", kSyntax),
        bad("bare_binary_prefix_upper", "0B", kSyntax), bad("bare_octal_prefix", "0o", kSyntax),
        bad("bare_octal_prefix_upper", "0O", kSyntax), bad("minus_bare_hex_prefix", "-0x", kSyntax),
        bad("two_in_binary", "0b2", kSyntax), bad("eight_after_octal_prefix", "0o8", kSyntax),
        bad("g_in_hex", "0xg", kSyntax), bad("hex_digit_in_decimal", "1a", kSyntax),
        bad("hex_digit_in_leading_zero_octal", "0A", kSyntax), bad("exponent", "1e3", kSyntax),
        bad("decimal_point", "1.0", kSyntax), bad("prefix_not_at_start", "1x1", kSyntax),
        bad("prefix_after_underscore", "0_x1", kSyntax), bad("double_underscore", "1__0", kSyntax),
        bad("leading_underscore", "_1", kSyntax), bad("trailing_underscore", "1_", kSyntax),
        bad("underscore_alone", "_", kSyntax), bad("hex_prefix_underscore_only", "0x_", kSyntax),
        bad("binary_prefix_underscore_only", "0b_", kSyntax),
        bad("octal_prefix_underscore_only", "0o_", kSyntax),
        bad("zero_trailing_underscore", "0_", kSyntax), bad("sign_underscore", "+_1", kSyntax),
        bad("minus_underscore_first", "-_1", kSyntax),
        bad("hex_double_underscore", "0x__1", kSyntax),
        bad("hex_trailing_underscore", "0x1_", kSyntax),
        bad("hex_underscores_around", "0x_1_", kSyntax),
        bad("arabic_indic_digit", "\xd9\xa3", kSyntax),
        bad("fullwidth_digit", "\xef\xbc\x91", kSyntax), bad("invalid_utf8", "\xff", kSyntax),
        bad("max_plus_one", "9223372036854775808", kRange),
        bad("min_minus_one", "-9223372036854775809", kRange),
        bad("two_pow_64_minus_one", "18446744073709551615", kRange),
        bad("minus_two_pow_64_minus_one", "-18446744073709551615", kRange),
        bad("two_pow_64", "18446744073709551616", kRange),
        bad("huge_decimal", "99999999999999999999999999999", kRange),
        bad("hex_two_pow_63", "0x8000000000000000", kRange),
        bad("hex_two_pow_64_minus_one", "0xffffffffffffffff", kRange),
        bad("hex_two_pow_64", "0x10000000000000000", kRange),
        bad("huge_hex", "0x" + std::string(40, 'f'), kRange),
        bad("octal_two_pow_63", "0o1000000000000000000000", kRange),
        bad("leading_zero_octal_two_pow_64_minus_one", "01777777777777777777777", kRange),
        bad("leading_zero_octal_two_pow_64", "02000000000000000000000", kRange),
        bad("binary_two_pow_63", "0b1" + std::string(63, '0'), kRange),
        bad("binary_65_bits", "0b1" + std::string(64, '0'), kRange),
        // The left-to-right reading stops at its first fault.
        bad("overflow_before_bad_byte", "99999999999999999999x", kRange),
        bad("bad_byte_before_overflow", "x99999999999999999999", kSyntax),
        bad("bad_byte_inside_before_overflow", "1x99999999999999999999", kSyntax),
        bad("bad_octal_digit_before_overflow", "08" + std::string(30, '7'), kSyntax),
        bad("overflow_before_bad_underscores", "99999999999999999999__", kRange),
        bad("overflow_before_trailing_underscore", "1_99999999999999999999_", kRange),
        bad("hex_overflow_before_bad_byte", "0x1_ffff_ffff_ffff_ffff_z", kRange),
        bad("underscores_fault_after_full_read", "1__99", kSyntax),
        bad("minus_magnitude_above_two_pow_63", "-0x8000000000000001", kRange)),
    [](const auto& info) { return std::string(info.param.name); });

// Every single byte: only the ten digits are a number.
TEST(ParseIntegerSingleByte, OnlyDigitsAreNumbers) {
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const std::string input(1, static_cast<char>(b));
    const trvx::Result<int64_t> got = parseInteger(input);
    if (b >= '0' && b <= '9') {
      // Fatal checks guard value() and error(), each of which is read only in the matching
      // outcome.
      ASSERT_TRUE(got.ok()) << "byte " << b;
      EXPECT_EQ(got.value(), b - '0');
    } else {
      ASSERT_FALSE(got.ok()) << "byte " << b;
      EXPECT_EQ(got.error().message, kSyntax) << "byte " << b;
    }
  }
}

// Writes value in a randomly chosen base and spelling (prefix case, hex digit
// case, "+" on non-negative values, underscores between digits and after the
// prefix) with std::to_chars, and reads it back.
std::string spell(int64_t value, std::mt19937_64& rng) {
  const bool negative = value < 0;
  // Negates in unsigned arithmetic, because -value would overflow for kMin. For -5, the complement
  // is 4 and adding 1 gives 5; for kMin the result is 2^63.
  const uint64_t magnitude =
      negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  // Base 8 is listed twice because it has two spellings, "0o" and a leading zero, which are chosen
  // between further down.
  static constexpr int kBases[] = {2, 8, 8, 10, 16};
  const int base = kBases[rng() % 5];

  // Base 2 needs the most room, up to 64 digits. The sign is not written here, as magnitude is
  // unsigned.
  char digits[80];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  EXPECT_EQ(ec, std::errc());
  // std::to_chars writes no terminating NUL, so the end pointer sets the length.
  std::string body(digits, end);
  // std::to_chars gives lower-case hex digits, so upper case has to be made here. The cast to
  // unsigned char keeps std::toupper within its allowed arguments.
  if (base == 16 && rng() % 2 == 0) {
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }

  std::string prefix;
  // Stays false for decimal, where an underscore would come first or right after the sign, as in
  // "_1" or "+_1", and be rejected.
  bool prefixTakesUnderscore = false;
  switch (base) {
    case 2:
      prefix = rng() % 2 ? "0b" : "0B";
      prefixTakesUnderscore = true;
      break;
    case 16:
      prefix = rng() % 2 ? "0x" : "0X";
      prefixTakesUnderscore = true;
      break;
    case 8:
      if (rng() % 2) {
        prefix = rng() % 2 ? "0o" : "0O";
        prefixTakesUnderscore = true;
      } else {
        prefix = "0";  // leading-zero octal: the 0 is a digit, so "0_7" is fine too
        prefixTakesUnderscore = true;
      }
      break;
    default:
      break;
  }

  // The sign goes before the prefix, as in "-0x1F". Zero counts as non-negative, so it may get a
  // plus but no minus here.
  std::string text = negative ? "-" : (rng() % 3 == 0 ? "+" : "");
  text += prefix;
  if (prefixTakesUnderscore && rng() % 4 == 0) text += '_';
  // An underscore is added only before a digit other than the first, so none can end the text or
  // double the one after the prefix. For 31 in base 16 a possible result is "0x_1_f".
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0 && rng() % 4 == 0) text += '_';
    text += body[i];
  }
  return text;
}

TEST(ParseIntegerRoundTrip, EverySpellingReadsBack) {
  std::mt19937_64 rng(20240611);
  // The limits and their neighbours are listed by hand, since random draws would hardly ever hit
  // them.
  std::vector<int64_t> values = {0, 1, -1, kMax, kMin, kMax - 1, kMin + 1, 255, -256};
  for (int i = 0; i < 5000; ++i) {
    const int64_t v = static_cast<int64_t>(rng());
    // The shift count is 0 to 63, as shifting by the full 64 bits would be undefined. The sign is
    // kept, so a shift of 63 leaves 0 or -1.
    values.push_back(v >> (rng() % 64));  // all magnitudes, not only huge ones
  }
  for (const int64_t v : values) {
    // The same generator supplies values and spellings, so adding or removing a draw changes the
    // texts that follow. The failure messages include the text for that reason.
    const std::string text = spell(v, rng);
    const trvx::Result<int64_t> got = parseInteger(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message;
    EXPECT_EQ(got.value(), v) << text;
  }
}

// Any spelling of a value beyond the range fails with the range reason, never
// with a wrapped-around number.
TEST(ParseIntegerRoundTrip, BeyondRangeIsAlwaysOutOfRange) {
  std::mt19937_64 rng(77);
  // Setting the top bit puts each magnitude between 2^63 and 2^64 - 1, above kMax even when the
  // random bits are all zero. A parser that stored such a number in an int64_t unchecked would
  // return a wrapped value.
  for (int i = 0; i < 2000; ++i) {
    // A magnitude of at least 2^63 (plus one for negative numbers).
    const uint64_t magnitude = (uint64_t{1} << 63) | rng();
    const bool negative = rng() % 2 == 0;
    if (negative && magnitude == (uint64_t{1} << 63)) continue;  // that is kMin
    // The largest magnitude, 2^64 - 1, has 20 decimal digits, so 32 bytes are enough.
    char digits[32];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, 10);
    ASSERT_EQ(ec, std::errc());
    // The minus is added by hand because the magnitude is unsigned; a negative sample has a
    // magnitude of at least 2^63 + 1.
    const std::string text = (negative ? "-" : "") + std::string(digits, end);
    const trvx::Result<int64_t> got = parseInteger(text);
    // Stops at the first accepted text, so that error() is not read from a successful result.
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message, kRange) << text;
  }
}

}  // namespace
