#include "http/response_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using trvx::http::kMaxHeaderBytes;
using trvx::http::Response;
using trvx::http::ResponseHeadParser;
using State = ResponseHeadParser::State;
using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

// What feeding a whole input leads to, rendered so that two runs compare as
// one string and a mismatch prints readably.
std::string render(const Response& r, std::string_view body) {
  std::string s = "done " + r.version + " [" + r.statusText + "] " + std::to_string(r.statusCode);
  for (const auto& [n, v] : r.fields) s += " {" + n + "=" + v + "}";
  s += " body=[" + std::string(body) + "]";
  return s;
}

// Feeds input in pieces that end at the given cut offsets (ascending) and
// returns the outcome; the body is whatever follows the head in input.
std::string parseInPieces(std::string_view input, const std::vector<std::size_t>& cuts) {
  ResponseHeadParser parser;
  std::size_t start = 0;
  auto feedUpTo = [&](std::size_t end) -> std::optional<std::string> {
    const auto step = parser.feed(input.substr(start, end - start));
    if (step.state == State::kError) {
      EXPECT_EQ(parser.state(), State::kError);
      return "error " + parser.error().message;
    }
    if (step.state == State::kDone) {
      EXPECT_LE(step.consumed, end - start);
      // Once done, the parser takes nothing more.
      const auto again = parser.feed("more");
      EXPECT_EQ(again.state, State::kDone);
      EXPECT_EQ(again.consumed, 0u);
      return render(parser.response(), input.substr(start + step.consumed));
    }
    EXPECT_EQ(step.consumed, end - start);
    start = end;
    return std::nullopt;
  };
  for (std::size_t cut : cuts) {
    if (auto r = feedUpTo(cut)) return *r;
  }
  if (auto r = feedUpTo(input.size())) return *r;
  return "need more";
}

std::vector<std::size_t> randomCuts(std::size_t size, std::mt19937& rng, std::size_t maxPiece) {
  std::vector<std::size_t> cuts;
  std::uniform_int_distribution<std::size_t> piece(1, maxPiece);
  for (std::size_t at = piece(rng); at < size; at += piece(rng)) cuts.push_back(at);
  return cuts;
}

// The outcome must not depend on how the bytes were split up.
void expectSameForEverySplit(const std::string& input, const std::string& expected) {
  ASSERT_EQ(parseInPieces(input, {}), expected) << "whole input";
  for (std::size_t i = 0; i <= input.size(); ++i) {
    ASSERT_EQ(parseInPieces(input, {i}), expected) << "split at " << i;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
  ASSERT_EQ(parseInPieces(input, everyByte), expected) << "one byte at a time";
  std::mt19937 rng(20240517);
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(parseInPieces(input, randomCuts(input.size(), rng, 9)), expected)
        << "random pieces, round " << round;
  }
}

struct HeadCase {
  const char* name;
  std::string input;
  std::string error;  // the exact cause; empty when the head is read
  std::string statusText = {};
  int statusCode = 0;
  Fields fields = {};
  std::string body = {};  // the input bytes after the head
  std::string version = "HTTP/1.1";
  bool incomplete = false;  // the input ends inside the head
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadParserTest : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadParserTest, SameResultHoweverSplit) {
  const HeadCase& c = GetParam();
  std::string expected;
  if (c.incomplete) {
    expected = "need more";
  } else if (!c.error.empty()) {
    expected = "error " + c.error;
  } else {
    Response r;
    r.version = c.version;
    r.statusText = c.statusText;
    r.statusCode = c.statusCode;
    r.fields = c.fields;
    expected = render(r, c.body);
  }
  expectSameForEverySplit(c.input, expected);
}

INSTANTIATE_TEST_SUITE_P(
    StatusLine, HeadParserTest,
    testing::Values(HeadCase{.name = "ok_with_reason",
                             .input = "HTTP/1.1 200 OK\r\n\r\n",
                             .error = "",
                             .statusText = "200 OK",
                             .statusCode = 200},
                    HeadCase{.name = "no_reason_phrase",
                             .input = "HTTP/1.1 200\r\n\r\n",
                             .error = "",
                             .statusText = "200",
                             .statusCode = 200},
                    HeadCase{.name = "extra_spaces_before_code",
                             .input = "HTTP/1.1    200 OK\r\n\r\n",
                             .error = "",
                             .statusText = "200 OK",
                             .statusCode = 200},
                    HeadCase{.name = "reason_kept_byte_for_byte",
                             .input = "HTTP/1.1 201  Cr\xc3\xa9\xc3\xa9 \t  \r\n\r\n",
                             .error = "",
                             .statusText = "201  Cr\xc3\xa9\xc3\xa9 \t  ",
                             .statusCode = 201},
                    HeadCase{.name = "http10_not_found",
                             .input = "HTTP/1.0 404 Not Found\r\n\r\n",
                             .error = "",
                             .statusText = "404 Not Found",
                             .statusCode = 404,
                             .fields = {},
                             .body = "",
                             .version = "HTTP/1.0"},
                    HeadCase{.name = "other_digit_versions",
                             .input = "HTTP/2.0 500 x\r\n\r\n",
                             .error = "",
                             .statusText = "500 x",
                             .statusCode = 500,
                             .fields = {},
                             .body = "",
                             .version = "HTTP/2.0"},
                    HeadCase{.name = "code_zero",
                             .input = "HTTP/1.1 000\r\n\r\n",
                             .error = "",
                             .statusText = "000"},
                    HeadCase{.name = "bare_lf_line_ends",
                             .input = "HTTP/1.1 200 OK\nA: 1\n\nbody",
                             .error = "",
                             .statusText = "200 OK",
                             .statusCode = 200,
                             .fields = {{"A", "1"}},
                             .body = "body"},
                    HeadCase{.name = "no_space",
                             .input = "HTTP/1.1\r\n\r\n",
                             .error = R"(malformed HTTP response "HTTP/1.1")"},
                    HeadCase{.name = "tab_is_no_space",
                             .input = "HTTP/1.1\t200\r\n\r\n",
                             .error = R"(malformed HTTP response "HTTP/1.1\t200")"},
                    HeadCase{.name = "tab_then_reason_splits_at_the_space",
                             .input = "HTTP/1.1\t200 OK\r\n\r\n",
                             .error = R"(malformed HTTP status code "OK")"},
                    HeadCase{.name = "empty_status_line",
                             .input = "\r\nHTTP/1.1 200 OK\r\n\r\n",
                             .error = R"(malformed HTTP response "")"},
                    HeadCase{.name = "garbage_line",
                             .input = "hello\n",
                             .error = R"(malformed HTTP response "hello")"},
                    HeadCase{.name = "bare_cr_in_status_line",
                             .input = "HTTP/1.1 200 O\rK\r\n\r\n",
                             .error = R"(malformed HTTP response "HTTP/1.1 200 O\rK")"},
                    HeadCase{.name = "nul_in_reason_phrase_kept",
                             .input = "HTTP/1.1 200 O\0K\r\n\r\n"s,
                             .error = "",
                             .statusText = "200 O\0K"s,
                             .statusCode = 200},
                    HeadCase{.name = "nul_in_version",
                             .input = "HTTP/1.\0 200 OK\r\n\r\n"s,
                             .error = R"(malformed HTTP version "HTTP/1.\x00")"},
                    HeadCase{.name = "nul_and_no_space",
                             .input = "HTTP/1.1\0\r\n\r\n"s,
                             .error = R"(malformed HTTP response "HTTP/1.1\x00")"},
                    HeadCase{.name = "code_two_digits",
                             .input = "HTTP/1.1 20 OK\r\n\r\n",
                             .error = R"(malformed HTTP status code "20")"},
                    HeadCase{.name = "code_four_digits",
                             .input = "HTTP/1.1 2000 OK\r\n\r\n",
                             .error = R"(malformed HTTP status code "2000")"},
                    HeadCase{.name = "code_letters",
                             .input = "HTTP/1.1 abc\r\n\r\n",
                             .error = R"(malformed HTTP status code "abc")"},
                    HeadCase{.name = "code_negative",
                             .input = "HTTP/1.1 -20 x\r\n\r\n",
                             .error = R"(malformed HTTP status code "-20")"},
                    HeadCase{.name = "code_plus_sign",
                             .input = "HTTP/1.1 +20 x\r\n\r\n",
                             .error = R"(malformed HTTP status code "+20")"},
                    HeadCase{.name = "code_empty",
                             .input = "HTTP/1.1 \r\n\r\n",
                             .error = R"(malformed HTTP status code "")"},
                    HeadCase{.name = "code_checked_before_version",
                             .input = "HTTP/11 abc\r\n\r\n",
                             .error = R"(malformed HTTP status code "abc")"},
                    HeadCase{.name = "version_two_digit_major",
                             .input = "HTTP/11 200 OK\r\n\r\n",
                             .error = R"(malformed HTTP version "HTTP/11")"},
                    HeadCase{.name = "version_lower_case",
                             .input = "http/1.1 200 OK\r\n\r\n",
                             .error = R"(malformed HTTP version "http/1.1")"},
                    HeadCase{.name = "version_two_digit_minor",
                             .input = "HTTP/1.10 200 OK\r\n\r\n",
                             .error = R"(malformed HTTP version "HTTP/1.10")"},
                    HeadCase{.name = "version_quoted_with_escapes",
                             .input = "\x1bHTTP/1.1 200 OK\r\n\r\n",
                             .error = R"(malformed HTTP version "\x1bHTTP/1.1")"},
                    HeadCase{.name = "incomplete_status_line",
                             .input = "HTTP/1.1 200 O",
                             .error = "",
                             .incomplete = true},
                    HeadCase{.name = "incomplete_before_empty_line",
                             .input = "HTTP/1.1 200 OK\r\nA: 1\r\n\r",
                             .error = "",
                             .incomplete = true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Interim, HeadParserTest,
    testing::Values(
        HeadCase{.name = "continue_then_ok",
                 .input = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r\n\r\nbody",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {{"A", "b"}},
                 .body = "body"},
        HeadCase{.name = "early_hints_fields_dropped",
                 .input = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                          "HTTP/1.1 404 Not Found\r\nServer: relay\r\n\r\n",
                 .error = "",
                 .statusText = "404 Not Found",
                 .statusCode = 404,
                 .fields = {{"Server", "relay"}}},
        HeadCase{.name = "several_interims",
                 .input = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                          "HTTP/1.1 199 x\r\nX: y\r\n\r\nHTTP/1.0 200 OK\r\n\r\nrest",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {},
                 .body = "rest",
                 .version = "HTTP/1.0"},
        HeadCase{.name = "switching_protocols_is_final",
                 .input = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"
                          "HTTP/1.1 200 OK\r\n\r\n",
                 .error = "",
                 .statusText = "101 Switching Protocols",
                 .statusCode = 101,
                 .fields = {{"Upgrade", "x"}},
                 .body = "HTTP/1.1 200 OK\r\n\r\n"},
        HeadCase{.name = "code_200_is_final",
                 .input = "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {},
                 .body = "HTTP/1.1 200 OK\r\n\r\n"},
        HeadCase{.name = "malformed_after_interim",
                 .input = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2000 OK\r\n\r\n",
                 .error = R"(malformed HTTP status code "2000")"},
        HeadCase{.name = "interim_only",
                 .input = "HTTP/1.1 100 Continue\r\n\r\n",
                 .error = "",
                 .incomplete = true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Fields, HeadParserTest,
    testing::Values(HeadCase{.name = "names_as_sent_values_trimmed",
                             .input = "HTTP/1.1 200 OK\r\ncontent-TYPE:text/plain\r\nX-Empty:\r\n"
                                      "X-Blanks: \t a  b \t\r\nx-dup: 1\r\nX-Dup: 2\r\n\r\n{}",
                             .error = "",
                             .statusText = "200 OK",
                             .statusCode = 200,
                             .fields = {{"content-TYPE", "text/plain"},
                                        {"X-Empty", ""},
                                        {"X-Blanks", "a  b"},
                                        {"x-dup", "1"},
                                        {"X-Dup", "2"}},
                             .body = "{}"},
                    HeadCase{.name = "tab_and_high_bytes_in_value",
                             .input = "HTTP/1.1 200 OK\r\nX: a\tb \xff\xc3\xa9\r\nY: a:b::\r\n\r\n",
                             .error = "",
                             .statusText = "200 OK",
                             .statusCode = 200,
                             .fields = {{"X", "a\tb \xff\xc3\xa9"}, {"Y", "a:b::"}}},
                    HeadCase{.name = "token_punctuation_in_name",
                             .input = "HTTP/1.1 200 OK\r\n!#$%&'*+-.^_`|~09az: v\r\n\r\n",
                             .error = "",
                             .statusText = "200 OK",
                             .statusCode = 200,
                             .fields = {{"!#$%&'*+-.^_`|~09az", "v"}}},
                    HeadCase{.name = "mixed_line_ends",
                             .input = "HTTP/1.1 200 OK\nA: 1\r\nB: 2\n\r\nxyz",
                             .error = "",
                             .statusText = "200 OK",
                             .statusCode = 200,
                             .fields = {{"A", "1"}, {"B", "2"}},
                             .body = "xyz"},
                    HeadCase{.name = "no_colon",
                             .input = "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n",
                             .error = R"(malformed MIME header line: "NoColon")"},
                    HeadCase{.name = "empty_name",
                             .input = "HTTP/1.1 200 OK\r\n: v\r\n\r\n",
                             .error = R"(malformed MIME header line: ": v")"},
                    HeadCase{.name = "space_in_name",
                             .input = "HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n",
                             .error = R"(malformed MIME header line: "Bad Name: v")"},
                    HeadCase{.name = "space_before_colon",
                             .input = "HTTP/1.1 200 OK\r\nName : v\r\n\r\n",
                             .error = R"(malformed MIME header line: "Name : v")"},
                    HeadCase{.name = "control_in_name",
                             .input = "HTTP/1.1 200 OK\r\nNa\x01me: v\r\n\r\n",
                             .error = R"(malformed MIME header line: "Na\x01me: v")"},
                    HeadCase{.name = "nul_in_value",
                             .input = "HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n"s,
                             .error = R"(malformed MIME header line: "A: b\x00c")"},
                    HeadCase{.name = "bare_cr_in_value",
                             .input = "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n",
                             .error = R"(malformed MIME header line: "A: b\rc")"},
                    HeadCase{.name = "cr_cr_lf_leaves_a_bare_cr",
                             .input = "HTTP/1.1 200 OK\r\nA: b\r\r\n\r\n",
                             .error = R"(malformed MIME header line: "A: b\r")"},
                    HeadCase{.name = "del_in_value",
                             .input = "HTTP/1.1 200 OK\r\nA: b\x7f\r\n\r\n",
                             .error = R"(malformed MIME header line: "A: b\x7f")"},
                    HeadCase{.name = "lone_cr_is_no_empty_line",
                             .input = "HTTP/1.1 200 OK\r\n\r\r\n",
                             .error = R"(malformed MIME header line: "\r")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Obsolete line folding: a line that starts with a space or a tab continues
// the field before it, and the fold with the blanks around it reads as one
// space, so that the value is interpreted unfolded.
INSTANTIATE_TEST_SUITE_P(
    Folding, HeadParserTest,
    testing::Values(
        HeadCase{.name = "space_fold",
                 .input = "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {{"A", "b c"}}},
        HeadCase{.name = "tab_fold_holding_a_colon",
                 .input = "HTTP/1.1 200 OK\r\nA: b\r\n\tc: d\r\nE: f\r\n\r\n",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {{"A", "b c: d"}, {"E", "f"}}},
        HeadCase{.name = "blanks_around_the_fold_become_one_space",
                 .input = "HTTP/1.1 200 OK\r\nA: b \t\r\n \t c  d \t\r\nB: 2\r\n\r\n",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {{"A", "b c  d"}, {"B", "2"}}},
        HeadCase{.name = "folded_content_length",
                 .input = "HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\r\nhello",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {{"Content-Length", "5"}},
                 .body = "hello"},
        HeadCase{.name = "several_folds_bare_lf",
                 .input = "HTTP/1.1 302 Found\nLocation:\n /a\n\t/b\n  c\n\nrest",
                 .error = "",
                 .statusText = "302 Found",
                 .statusCode = 302,
                 .fields = {{"Location", "/a /b c"}},
                 .body = "rest"},
        HeadCase{.name = "lines_of_blanks_add_nothing",
                 .input = "HTTP/1.1 200 OK\r\nA: b\r\n   \r\n\t\r\nB: c\r\n \r\n\r\nx",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {{"A", "b"}, {"B", "c"}},
                 .body = "x"},
        HeadCase{.name = "fold_in_interim_reply_dropped_with_it",
                 .input = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n ; rel=preload\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n",
                 .error = "",
                 .statusText = "200 OK",
                 .statusCode = 200,
                 .fields = {{"A", "1"}}},
        HeadCase{.name = "fold_right_after_the_status_line",
                 .input = "HTTP/1.1 200 OK\r\n\tfolded\r\nA: b\r\n\r\n",
                 .error = R"(malformed MIME header initial line: "\tfolded")"},
        HeadCase{.name = "blank_line_right_after_the_status_line",
                 .input = "HTTP/1.1 200 OK\r\n  \r\n\r\n",
                 .error = R"(malformed MIME header initial line: "  ")"},
        HeadCase{.name = "fold_after_an_interim_reply_continues_nothing",
                 .input = "HTTP/1.1 100 Continue\r\nA: 1\r\n\r\nHTTP/1.1 200 OK\r\n b\r\n\r\n",
                 .error = R"(malformed MIME header initial line: " b")"},
        HeadCase{.name = "nul_in_fold",
                 .input = "HTTP/1.1 200 OK\r\nA: b\r\n c\0d\r\n\r\n"s,
                 .error = R"(malformed MIME header line: " c\x00d")"},
        HeadCase{.name = "bare_cr_in_fold",
                 .input = "HTTP/1.1 200 OK\r\nA: b\r\n c\r\r\n\r\n",
                 .error = R"(malformed MIME header line: " c\r")"}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a head of exactly headBytes bytes (status lines, fields and line ends
// of interimCount "100 Continue" replies and of the final reply), then "BODY".
std::string headOfSize(std::size_t headBytes, std::size_t interimCount) {
  std::string s;
  s.reserve(headBytes + 4);
  for (std::size_t i = 0; i < interimCount; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
  s += "HTTP/1.1 200 OK\r\nX-Pad: ";
  const std::size_t tail = std::string_view("\r\n\r\n").size();
  s.append(headBytes - s.size() - tail, 'p');
  s += "\r\n\r\n";
  EXPECT_EQ(s.size(), headBytes);
  return s + "BODY";
}

struct LimitCase {
  const char* name;
  std::size_t headBytes;
  std::size_t interimCount;
  bool fits;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class HeaderLimitTest : public testing::TestWithParam<LimitCase> {};

const std::string kLimitCause = "error reply headers exceeded 10485760 bytes; exchange aborted";

TEST_P(HeaderLimitTest, CountsEveryHeadByte) {
  const LimitCase& c = GetParam();
  const std::string input = headOfSize(c.headBytes, c.interimCount);
  const std::string expected =
      c.fits
          ? "done HTTP/1.1 [200 OK] 200 {X-Pad=" +
                std::string(c.headBytes - c.interimCount * 25 - 17 - 7 - 4, 'p') + "} body=[BODY]"
          : kLimitCause;
  EXPECT_EQ(parseInPieces(input, {}), expected);
  std::vector<std::size_t> everyByte(input.size() - 1);
  for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = i + 1;
  EXPECT_EQ(parseInPieces(input, everyByte), expected) << "one byte at a time";
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(parseInPieces(input, randomCuts(input.size(), rng, 100000)), expected)
        << "random pieces, round " << round;
  }
  for (std::size_t cut : {kMaxHeaderBytes - 1, kMaxHeaderBytes, kMaxHeaderBytes + 1}) {
    EXPECT_EQ(parseInPieces(input, {cut}), expected) << "split at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limit, HeaderLimitTest,
    testing::Values(LimitCase{"exactly_at_limit", kMaxHeaderBytes, 0, true},
                    LimitCase{"one_over_limit", kMaxHeaderBytes + 1, 0, false},
                    LimitCase{"at_limit_across_interims", kMaxHeaderBytes, 100000, true},
                    LimitCase{"one_over_across_interims", kMaxHeaderBytes + 1, 100000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderLimit, EndlessLineFailsAsSoonAsItCrossesTheLimit) {
  ResponseHeadParser parser;
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  ASSERT_EQ(parser.feed(start).state, State::kNeedMore);
  const std::string filler(1 << 20, 'a');
  std::size_t fed = start.size();
  while (fed + filler.size() <= kMaxHeaderBytes) {
    ASSERT_EQ(parser.feed(filler).state, State::kNeedMore);
    fed += filler.size();
  }
  ASSERT_EQ(parser.feed(std::string(kMaxHeaderBytes - fed, 'a')).state, State::kNeedMore);
  const auto step = parser.feed("a");
  EXPECT_EQ(step.state, State::kError);
  EXPECT_EQ(parser.error().message, "reply headers exceeded 10485760 bytes; exchange aborted");
  // An error is final.
  EXPECT_EQ(parser.feed("\r\n\r\n").state, State::kError);
}

TEST(HeaderLimit, EndlessInterimRepliesFail) {
  ResponseHeadParser parser;
  const std::string interim = "HTTP/1.1 102 Processing\r\n\r\n";
  std::size_t fed = 0;
  State state = State::kNeedMore;
  while (state == State::kNeedMore && fed <= kMaxHeaderBytes) {
    state = parser.feed(interim).state;
    fed += interim.size();
  }
  EXPECT_EQ(state, State::kError);
  EXPECT_GT(fed, kMaxHeaderBytes);
  EXPECT_EQ(parser.error().message, "reply headers exceeded 10485760 bytes; exchange aborted");
}

TEST(HeadParser, ManySmallFieldsWithinLimit) {
  std::string input = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 200000; ++i) input += "F" + std::to_string(i) + ": v\r\n";
  input += "\r\n";
  ResponseHeadParser parser;
  const auto step = parser.feed(input);
  ASSERT_EQ(step.state, State::kDone);
  EXPECT_EQ(step.consumed, input.size());
  const Response r = parser.takeResponse();
  ASSERT_EQ(r.fields.size(), 200000u);
  EXPECT_EQ(r.fields.back().first, "F199999");
}

TEST(ResponseFields, LookupIgnoresCaseAndKeepsOrder) {
  Response r;
  r.fields = {{"Content-Type", "text/plain"},
              {"content-length", "5"},
              {"X-Multi", "1"},
              {"x-multi", "2"},
              {"X-MULTI", ""}};
  EXPECT_EQ(r.field("content-type"), std::optional<std::string_view>("text/plain"));
  EXPECT_EQ(r.field("CONTENT-LENGTH"), std::optional<std::string_view>("5"));
  EXPECT_EQ(r.field("x-multi"), std::optional<std::string_view>("1"));
  EXPECT_EQ(r.field("Content-Typ"), std::nullopt);
  EXPECT_EQ(r.field("Location"), std::nullopt);
  EXPECT_EQ(r.fieldValues("X-Multi"), (std::vector<std::string_view>{"1", "2", ""}));
  EXPECT_TRUE(r.fieldValues("Location").empty());
  EXPECT_EQ(r.removeFields("x-MULTI"), 3u);
  EXPECT_EQ(r.fields, (Fields{{"Content-Type", "text/plain"}, {"content-length", "5"}}));
  EXPECT_EQ(r.removeFields("x-multi"), 0u);
}

TEST(SplitFieldLine, NameAndTrimmedValue) {
  const auto ok = trvx::http::splitFieldLine("Name:  a b\t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "Name");
  EXPECT_EQ(ok->second, "a b");
  EXPECT_FALSE(trvx::http::splitFieldLine("Name"));
  EXPECT_FALSE(trvx::http::splitFieldLine("Na\"me: v"));
  EXPECT_FALSE(trvx::http::splitFieldLine("Name: a\nb"));
  EXPECT_FALSE(trvx::http::splitFieldLine(""));
}

// Whether a reply leaves its connection open for the next request.
struct KeepCase {
  const char* name;
  std::string version;
  Fields fields;
  bool keeps;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class KeepsConnectionTest : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepsConnectionTest, ReadsTheConnectionOptions) {
  Response r;
  r.version = GetParam().version;
  r.fields = GetParam().fields;
  EXPECT_EQ(r.keepsConnection(), GetParam().keeps);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeepsConnectionTest,
    testing::Values(
        KeepCase{"http11_no_field", "HTTP/1.1", {}, true},
        KeepCase{"http11_close", "HTTP/1.1", {{"Connection", "close"}}, false},
        KeepCase{"close_any_case", "HTTP/1.1", {{"connection", "CLOSE"}}, false},
        KeepCase{"close_among_options", "HTTP/1.1", {{"Connection", "upgrade,  Close ,te"}}, false},
        KeepCase{"close_in_a_later_field",
                 "HTTP/1.1",
                 {{"Connection", "keep-alive"}, {"Connection", "close"}},
                 false},
        KeepCase{"close_as_part_of_a_word", "HTTP/1.1", {{"Connection", "closed, enclose"}}, true},
        KeepCase{"empty_options", "HTTP/1.1", {{"Connection", " , ,"}}, true},
        KeepCase{"keep_alive_http11", "HTTP/1.1", {{"Connection", "keep-alive"}}, true},
        KeepCase{"close_in_other_field", "HTTP/1.1", {{"X-Connection", "close"}}, true},
        KeepCase{"http10_no_field", "HTTP/1.0", {}, false},
        KeepCase{"http10_keep_alive", "HTTP/1.0", {{"Connection", "Keep-Alive"}}, true},
        KeepCase{"http10_keep_alive_and_close",
                 "HTTP/1.0",
                 {{"Connection", "keep-alive, close"}},
                 false},
        KeepCase{"http09", "HTTP/0.9", {{"Connection", "keep-alive"}}, true},
        KeepCase{"http20_no_field", "HTTP/2.0", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
