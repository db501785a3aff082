/*
 * Checks equalsIgnoreCase in two ways: a table of string pairs, each compared in both orders, and
 * a run over the 65536 pairs of single bytes. The table covers differing lengths, embedded NUL
 * bytes and characters that lie 32 apart without being letters. The run compares the answer with a
 * folding rule written out in the test itself.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using trvx::text::equalsIgnoreCase;

// The texts are std::string rather than const char* so that nul_bytes can hold three bytes; a
// plain literal would end at its first NUL.
struct EqualsCase {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
};

void PrintTo(const EqualsCase& c, std::ostream* os) { *os << c.name; }

class EqualsIgnoreCaseTest : public testing::TestWithParam<EqualsCase> {};

// Either order gives the same answer.
TEST_P(EqualsIgnoreCaseTest, FoldsOnlyAsciiLetters) {
  const EqualsCase& c = GetParam();
  EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
  EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EqualsIgnoreCaseTest,
    testing::Values(EqualsCase{"same", "Content-Length", "Content-Length", true},
                    EqualsCase{"case_differs", "content-LENGTH", "Content-Length", true},
                    EqualsCase{"both_empty", "", "", true},
                    EqualsCase{"prefix", "Content-Length", "Content-Lengt", false},
                    EqualsCase{"one_empty", "", "a", false},
                    EqualsCase{"one_letter_differs", "chunked", "chunkes", false},
                    // 0x40 and 0x60, 0x5B and 0x7B: 32 apart, but no letters.
                    EqualsCase{"at_and_backtick", "@", "`", false},
                    EqualsCase{"brackets_and_braces", "[", "{", false},
                    // Bytes beyond ASCII are compared as they are.
                    EqualsCase{"non_ascii_not_folded", "\xc3\x89", "\xc3\xa9", false},
                    EqualsCase{"non_ascii_same", "caf\xc3\xa9", "CAF\xc3\xa9", true},
                    EqualsCase{"nul_bytes", std::string("a\0b", 3), std::string("A\0B", 3), true}),
    [](const auto& info) { return std::string(info.param.name); });

// Folding each byte agrees with the single-byte comparison.
TEST(EqualsIgnoreCase, AgreesWithAsciiLowerForEveryPairOfBytes) {
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::string a(1, static_cast<char>(x));
      const std::string b(1, static_cast<char>(y));
      // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), but also '@' (0x40) to '`' (0x60). The
      // range check keeps the first pair and drops the second.
      const bool letterPair = (x | 0x20) == (y | 0x20) && (x | 0x20) >= 'a' && (x | 0x20) <= 'z';
      ASSERT_EQ(equalsIgnoreCase(a, b), x == y || letterPair) << x << " " << y;
    }
  }
}

}  // namespace
