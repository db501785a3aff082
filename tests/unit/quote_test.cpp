#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Keeps ctest's test names readable instead of a byte dump of the case.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesExactly) { EXPECT_EQ(trvx::text::quote(GetParam().input), GetParam().expected); }

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    testing::Values(
        QuoteCase{"empty", "", R"("")"},
        QuoteCase{"plain_ascii", "abc 123", R"("abc 123")"},
        QuoteCase{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"named_controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"nul_and_other_controls", "\x00\x01\x1b\x1f"s, R"("\x00\x01\x1b\x1f")"},
        QuoteCase{"del", "\x7f", R"("\x7f")"},
        QuoteCase{"printable_unicode_kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                  "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        QuoteCase{"combining_mark_kept", "e\xcc\x81", "\"e\xcc\x81\""},
        QuoteCase{"nbsp_is_not_printable", "\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"c1_control", "\xc2\x85", R"("\u0085")"},
        QuoteCase{"line_separator", "\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"zero_width_space_format", "\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"bom", "\xef\xbb\xbf", R"("\ufeff")"},
        QuoteCase{"unassigned_bmp", "\xef\xbf\xbe", R"("\ufffe")"},
        QuoteCase{"private_use_astral", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
        QuoteCase{"replacement_char_kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"invalid_byte", "a\xff" "b", R"("a\xffb")"},
        QuoteCase{"truncated_sequence", "\xe2\x82", R"("\xe2\x82")"},
        QuoteCase{"surrogate_encoded", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"overlong_nul", "\xc0\x80", R"("\xc0\x80")"},
        QuoteCase{"above_max", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"lone_continuation", "\x80", R"("\x80")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IsPrint, CategoriesFromUnicodeData) {
  using trvx::text::isPrint;
  EXPECT_TRUE(isPrint(U' '));
  EXPECT_TRUE(isPrint(U'~'));
  EXPECT_FALSE(isPrint(0x7F));
  EXPECT_FALSE(isPrint(0x3000));   // ideographic space: Zs, not the ASCII space
  EXPECT_TRUE(isPrint(0x4E00));    // CJK ideograph inside a First/Last range
  EXPECT_TRUE(isPrint(0x1F600));   // emoji, So
  EXPECT_FALSE(isPrint(0xE000));   // private use
  EXPECT_FALSE(isPrint(0x10FFFF));
}

}  // namespace
