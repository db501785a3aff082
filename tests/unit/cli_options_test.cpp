#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "usage_listing.hpp"

namespace {

using trvx::cli::CommandLine;
using trvx::cli::FlagSet;
using trvx::cli::Options;
using trvx::cli::Outcome;
using trvx::cli::parseCommandLine;
using trvx::testusage::kUsageListingEntries;

const std::string kProgram = "trvx-notify";

std::string listing() { return "Usage of " + kProgram + ":\n" + kUsageListingEntries; }

CommandLine parseWords(const std::vector<std::string>& words) {
  std::vector<std::string_view> argv;
  argv.reserve(words.size() + 1);
  argv.emplace_back(kProgram);
  for (const std::string& w : words) argv.emplace_back(w);
  return parseCommandLine(argv);
}

TEST(Usage, ListingIsExact) {
  FlagSet flags;
  Options opts;
  trvx::cli::declareOptions(flags, opts);
  EXPECT_EQ(flags.usage("P"), "Usage of P:\n" + kUsageListingEntries);
}

TEST(Usage, ProgramNameIsKeptAsGiven) {
  const std::vector<std::string_view> argv = {"/usr/lib/nagios/plugins/trvx-notify", "-h"};
  const CommandLine got = parseCommandLine(argv);
  ASSERT_TRUE(std::holds_alternative<Outcome>(got));
  EXPECT_EQ(std::get<Outcome>(got),
            (Outcome{"Usage of /usr/lib/nagios/plugins/trvx-notify:\n" + kUsageListingEntries, 0}));

  const std::vector<std::string_view> odd = {"./a b\xff", "-h"};
  EXPECT_EQ(std::get<Outcome>(parseCommandLine(odd)),
            (Outcome{"Usage of ./a b\xff:\n" + kUsageListingEntries, 0}));
}

TEST(Usage, EntriesSortByNameBytesNotDeclarationOrder) {
  FlagSet flags;
  std::string s1, s2, s3;
  int64_t i1 = 0;
  flags.declareText("b", "second b", &s1);
  flags.declareInt("a-z", "hyphenated", &i1);
  flags.declareText("a", "plain a", &s2);
  flags.declareText("B", "upper B", &s3);
  EXPECT_EQ(flags.usage("x"),
            "Usage of x:\n"
            "  -B string\n    \tupper B\n"
            "  -a string\n    \tplain a\n"
            "  -a-z int\n    \thyphenated\n"
            "  -b string\n    \tsecond b\n");
}

TEST(CommandLineShape, NoProgramNameIsEmptyNameAndNoArguments) {
  const CommandLine got = parseCommandLine({});
  ASSERT_TRUE(std::holds_alternative<Options>(got));
  EXPECT_EQ(std::get<Options>(got), Options{});
}

TEST(CommandLineShape, EmptyProgramNameStillListsUsage) {
  const std::vector<std::string_view> argv = {"", "-nope"};
  EXPECT_EQ(
      std::get<Outcome>(parseCommandLine(argv)),
      (Outcome{"flag provided but not defined: -nope\nUsage of :\n" + kUsageListingEntries, 2}));
}

// ---------------------------------------------------------------------------
// Command lines that parse: the values the run goes on with.

struct AcceptCase {
  const char* name;
  std::vector<std::string> words;  // after the program name
  Options expected;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class AcceptedCommandLine : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptedCommandLine, SetsExactlyTheseValues) {
  const CommandLine got = parseWords(GetParam().words);
  ASSERT_TRUE(std::holds_alternative<Options>(got)) << std::get<Outcome>(got).text;
  EXPECT_EQ(std::get<Options>(got), GetParam().expected);
}

const std::string kWildText = "a\x01\x1b\x7f\xff\xc3\x28 \"\\\t\n\r\xe2\x80\xa8=";

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedCommandLine,
    testing::Values(
        AcceptCase{"no_arguments", {}, Options{}},
        AcceptCase{"user_id_separate", {"-user-id", "5"}, {.userId = 5}},
        AcceptCase{"user_id_attached", {"-user-id=5"}, {.userId = 5}},
        AcceptCase{"user_id_two_dashes_separate", {"--user-id", "5"}, {.userId = 5}},
        AcceptCase{"user_id_two_dashes_attached", {"--user-id=5"}, {.userId = 5}},
        AcceptCase{"all_ten_options",
                   {"-type", "host", "-t=svc", "--notificationtype", "PROBLEM", "--hostuuid=h-1",
                    "-serviceuuid", "s-1", "-state", "2", "-output", "CRIT - load 9",
                    "-ackauthor=admin", "-ackcomment", "on it", "-user-id", "42"},
                   {.msgType = "host",
                    .msgTypeShort = "svc",
                    .notificationType = "PROBLEM",
                    .hostUuid = "h-1",
                    .serviceUuid = "s-1",
                    .state = 2,
                    .output = "CRIT - load 9",
                    .ackAuthor = "admin",
                    .ackComment = "on it",
                    .userId = 42}},
        AcceptCase{"hex_user_id", {"-user-id", "0x1F"}, {.userId = 31}},
        AcceptCase{"octal_prefix_user_id", {"-user-id", "0o17"}, {.userId = 15}},
        AcceptCase{"binary_user_id", {"-user-id", "0b101"}, {.userId = 5}},
        AcceptCase{"leading_zero_user_id", {"-user-id", "010"}, {.userId = 8}},
        AcceptCase{"underscore_user_id", {"-user-id", "1_000"}, {.userId = 1000}},
        AcceptCase{"plus_user_id", {"-user-id", "+7"}, {.userId = 7}},
        AcceptCase{
            "min_user_id_parses", {"-user-id", "-9223372036854775808"}, {.userId = INT64_MIN}},
        AcceptCase{"negative_user_id_is_a_value", {"-user-id", "-5"}, {.userId = -5}},
        AcceptCase{"last_occurrence_wins", {"-user-id", "5", "-user-id", "0"}, {.userId = 0}},
        AcceptCase{"state_negative", {"-state", "-3", "-user-id=1"}, {.state = -3, .userId = 1}},
        AcceptCase{"state_max", {"-state=9223372036854775807"}, {.state = INT64_MAX}},
        AcceptCase{"state_last_wins", {"-state=5", "--state", "7"}, {.state = 7}},
        AcceptCase{"empty_attached_text", {"-output=", "-user-id=1"}, {.userId = 1}},
        AcceptCase{"empty_separate_text", {"-output", "", "-user-id=1"}, {.userId = 1}},
        AcceptCase{
            "text_value_may_start_with_dash", {"-output", "-user-id", "5"}, {.output = "-user-id"}},
        AcceptCase{"text_value_may_be_double_dash",
                   {"-output", "--", "-user-id=3"},
                   {.output = "--", .userId = 3}},
        AcceptCase{"text_value_may_be_lone_dash", {"-ackauthor", "-"}, {.ackAuthor = "-"}},
        AcceptCase{
            "attached_value_keeps_later_equals", {"-ackcomment=a=b=c"}, {.ackComment = "a=b=c"}},
        AcceptCase{"attached_value_may_start_with_equals", {"-output==x"}, {.output = "=x"}},
        AcceptCase{"text_bytes_kept_attached", {"-output=" + kWildText}, {.output = kWildText}},
        AcceptCase{"text_bytes_kept_separate",
                   {"-hostuuid", kWildText, "-user-id", "9"},
                   {.hostUuid = kWildText, .userId = 9}},
        AcceptCase{
            "value_not_trimmed", {"-serviceuuid", "  padded  "}, {.serviceUuid = "  padded  "}},
        AcceptCase{"loose_word_stops", {"host", "-user-id", "5"}, Options{}},
        AcceptCase{"double_dash_stops", {"--", "-user-id", "5"}, Options{}},
        AcceptCase{"lone_dash_stops", {"-", "-user-id", "5"}, Options{}},
        AcceptCase{"empty_argument_stops", {"", "-user-id", "5"}, Options{}},
        AcceptCase{
            "words_after_stop_ignored", {"-user-id", "5", "extra", "-type", "host"}, {.userId = 5}},
        AcceptCase{
            "nothing_read_after_double_dash", {"-user-id=5", "--", "-h", "-bogus"}, {.userId = 5}},
        AcceptCase{
            "bad_words_after_loose_word_ignored", {"x", "---", "-state=bad", "-nope"}, Options{}},
        AcceptCase{"type_emptied_by_last",
                   {"-type", "host", "-type", "", "-t", "service"},
                   {.msgTypeShort = "service"}},
        AcceptCase{"t_is_its_own_option", {"-t", "service"}, {.msgTypeShort = "service"}},
        AcceptCase{"t_two_dashes", {"--t=x"}, {.msgTypeShort = "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FinalType, TypeWinsWhenNonEmptyElseT) {
  const auto finalTypeOf = [](std::vector<std::string> words) {
    const CommandLine got = parseWords(words);
    return std::get<Options>(got).finalType();
  };
  EXPECT_EQ(finalTypeOf({"-type", "host", "-t", "service"}), "host");
  EXPECT_EQ(finalTypeOf({"-t", "service", "-type", "host"}), "host");
  EXPECT_EQ(finalTypeOf({"-t", "service"}), "service");
  EXPECT_EQ(finalTypeOf({"-type", "host", "-type", "", "-t", "service"}), "service");
  EXPECT_EQ(finalTypeOf({"-type", "host"}), "host");
  EXPECT_EQ(finalTypeOf({}), "");
}

// ---------------------------------------------------------------------------
// Command lines that end the run: the exact bytes for standard error and the
// status.

struct EndCase {
  const char* name;
  std::vector<std::string> words;
  std::string diagnostic;  // empty: help, the listing alone with status 0
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndingCommandLine : public testing::TestWithParam<EndCase> {};

TEST_P(EndingCommandLine, WritesExactlyAndExits) {
  const EndCase& c = GetParam();
  const CommandLine got = parseWords(c.words);
  ASSERT_TRUE(std::holds_alternative<Outcome>(got));
  const Outcome expected =
      c.diagnostic.empty() ? Outcome{listing(), 0} : Outcome{c.diagnostic + "\n" + listing(), 2};
  EXPECT_EQ(std::get<Outcome>(got), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Help, EndingCommandLine,
    testing::Values(EndCase{"h", {"-h"}, ""}, EndCase{"help", {"-help"}, ""},
                    EndCase{"two_dashes_h", {"--h"}, ""},
                    EndCase{"two_dashes_help", {"--help"}, ""},
                    EndCase{"help_with_value", {"-help=1"}, ""},
                    EndCase{"two_dashes_help_with_value", {"--help=x=y"}, ""},
                    EndCase{"h_with_empty_value", {"-h="}, ""},
                    EndCase{"help_after_good_option", {"-user-id", "5", "-help"}, ""},
                    EndCase{"help_before_bad_value", {"-h", "-state=x"}, ""},
                    EndCase{"help_does_not_take_next_word", {"-h", "-nope"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Malformed, EndingCommandLine,
    testing::Values(
        EndCase{"three_dashes", {"---user-id=5"}, "bad flag syntax: ---user-id=5"},
        EndCase{"equals_after_one_dash", {"-=5"}, "bad flag syntax: -=5"},
        EndCase{"equals_after_two_dashes", {"--=5"}, "bad flag syntax: --=5"},
        EndCase{"dash_equals", {"-="}, "bad flag syntax: -="},
        EndCase{"three_dashes_alone", {"---"}, "bad flag syntax: ---"},
        EndCase{"bad_syntax_after_good_option", {"--user-id=5", "---x"}, "bad flag syntax: ---x"},
        EndCase{"upper_h", {"-H"}, "flag provided but not defined: -H"},
        EndCase{"capitalised_help", {"-Help"}, "flag provided but not defined: -Help"},
        EndCase{"case_matters", {"-User-id", "5"}, "flag provided but not defined: -User-id"},
        EndCase{"name_shown_after_one_dash", {"--nope=1"}, "flag provided but not defined: -nope"},
        EndCase{
            "underscore_is_not_hyphen", {"-user_id=5"}, "flag provided but not defined: -user_id"},
        EndCase{"prefix_of_a_name", {"-typ", "host"}, "flag provided but not defined: -typ"},
        EndCase{"name_bytes_raw", {"-\xff\x01"}, "flag provided but not defined: -\xff\x01"},
        EndCase{"undefined_after_good_option",
                {"-user-id", "5", "-nope"},
                "flag provided but not defined: -nope"},
        EndCase{"undefined_before_help", {"-nope", "-h"}, "flag provided but not defined: -nope"},
        EndCase{"user_id_last", {"-user-id"}, "flag needs an argument: -user-id"},
        EndCase{"two_dashes_last", {"--state"}, "flag needs an argument: -state"},
        EndCase{"text_option_last", {"-user-id", "5", "-t"}, "flag needs an argument: -t"},
        EndCase{
            "empty_attached_int", {"-state="}, R"(invalid value "" for flag -state: parse error)"},
        EndCase{"bare_hex_prefix",
                {"-user-id=0x"},
                R"(invalid value "0x" for flag -user-id: parse error)"},
        EndCase{"value_with_equals",
                {"-user-id=5=6"},
                R"(invalid value "5=6" for flag -user-id: parse error)"},
        EndCase{"eight_in_octal",
                {"-user-id", "08"},
                R"(invalid value "08" for flag -user-id: parse error)"},
        EndCase{"double_underscore",
                {"-user-id", "1__0"},
                R"(invalid value "1__0" for flag -user-id: parse error)"},
        EndCase{"leading_underscore",
                {"-user-id", "_1"},
                R"(invalid value "_1" for flag -user-id: parse error)"},
        EndCase{"trailing_underscore",
                {"-user-id", "1_"},
                R"(invalid value "1_" for flag -user-id: parse error)"},
        EndCase{"hex_prefix_underscore",
                {"-user-id", "0x_"},
                R"(invalid value "0x_" for flag -user-id: parse error)"},
        EndCase{"two_pow_63",
                {"-user-id", "9223372036854775808"},
                R"(invalid value "9223372036854775808" for flag -user-id: value out of range)"},
        EndCase{"state_below_min",
                {"--state=-9223372036854775809"},
                R"(invalid value "-9223372036854775809" for flag -state: value out of range)"},
        EndCase{"space_not_trimmed",
                {"-state", " 1"},
                R"(invalid value " 1" for flag -state: parse error)"},
        EndCase{"separate_value_starting_with_dash",
                {"-state", "-x"},
                R"(invalid value "-x" for flag -state: parse error)"},
        EndCase{"separate_double_dash_value",
                {"-state", "--"},
                R"(invalid value "--" for flag -state: parse error)"},
        EndCase{"separate_empty_value",
                {"-user-id", ""},
                R"(invalid value "" for flag -user-id: parse error)"},
        EndCase{"quoted_controls_and_invalid_utf8",
                {"-user-id=\xff\x01\n\t\x7f"},
                R"(invalid value "\xff\x01\n\t\x7f" for flag -user-id: parse error)"},
        EndCase{"quoted_quote_and_backslash",
                {"-state", "\"1\\"},
                R"(invalid value "\"1\\" for flag -state: parse error)"},
        EndCase{"quoted_printable_unicode_kept",
                {"-state", "\xc3\xa9"},
                "invalid value \"\xc3\xa9\" for flag -state: parse error"},
        EndCase{"bad_earlier_value_ends_run",
                {"-user-id", "bad", "-user-id", "5"},
                R"(invalid value "bad" for flag -user-id: parse error)"},
        EndCase{"first_fault_decides",
                {"-state=x", "-h"},
                R"(invalid value "x" for flag -state: parse error)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
