/*
 * Checks appendUtf8 and decodeUtf8 against each other and against fixed bytes. One loop sends each
 * scalar value through the encoder, compares the length with expectedLength and decodes the bytes
 * back. A mistake shared by both directions would cancel out there, so a table of literal byte
 * strings pins down the encoder alone. The last test covers surrogates, which the encoder writes
 * as three bytes and the decoder refuses.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using trvx::text::appendUtf8;
using trvx::text::decodeUtf8;

// The length of the shortest form of cp.
size_t expectedLength(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

// Every scalar value encodes in its shortest form and decodes back to itself.
TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are no scalar values: the encoder writes them but the decoder refuses them, so
    // the round trip would fail here.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    appendUtf8(bytes, cp);
    // ASSERT rather than EXPECT ends the loop at the first bad value instead of reporting up to a
    // million of them.
    ASSERT_EQ(bytes.size(), expectedLength(cp)) << std::hex << "U+" << static_cast<uint32_t>(cp);
    const trvx::text::Decoded d = decodeUtf8(bytes);
    ASSERT_EQ(d.size, bytes.size()) << std::hex << "U+" << static_cast<uint32_t>(cp);
    ASSERT_EQ(static_cast<uint32_t>(d.cp), static_cast<uint32_t>(cp));
  }
}

struct EncodeCase {
  const char* name;
  char32_t cp;
  std::string bytes;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8EncodeTest : public testing::TestWithParam<EncodeCase> {};

// The bytes at the edges of each length, appended after what is there.
TEST_P(Utf8EncodeTest, AppendsTheBytes) {
  // The leading "x" would be lost if appendUtf8 assigned to the string instead of appending.
  std::string out = "x";
  appendUtf8(out, GetParam().cp);
  EXPECT_EQ(out, "x" + GetParam().bytes);
}

// The nul row needs std::string(1, '\0'), as a plain "\0" literal would convert to an empty
// string.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8EncodeTest,
    testing::Values(EncodeCase{"nul", 0x0, std::string(1, '\0')},
                    EncodeCase{"last_one_byte", 0x7F, "\x7f"},
                    EncodeCase{"first_two_bytes", 0x80, "\xc2\x80"},
                    EncodeCase{"e_acute", 0xE9, "\xc3\xa9"},
                    EncodeCase{"last_two_bytes", 0x7FF, "\xdf\xbf"},
                    EncodeCase{"first_three_bytes", 0x800, "\xe0\xa0\x80"},
                    EncodeCase{"replacement_character", 0xFFFD, "\xef\xbf\xbd"},
                    EncodeCase{"last_three_bytes", 0xFFFF, "\xef\xbf\xbf"},
                    EncodeCase{"first_four_bytes", 0x10000, "\xf0\x90\x80\x80"},
                    EncodeCase{"emoji", 0x1F600, "\xf0\x9f\x98\x80"},
                    EncodeCase{"last_scalar_value", 0x10FFFF, "\xf4\x8f\xbf\xbf"},
                    // Written as its value gives, and refused by the strict reader.
                    EncodeCase{"lone_surrogate", 0xD800, "\xed\xa0\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, EncodedSurrogatesAreNoUtf8) {
  for (char32_t cp = 0xD800; cp <= 0xDFFF; ++cp) {
    std::string bytes;
    appendUtf8(bytes, cp);
    ASSERT_EQ(bytes.size(), 3u);
    // A size of 0 is how the decoder reports a refusal.
    EXPECT_EQ(decodeUtf8(bytes).size, 0u) << std::hex << "U+" << static_cast<uint32_t>(cp);
  }
}

}  // namespace
