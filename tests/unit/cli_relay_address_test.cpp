#include "cli/relay_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RelayCase {
  const char* name;
  const char* envAddress;  // nullptr: TRVX_ADDRESS unset
  std::string expected;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

class RelayUrlTest : public testing::TestWithParam<RelayCase> {};

TEST_P(RelayUrlTest, FormsUrlByteForByte) {
  EXPECT_EQ(trvx::cli::relayUrl(GetParam().envAddress), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayUrlTest,
    testing::Values(
        RelayCase{"unset", nullptr, "http://127.0.0.1:8083/message"},
        RelayCase{"empty", "", "http://127.0.0.1:8083/message"},
        RelayCase{"hostname", "relay.example", "http://relay.example:8083/message"},
        RelayCase{"ipv4", "127.77.0.1", "http://127.77.0.1:8083/message"},
        RelayCase{"ipv6_stays_bare", "::1", "http://::1:8083/message"},
        RelayCase{"ipv6_already_bracketed", "[::1]", "http://[::1]:8083/message"},
        RelayCase{"port_kept_before_8083", "relay:9000", "http://relay:9000:8083/message"},
        RelayCase{"path_kept", "relay/base", "http://relay/base:8083/message"},
        RelayCase{"userinfo_kept", "u:p@relay", "http://u:p@relay:8083/message"},
        RelayCase{"space_not_trimmed", " relay ", "http:// relay :8083/message"},
        RelayCase{"percent_not_escaped", "a%zz", "http://a%zz:8083/message"},
        RelayCase{"single_space_is_not_empty", " ", "http:// :8083/message"},
        RelayCase{"control_and_invalid_utf8", "\x01\xff\n", "http://\x01\xff\n:8083/message"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
