// The built binary's command-line behaviour, byte for byte: what it writes to
// standard error, that standard output stays empty, and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "usage_listing.hpp"

namespace {

using trvx::e2e::ProcessResult;
using trvx::testusage::kUsageListingEntries;

const std::string kName = "trvx-notify";
const std::string kUsage = "Usage of " + kName + ":\n" + kUsageListingEntries;
const std::string kUserIdRefusal = "user-id is required and must be > 0\n";

struct CliCase {
  const char* name;
  std::vector<std::string> argv;  // argv[0] included
  std::string expectedErr;
  int expectedStatus;
  std::vector<std::string> env = {};
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

std::string malformed(const std::string& diagnostic) { return diagnostic + "\n" + kUsage; }

class CliProcess : public testing::TestWithParam<CliCase> {};

TEST_P(CliProcess, WritesExactlyAndExits) {
  const CliCase& c = GetParam();
  const trvx::Result<ProcessResult> run = trvx::e2e::runNotify(c.argv, c.env);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_TRUE(run->exited) << "signal " << run->termSignal;
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, c.expectedErr);
  EXPECT_EQ(run->exitStatus, c.expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliProcess,
    testing::Values(
        CliCase{"help_keeps_path_as_name",
                {"/usr/lib/nagios/plugins/trvx-notify", "-h"},
                "Usage of /usr/lib/nagios/plugins/trvx-notify:\n" + kUsageListingEntries,
                0},
        CliCase{"help_two_dashes_with_value", {kName, "--help=1"}, kUsage, 0},
        CliCase{"help_ignores_relay_host", {kName, "-help"}, kUsage, 0, {"TRVX_ADDRESS=::1 x"}},
        CliCase{
            "upper_h_undefined", {kName, "-H"}, malformed("flag provided but not defined: -H"), 2},
        CliCase{
            "three_dashes", {kName, "---user-id=5"}, malformed("bad flag syntax: ---user-id=5"), 2},
        CliCase{"equals_after_dash", {kName, "-=5"}, malformed("bad flag syntax: -=5"), 2},
        CliCase{
            "user_id_last", {kName, "-user-id"}, malformed("flag needs an argument: -user-id"), 2},
        CliCase{"empty_state",
                {kName, "-state="},
                malformed(R"(invalid value "" for flag -state: parse error)"),
                2},
        CliCase{"bare_hex_prefix",
                {kName, "-user-id=0x"},
                malformed(R"(invalid value "0x" for flag -user-id: parse error)"),
                2},
        CliCase{"rejected_bytes_are_quoted",
                {kName, "-user-id", "1\xff\x01\x1b\t\"\xe2\x82"},
                malformed(
                    R"(invalid value "1\xff\x01\x1b\t\"\xe2\x82" for flag -user-id: parse error)"),
                2},
        CliCase{
            "out_of_range",
            {kName, "--state", "9223372036854775808"},
            malformed(R"(invalid value "9223372036854775808" for flag -state: value out of range)"),
            2},
        CliCase{"empty_program_name",
                {"", "-nope"},
                "flag provided but not defined: -nope\nUsage of :\n" + kUsageListingEntries,
                2},
        CliCase{"no_arguments", {kName}, kUserIdRefusal, 1},
        // Linux may hand the program an empty argv[0] instead; the ending is the same.
        CliCase{"no_program_name", {}, kUserIdRefusal, 1},
        CliCase{"loose_word_before_options", {kName, "host", "-user-id", "5"}, kUserIdRefusal, 1},
        CliCase{"double_dash_before_options", {kName, "--", "-user-id", "5"}, kUserIdRefusal, 1},
        CliCase{"negative_user_id_is_a_value", {kName, "-user-id", "-5"}, kUserIdRefusal, 1},
        CliCase{"min_user_id", {kName, "-user-id=-9223372036854775808"}, kUserIdRefusal, 1},
        CliCase{"last_user_id_wins", {kName, "-user-id", "5", "-user-id", "0"}, kUserIdRefusal, 1},
        CliCase{
            "text_value_swallows_option", {kName, "-output", "-user-id", "5"}, kUserIdRefusal, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
