#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <string>

namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // the whole JSON string, quotes included
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, WritesExactBytes) {
  std::string out;
  trvx::json::appendString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscapeTest,
    testing::Values(
        EscapeCase{"empty", "", R"("")"}, EscapeCase{"quote", "\"", R"("\"")"},
        EscapeCase{"backslash", "\\", R"("\\")"}, EscapeCase{"backspace", "\b", R"("\b")"},
        EscapeCase{"tab", "\t", R"("\t")"}, EscapeCase{"line_feed", "\n", R"("\n")"},
        EscapeCase{"form_feed", "\f", R"("\f")"}, EscapeCase{"carriage_return", "\r", R"("\r")"},
        EscapeCase{"nul", "\x00"s, R"("\u0000")"}, EscapeCase{"vertical_tab", "\v", R"("\u000b")"},
        EscapeCase{"escape", "\x1b", R"("\u001b")"},
        EscapeCase{"unit_separator", "\x1f", R"("\u001f")"},
        EscapeCase{"less_than", "<", R"("\u003c")"}, EscapeCase{"greater_than", ">", R"("\u003e")"},
        EscapeCase{"ampersand", "&", R"("\u0026")"},
        EscapeCase{"line_separator", "\xe2\x80\xa8", R"("\u2028")"},
        EscapeCase{"paragraph_separator", "\xe2\x80\xa9", R"("\u2029")"},
        EscapeCase{"slash_apostrophe_del_copied", "/'\x7f", "\"/'\x7f\""},
        EscapeCase{"mixed_example", "a<b & \"c\"\\d\n", R"("a\u003cb \u0026 \"c\"\\d\n")"},
        EscapeCase{"e_acute_copied", "\xc3\xa9", "\"\xc3\xa9\""},
        EscapeCase{"astral_copied", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        EscapeCase{"u2027_copied", "\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
        EscapeCase{"max_code_point_copied", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        EscapeCase{"replacement_char_copied_once", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        EscapeCase{"invalid_byte_between",
                   "a\xff"
                   "b",
                   "\"a\xef\xbf\xbd"
                   "b\""},
        EscapeCase{"truncated_at_end", "\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"overlong_nul", "\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"overlong_three_byte", "\xe0\x80\xaf",
                   "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"above_max", "\xf4\x90\x80\x80",
                   "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        EscapeCase{"lone_continuation", "\x80x", "\"\xef\xbf\xbdx\""},
        EscapeCase{"broken_then_valid", "\xe2\x82\xc3\xa9", "\"\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\""},
        EscapeCase{"truncated_before_escape", "\xe2<", "\"\xef\xbf\xbd\\u003c\""},
        EscapeCase{"f5_never_valid", "\xf5\x80\x80\x80",
                   "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte below 0x20 is escaped: five by name, the rest as \u00XX in lower case.
TEST(JsonEscape, EveryControlByte) {
  const std::map<int, std::string> kByName = {{'\b', R"("\b")"},
                                              {'\t', R"("\t")"},
                                              {'\n', R"("\n")"},
                                              {'\f', R"("\f")"},
                                              {'\r', R"("\r")"}};
  for (int c = 0; c < 0x20; ++c) {
    std::string out;
    trvx::json::appendString(out, std::string(1, static_cast<char>(c)));
    char hex[16];
    std::snprintf(hex, sizeof hex, "\"\\u%04x\"", c);
    const auto named = kByName.find(c);
    EXPECT_EQ(out, named != kByName.end() ? named->second : std::string(hex)) << "byte " << c;
  }
}

// Printable ASCII other than the five escaped characters is copied unchanged.
TEST(JsonEscape, PrintableAsciiCopied) {
  for (int c = 0x20; c < 0x80; ++c) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') continue;
    std::string out;
    trvx::json::appendString(out, std::string(1, static_cast<char>(c)));
    EXPECT_EQ(out, "\""s + static_cast<char>(c) + "\"") << "byte " << c;
  }
}

TEST(JsonInt, DecimalForm) {
  const struct {
    int64_t value;
    const char* expected;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {16, "16"},
      {1700000000, "1700000000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    trvx::json::appendInt(out, c.value);
    EXPECT_EQ(out, "x"s + c.expected);
  }
}

}  // namespace
