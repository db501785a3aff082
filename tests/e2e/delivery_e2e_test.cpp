// The built binary against a scripted relay: what goes out on the wire, what
// the run prints for each kind of reply, and how each failure is reported.
// Every test owns a loopback address (127.77.x.y) so the suite runs in parallel.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "encoded_bodies.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using trvx::e2e::ProcessResult;
using trvx::testbodies::chunked;
using trvx::testbodies::gzip;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Script;
using trvx::testnet::Step;

const std::vector<std::string> kWorkedExampleArgs = {"trvx-notify",
                                                     "-user-id",
                                                     "7",
                                                     "-type",
                                                     "host",
                                                     "-hostuuid",
                                                     "2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21",
                                                     "-state",
                                                     "1",
                                                     "-notificationtype",
                                                     "PROBLEM",
                                                     "-output",
                                                     "CRITICAL - host unreachable"};

ProcessResult run(const std::string& address, std::vector<std::string> args = kWorkedExampleArgs,
                  std::vector<std::string> env = {}) {
  return trvx::e2e::runAt(address, std::move(args), std::move(env));
}

// The first request on the wire, checked field by field in order; the body's
// timestamp is the one clock reading of the run.
TEST(Delivery, FirstRequestBytesAndWorkedExampleBody) {
  LoopbackServer relay("127.77.0.1", {trvx::testnet::answerWith(httpReply("200 OK", "stored"))});
  const time_t before = time(nullptr);
  const ProcessResult r = run("127.77.0.1");
  const time_t after = time(nullptr);
  EXPECT_EQ(r.out, "Response status: 200 OK\nstored\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  const auto requests = relay.allRequests();
  ASSERT_EQ(requests.size(), 1u);
  const std::regex shape(
      "POST /message HTTP/1\\.1\r\n"
      "Host: 127\\.77\\.0\\.1:8083\r\n"
      "User-Agent: trvx-notify/[0-9.]+\r\n"
      "Content-Length: 235\r\n"
      "Content-Type: application/json\r\n"
      "Accept-Encoding: gzip\r\n"
      "\r\n"
      "\\{\"timestamp\":([0-9]+),\"userId\":7,\"type\":\"host\","
      "\"hostUuid\":\"2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21\",\"serviceUuid\":\"\",\"icon\":\"\","
      "\"state\":1,\"notificationtype\":\"PROBLEM\",\"output\":\"CRITICAL - host unreachable\","
      "\"ackauthor\":\"\",\"ackcomment\":\"\"\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(requests[0], m, shape)) << requests[0];
  const long long stamp = std::stoll(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// What the run prints for each kind of final reply. The relay reads the
// request, sends `reply` and closes.
struct ReplyCase {
  const char* name;
  const char* address;
  std::string reply;
  std::string out;
  int status;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, PrintsStatusAndBody) {
  const ReplyCase& c = GetParam();
  LoopbackServer relay(c.address, {{Step::readRequest(), Step::send(c.reply), Step::close()}});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, c.status);
}

const std::string kHello = "hello from the relay";

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyTest,
    testing::Values(
        ReplyCase{"ok_with_body", "127.77.1.1", httpReply("200 OK", "accepted"),
                  "Response status: 200 OK\naccepted\n", 0},
        ReplyCase{"ok_empty_body", "127.77.1.2", httpReply("200 OK", ""),
                  "Response status: 200 OK\n\n", 0},
        ReplyCase{"created_is_failure", "127.77.1.3", httpReply("201 Created", "made"),
                  "Response status: 201 Created\nmade\n", 1},
        ReplyCase{"no_content_is_failure", "127.77.1.4", "HTTP/1.1 204 No Content\r\n\r\n",
                  "Response status: 204 No Content\n\n", 1},
        ReplyCase{"no_reason_phrase", "127.77.1.5", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
                  "Response status: 200\nok\n", 0},
        ReplyCase{"extra_spaces_before_code", "127.77.1.6",
                  "HTTP/1.1   200 All fine\r\nContent-Length: 0\r\n\r\n",
                  "Response status: 200 All fine\n\n", 0},
        ReplyCase{"reason_phrase_kept_as_sent", "127.77.1.7",
                  "HTTP/1.0 503 Relay  Busy \xc3\xa9\r\nContent-Length: 4\r\n\r\nbusy",
                  "Response status: 503 Relay  Busy \xc3\xa9\nbusy\n", 1},
        ReplyCase{"server_error", "127.77.1.8", httpReply("500 Internal Server Error", "boom"),
                  "Response status: 500 Internal Server Error\nboom\n", 1},
        ReplyCase{"gzip_body_decoded", "127.77.1.9",
                  httpReply("200 OK", gzip(kHello), {"Content-Encoding: gzip"}),
                  "Response status: 200 OK\n" + kHello + "\n", 0},
        ReplyCase{"gzip_upper_case_decoded", "127.77.1.10",
                  httpReply("200 OK", gzip(kHello), {"Content-Encoding: GZIP"}),
                  "Response status: 200 OK\n" + kHello + "\n", 0},
        ReplyCase{"unknown_encoding_passed_through", "127.77.1.11",
                  httpReply("200 OK", "raw", {"Content-Encoding: br"}),
                  "Response status: 200 OK\nraw\n", 0},
        ReplyCase{"chunked_body", "127.77.1.12",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n7;ext=1\r\n, relay\r\n0\r\nX-Trailer: t\r\n\r\n",
                  "Response status: 200 OK\nhello, relay\n", 0},
        ReplyCase{
            "chunked_gzip_body", "127.77.1.13",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
                chunked(gzip(kHello), SIZE_MAX),
            "Response status: 200 OK\n" + kHello + "\n", 0},
        ReplyCase{"close_delimited_body", "127.77.1.14", "HTTP/1.1 200 OK\r\n\r\nuntil the end",
                  "Response status: 200 OK\nuntil the end\n", 0},
        ReplyCase{"binary_body_written_as_is", "127.77.1.15",
                  httpReply("200 OK", "\x00\x01\xff\n"s),
                  "Response status: 200 OK\n\x00\x01\xff\n\n"s, 0},
        ReplyCase{"interim_100_skipped", "127.77.1.16",
                  "HTTP/1.1 100 Continue\r\n\r\n" + httpReply("200 OK", "after 100"),
                  "Response status: 200 OK\nafter 100\n", 0},
        ReplyCase{"several_interim_replies_skipped", "127.77.1.17",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" +
                      httpReply("200 OK", "late"),
                  "Response status: 200 OK\nlate\n", 0},
        ReplyCase{"switching_protocols_is_final", "127.77.1.18",
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
                  "Response status: 101 Switching Protocols\n\n", 1},
        ReplyCase{"unfollowed_300", "127.77.1.19",
                  httpReply("300 Multiple Choices", "pick", {"Location: /elsewhere"}),
                  "Response status: 300 Multiple Choices\npick\n", 1},
        ReplyCase{"nul_in_reason_phrase_printed_as_sent", "127.77.1.20",
                  "HTTP/1.1 200 O\0K\r\nContent-Length: 2\r\n\r\nok"s,
                  "Response status: 200 O\0K\nok\n"s, 0},
        // Folded header lines are unfolded before the fields are read: the
        // folded length frames the body (the trailing bytes are not part of
        // it), the folded encoding is gzip.
        ReplyCase{"folded_content_length_frames_the_body", "127.77.1.21",
                  "HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\t\r\n\r\nhelloEXTRA",
                  "Response status: 200 OK\nhello\n", 0},
        ReplyCase{"folded_content_encoding", "127.77.1.22",
                  "HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\nContent-Encoding:\r\n\tgzip\r\n"
                  "Content-Length: " +
                      std::to_string(gzip(kHello).size()) + "\r\n\r\n" + gzip(kHello),
                  "Response status: 200 OK\n" + kHello + "\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures before the final reply's head: nothing on stdout, one line on stderr.
struct FailureCase {
  const char* name;
  const char* address;
  std::string reply;
  std::string err;
  // Makes the reply when the row runs instead: one of many MiB would
  // otherwise be built each time a test program starts, with every row.
  std::string (*makeReply)() = nullptr;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ExchangeFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ExchangeFailureTest, ReportsTheCause) {
  const FailureCase& c = GetParam();
  LoopbackServer relay(
      c.address,
      {{Step::readRequest(), Step::send(c.makeReply ? c.makeReply() : c.reply), Step::close()}});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: Post \"http://"s + c.address +
                       ":8083/message\": " + c.err + "\n");
  EXPECT_EQ(r.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeFailureTest,
    testing::Values(FailureCase{"status_line_without_space", "127.77.2.1", "HTTP/1.1\r\n\r\n",
                                R"(malformed HTTP response "HTTP/1.1")"},
                    FailureCase{"status_code_two_digits", "127.77.2.2", "HTTP/1.1 20 OK\r\n\r\n",
                                R"(malformed HTTP status code "20")"},
                    FailureCase{"status_code_not_a_number", "127.77.2.3", "HTTP/1.1 abc OK\r\n\r\n",
                                R"(malformed HTTP status code "abc")"},
                    FailureCase{"bad_version", "127.77.2.4", "HTTP/1.10 200 OK\r\n\r\n",
                                R"(malformed HTTP version "HTTP/1.10")"},
                    FailureCase{"garbage_line", "127.77.2.5", "garbage\x01\r\n\r\n",
                                R"(malformed HTTP response "garbage\x01")"},
                    FailureCase{"closed_without_reply", "127.77.2.6", "", "EOF"},
                    FailureCase{
                        "conflicting_lengths", "127.77.2.7",
                        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                        R"(conflicting Content-Length "3" and "4")"},
                    FailureCase{"headers_over_the_limit", "127.77.2.20", "",
                                "reply headers exceeded 10485760 bytes; exchange aborted",
                                [] {
                                  std::string reply = "HTTP/1.1 200 OK\r\n";
                                  const std::string field =
                                      "X-Filler: " + std::string(1000, 'a') + "\r\n";
                                  while (reply.size() <= 10485760) reply += field;
                                  return reply;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Delivery, NothingListening) {
  const ProcessResult r = run("127.77.2.21");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"http://127.77.2.21:8083/message\": dial tcp "
            "127.77.2.21:8083: connect: connection refused\n");
  EXPECT_EQ(r.exitStatus, 1);
}

// A head that is fine and a body that is not: the status line, then the
// dated read-failure line with the cause.
struct ReadFailureCase {
  const char* name;
  const char* address;
  Script script;
  std::string cause;
};

void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }

class ReadFailureTest : public testing::TestWithParam<ReadFailureCase> {};

TEST_P(ReadFailureTest, StatusLineThenTheDatedCause) {
  const ReadFailureCase& c = GetParam();
  LoopbackServer relay(c.address, {c.script});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, "Response status: 200 OK\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, trvx::e2e::readFailureLogLine())) << r.err;
  EXPECT_EQ(m[1], c.cause);
  EXPECT_EQ(r.exitStatus, 1);
}

// kHello in gzip with a byte of its CRC changed.
std::string damagedGzip() {
  std::string z = gzip(kHello);
  z[z.size() - 6] ^= 0x55;  // inside the CRC
  return z;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailureTest,
    testing::Values(ReadFailureCase{"body_cut_short",
                                    "127.77.2.22",
                                    {Step::readRequest(),
                                     Step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                                     Step::close()},
                                    "unexpected EOF"},
                    ReadFailureCase{
                        "damaged_gzip", "127.77.2.23",
                        trvx::testnet::answerWith(httpReply("200 OK", damagedGzip(),
                                                            {"Content-Encoding: gzip"})),
                        "gzip: checksum error"}),
    [](const auto& info) { return std::string(info.param.name); });

// The log line's time is the local time of the process's time zone.
TEST(Delivery, LogLineHonoursTimeZone) {
  const Script cutShort = {Step::readRequest(),
                           Step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"),
                           Step::close()};
  LoopbackServer relay("127.77.2.24", {cutShort});
  // POSIX TZ values for UTC+14 and UTC-12: 26 hours apart, so at least one
  // of them differs from the machine's own zone in the date.
  const struct {
    const char* tz;
    long offsetSeconds;
  } zones[] = {{"TZ=EAST-14", 14 * 3600}, {"TZ=WEST12", -12 * 3600}};
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    const time_t before = time(nullptr);
    const ProcessResult r = run("127.77.2.24", kWorkedExampleArgs, {zone.tz});
    const time_t after = time(nullptr);
    ASSERT_GE(r.err.size(), 20u) << r.err;
    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
      const time_t shifted = t + zone.offsetSeconds;
      tm parts{};
      gmtime_r(&shifted, &parts);
      char expected[32];
      strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S ", &parts);
      matched = matched || r.err.compare(0, 20, expected) == 0;
    }
    EXPECT_TRUE(matched) << zone.tz << ": " << r.err;
  }
}

// User information in the relay URL: Authorization on the wire, the
// password masked in the failure line.
TEST(Delivery, UserInformationSendsAuthorizationAndIsMasked) {
  {
    LoopbackServer relay("127.77.3.1", {trvx::testnet::answerWith(httpReply("200 OK", ""))});
    const ProcessResult r = run("ops:s3cret@127.77.3.1");
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const auto requests = relay.allRequests();
    ASSERT_EQ(requests.size(), 1u);
    // base64("ops:s3cret")
    EXPECT_NE(requests[0].find("\r\nHost: 127.77.3.1:8083\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Content-Length: 235\r\nAuthorization: Basic b3BzOnMzY3JldA==\r\n"
                               "Content-Type: application/json\r\n"),
              std::string::npos)
        << requests[0];
  }
  const ProcessResult r = run("ops:s3cret@127.77.3.2");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"http://ops:***@127.77.3.2:8083/message\": dial tcp "
            "127.77.3.2:8083: connect: connection refused\n");
  EXPECT_EQ(r.exitStatus, 1);
}

// IPv6 relay hosts: bare (the last colon starts the port) and bracketed.
TEST(Delivery, Ipv6RelayHosts) {
  for (const std::string address : {"::1", "[::1]"}) {
    SCOPED_TRACE(address);
    LoopbackServer relay("::1", {trvx::testnet::answerWith(httpReply("200 OK", "v6"))});
    const ProcessResult r = run(address);
    EXPECT_EQ(r.out, "Response status: 200 OK\nv6\n") << address << r.err;
    const auto requests = relay.allRequests();
    ASSERT_EQ(requests.size(), 1u) << address;
    EXPECT_NE(requests[0].find("\r\nHost: " + address + ":8083\r\n"), std::string::npos)
        << requests[0];
  }
}

// Relay hosts the URL reader refuses: nothing is sent, operation word "parse".
struct ParseCase {
  const char* name;
  std::string address;
  std::string err;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class UnreadableRelayUrlTest : public testing::TestWithParam<ParseCase> {};

TEST_P(UnreadableRelayUrlTest, FailsBeforeSending) {
  const ProcessResult r = run(GetParam().address);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: " + GetParam().err + "\n");
  EXPECT_EQ(r.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableRelayUrlTest,
    testing::Values(
        ParseCase{"bracketed_ipv4", "[127.0.0.1]",
                  R"(parse "http://[127.0.0.1]:8083/message": invalid IP-literal)"},
        ParseCase{"space_in_host", "relay host",
                  R"(parse "http://relay host:8083/message": invalid character " " in host name)"},
        ParseCase{"line_feed_at_end", "relay\n",
                  R"(parse "http://relay\n:8083/message": invalid control character in URL)"},
        ParseCase{"bracket_inside_host", "a[::1]",
                  R"(parse "http://a[::1]:8083/message": invalid IP-literal)"},
        ParseCase{"fragment_cut_from_shown_url", "relay host#frag",
                  R"(parse "http://relay host": invalid character " " in host name)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A "/" or "?" in the relay host ends the host part: port 80, and the rest of
// the relay URL becomes the request target.
TEST(Delivery, SlashOrQuestionMarkInRelayHost) {
  const struct {
    std::string address, connectTo, requestLine, host;
  } cases[] = {
      {"127.77.3.10/x", "127.77.3.10", "POST /x:8083/message HTTP/1.1\r\n", "127.77.3.10"},
      {"127.77.3.11?q", "127.77.3.11", "POST /?q:8083/message HTTP/1.1\r\n", "127.77.3.11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    LoopbackServer relay(c.connectTo, {trvx::testnet::answerWith(httpReply("200 OK", "port 80"))},
                         80);
    const ProcessResult r = run(c.address);
    EXPECT_EQ(r.out, "Response status: 200 OK\nport 80\n") << c.address << r.err;
    const auto requests = relay.allRequests();
    ASSERT_EQ(requests.size(), 1u) << c.address;
    EXPECT_EQ(requests[0].rfind(c.requestLine + "Host: " + c.host + "\r\n", 0), 0u) << requests[0];
  }
}

}  // namespace
