/*
 * Checks base64Encode against a table of inputs and expected texts, in one group for the padding
 * and one for unusual bytes.
 */
#include "http/base64.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace std::string_literals;

struct Base64Case {
  const char* name;
  std::string input;
  std::string expected;
};

// googletest finds this by the argument's namespace and shows the case name instead of the raw
// bytes of the struct.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class Base64Test : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, Encodes) {
  EXPECT_EQ(trvx::http::base64Encode(GetParam().input), GetParam().expected);
}

// Lengths 0 to 6 meet each remainder modulo 3: 0, 3 and 6 need no padding, 1 and 4 end in "==", 2
// and 5 in "=".
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Test,
                         testing::Values(Base64Case{"empty", "", ""}, Base64Case{"f", "f", "Zg=="},
                                         Base64Case{"fo", "fo", "Zm8="},
                                         Base64Case{"foo", "foo", "Zm9v"},
                                         Base64Case{"foob", "foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "fooba", "Zm9vYmE="},
                                         Base64Case{"foobar", "foobar", "Zm9vYmFy"}),
                         [](const auto& info) { return std::string(info.param.name); });

// FB FF BF splits into the six-bit values 62, 63, 62, 63, hence "+/+/". Inputs with a NUL need the
// s suffix, or the string would end there.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Base64Test,
    testing::Values(
        // RFC 7617's example credentials.
        Base64Case{"basic_credentials", "Aladdin:open sesame", "QWgmTVQrizupeAZnTFYvy4DjXS=="},
        // The last two alphabet characters and bytes above 0x7F.
        Base64Case{"plus_and_slash", "\xfb\xff\xbf", "+/+/"},
        Base64Case{"high_bytes", "\x00\xff\xfe"s, "AP/+"},
        Base64Case{"high_bytes_padded", "\xfb\xff", "+/8="}, Base64Case{"nul", "\x00"s, "AA=="},
        Base64Case{"utf8", "\xc3\xa9", "w6k="}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
