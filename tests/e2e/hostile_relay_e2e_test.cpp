// The built binary against relays that misbehave on purpose: malformed heads,
// lying framing, endless interim replies, oversized heads, decompression
// bombs, redirect loops. Each row states the exact outcome: standard output,
// the standard error line, the exit status, and for the rows that wait for it
// the 10-second deadline (with generous margins).
//
// Rows covered elsewhere and not repeated here:
//   silent relay                       Deadline.RelayAcceptsButNeverReplies
//   header bytes trickling in          Deadline.HeaderOneByteAtATimeNeverEnds
//   body stalling after the head       Deadline.BodyStallsAfterTheHeaders
//   close right after the request      ExchangeFailureTest closed_without_reply
//   two different Content-Length       ExchangeFailureTest conflicting_lengths
//   unknown Content-Encoding           ReplyTest unknown_encoding_passed_through
//   head just over 10 MiB              ExchangeFailureTest headers_over_the_limit
//
// Addresses: 127.77.20.x - 127.77.24.x.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
using trvx::e2e::logLineCause;
using trvx::e2e::Measured;
using trvx::e2e::ProcessResult;
using trvx::testbodies::chunk;
using trvx::testbodies::gzip;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Script;
using trvx::testnet::Step;

const std::vector<std::string> kArgs = {"trvx-notify", "-user-id", "7", "-type", "host"};

// Generous bounds around the 10-second deadline.
constexpr auto kDeadlineAtLeast = 9500ms;
constexpr auto kDeadlineAtMost = 15000ms;

constexpr size_t kMiB = 1024 * 1024;

ProcessResult run(const std::string& address) {
  ProcessResult r = trvx::e2e::runAt(address, kArgs);
  EXPECT_FALSE(r.timedOut);
  return r;
}

std::string failureLine(const std::string& address, const std::string& cause) {
  return "HTTP request failed: Post \"http://" + address + ":8083/message\": " + cause + "\n";
}

// A gzip member holding `mebibytes` MiB of zero bytes. Compressing a GiB
// takes zlib many seconds, so one MiB is compressed with a full flush after
// it, which leaves the compressor as it started: every further MiB would come
// out as the same bytes, and the member is that unit repeated, an empty final
// block, and the trailer (CRC-32 and length of all the zeros).
std::string gzippedZeros(size_t mebibytes) {
  const std::string block(kMiB, '\0');
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string buf(2 * kMiB, '\0');
  const auto step = [&](size_t inputBytes, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    zs.avail_in = static_cast<uInt>(inputBytes);
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    deflate(&zs, flush);
    EXPECT_EQ(zs.avail_in, 0u);
    return buf.substr(0, buf.size() - zs.avail_out);
  };
  const std::string first = step(block.size(), Z_FULL_FLUSH);  // gzip header included
  const std::string unit = step(block.size(), Z_FULL_FLUSH);
  EXPECT_EQ(step(block.size(), Z_FULL_FLUSH), unit);  // the unit really repeats
  std::string tail = step(0, Z_FINISH);
  deflateEnd(&zs);

  std::string out = first;
  out.reserve(first.size() + unit.size() * mebibytes + tail.size());
  for (size_t i = 1; i < mebibytes; ++i) out += unit;
  uLong crc = crc32(0, nullptr, 0);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), kMiB);
  for (size_t i = 0; i < mebibytes; ++i) crc = crc32_combine(crc, blockCrc, kMiB);
  const uint64_t length = mebibytes * kMiB;
  tail.resize(tail.size() - 8);  // zlib's trailer covers only what it saw
  for (int i = 0; i < 4; ++i) tail += static_cast<char>((crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) tail += static_cast<char>((length >> (8 * i)) & 0xFF);
  return out + tail;
}

// ---------------------------------------------------------------------------
// Replies that end the exchange before a final head is accepted: nothing on
// standard output, the failure line, status 1.

struct HeadCase {
  const char* name;
  const char* address;
  std::string reply;
  std::string cause;
  // Makes the reply when the row runs instead: one of many MiB would
  // otherwise be built each time a test program starts, with every row.
  std::string (*makeReply)() = nullptr;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HostileHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(HostileHeadTest, FailsTheExchange) {
  const HeadCase& c = GetParam();
  LoopbackServer relay(
      c.address,
      {{Step::readRequest(), Step::send(c.makeReply ? c.makeReply() : c.reply), Step::holdOpen()}});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, failureLine(c.address, c.cause));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_LT(r.wallTime, kDeadlineAtLeast);  // refused at once, not at the deadline
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileHeadTest,
    testing::Values(
        HeadCase{"nul_in_field_value", "127.77.20.1",
                 kOk + "X-Note: a\0b\r\nContent-Length: 0\r\n\r\n"s,
                 R"(malformed MIME header line: "X-Note: a\x00b")"},
        HeadCase{"bare_cr_in_field_value", "127.77.20.2",
                 kOk + "X-Note: a\rContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
                 R"(malformed MIME header line: "X-Note: a\rContent-Length: 0")"},
        HeadCase{"nul_in_field_name", "127.77.20.3", kOk + "X-No\0te: a\r\n\r\n"s,
                 R"(malformed MIME header line: "X-No\x00te: a")"},
        HeadCase{"nul_in_version", "127.77.20.4", "HTTP/1.\0 200 OK\r\n\r\n"s,
                 R"(malformed HTTP version "HTTP/1.\x00")"},
        HeadCase{"bare_cr_in_status_line", "127.77.20.5", "HTTP/1.1 200 OK\rX-Evil: 1\r\n\r\n",
                 R"(malformed HTTP response "HTTP/1.1 200 OK\rX-Evil: 1")"},
        HeadCase{"field_line_without_colon", "127.77.20.6", kOk + "Content-Length 0\r\n\r\n",
                 R"(malformed MIME header line: "Content-Length 0")"},
        HeadCase{"blank_before_colon", "127.77.20.7", kOk + "Content-Length : 0\r\n\r\n",
                 R"(malformed MIME header line: "Content-Length : 0")"},
        HeadCase{"fold_with_no_field_to_continue", "127.77.20.8",
                 kOk + " continued\r\nContent-Length: 0\r\n\r\n",
                 R"(malformed MIME header initial line: " continued")"},
        HeadCase{"content_length_plus", "127.77.20.9", kOk + "Content-Length: +3\r\n\r\nabc",
                 R"(bad Content-Length "+3")"},
        HeadCase{"content_length_minus", "127.77.20.10", kOk + "Content-Length: -1\r\n\r\nabc",
                 R"(bad Content-Length "-1")"},
        HeadCase{"content_length_trailing_letters", "127.77.20.11",
                 kOk + "Content-Length: 12abc\r\n\r\nabc", R"(bad Content-Length "12abc")"},
        HeadCase{"content_length_list", "127.77.20.12", kOk + "Content-Length: 3, 3\r\n\r\nabc",
                 R"(bad Content-Length "3, 3")"},
        HeadCase{"content_length_beyond_64_bits", "127.77.20.13",
                 kOk + "Content-Length: 18446744073709551616\r\n\r\nabc",
                 R"(bad Content-Length "18446744073709551616")"},
        HeadCase{"content_length_empty", "127.77.20.14", kOk + "Content-Length:\r\n\r\nabc",
                 R"(bad Content-Length "")"},
        HeadCase{"transfer_coding_besides_chunked", "127.77.20.15",
                 kOk + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                 R"(unsupported transfer encoding: "gzip, chunked")"},
        // Ten and a half MiB of interim replies: the head limit counts them all.
        HeadCase{"endless_interim_replies", "127.77.20.16", "",
                 "reply headers exceeded 10485760 bytes; exchange aborted",
                 [] {
                   const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
                   std::string all;
                   while (all.size() <= 10 * kMiB + kMiB / 2) all += interim;
                   return all;
                 }},
        HeadCase{"status_line_of_twenty_mib", "127.77.20.17", "",
                 "reply headers exceeded 10485760 bytes; exchange aborted",
                 [] { return "HTTP/1.1 200 " + std::string(20 * kMiB, 'x'); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Replies whose head is fine and whose body is not: the status line, then the
// dated read-failure line, status 1.

struct BodyCase {
  const char* name;
  const char* address;
  Script script;
  std::string cause;  // a regular expression for the log line's text
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class HostileBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(HostileBodyTest, FailsTheRead) {
  const BodyCase& c = GetParam();
  LoopbackServer relay(c.address, {c.script});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, "Response status: 200 OK\n");
  const std::string cause = logLineCause(r.err);
  EXPECT_TRUE(std::regex_match(cause, std::regex(c.cause))) << cause;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_LT(r.wallTime, kDeadlineAtLeast);
}

const std::string kChunkedHead = kOk + "Transfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileBodyTest,
    testing::Values(
        BodyCase{
            "reset_mid_body",
            "127.77.21.1",
            {Step::readRequest(), Step::send(kOk + "Content-Length: 100\r\n\r\nthe first ten"),
             Step::reset()},
            R"(read tcp 127\.0\.0\.1:\d+->127\.77\.21\.1:8083: read: connection reset by peer)"},
        BodyCase{
            "reset_mid_chunk",
            "127.77.21.2",
            {Step::readRequest(), Step::send(kChunkedHead + "a\r\n01234"), Step::reset()},
            R"(read tcp 127\.0\.0\.1:\d+->127\.77\.21\.2:8083: read: connection reset by peer)"},
        BodyCase{"chunk_size_over_64_bits",
                 "127.77.21.3",
                 {Step::readRequest(), Step::send(kChunkedHead + "10000000000000000\r\n"),
                  Step::holdOpen()},
                 R"(malformed chunked encoding: chunk size does not fit in 64 bits)"},
        BodyCase{"chunk_size_negative",
                 "127.77.21.4",
                 {Step::readRequest(), Step::send(kChunkedHead + "-1\r\n"), Step::holdOpen()},
                 R"(malformed chunked encoding: invalid chunk size)"},
        BodyCase{"chunk_longer_than_its_size",
                 "127.77.21.5",
                 {Step::readRequest(), Step::send(kChunkedHead + "3\r\nabcdef\r\n0\r\n\r\n"),
                  Step::holdOpen()},
                 R"(malformed chunked encoding: missing line end after chunk data)"},
        BodyCase{"missing_last_chunk",
                 "127.77.21.6",
                 {Step::readRequest(), Step::send(kChunkedHead + chunk("hello")), Step::close()},
                 R"(unexpected EOF)"},
        BodyCase{"largest_chunk_size_then_close",
                 "127.77.21.7",
                 {Step::readRequest(), Step::send(kChunkedHead + "ffffffffffffffff\r\nabc"),
                  Step::close()},
                 R"(unexpected EOF)"},
        BodyCase{"gzip_stream_cut_short",
                 "127.77.21.8",
                 {Step::readRequest(),
                  Step::send(kOk + "Content-Encoding: gzip\r\n\r\n" +
                             gzip("a reply that never ends").substr(0, 20)),
                  Step::close()},
                 R"(unexpected EOF)"},
        BodyCase{"not_gzip_at_all",
                 "127.77.21.9",
                 {Step::readRequest(),
                  Step::send(kOk + "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nplain"),
                  Step::holdOpen()},
                 R"(gzip: invalid header)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Odd but readable replies: delivered as they are.

struct ReadableCase {
  const char* name;
  const char* address;
  std::string reply;
  std::string body;  // printed after the status line
};

void PrintTo(const ReadableCase& c, std::ostream* os) { *os << c.name; }

class ReadableTest : public testing::TestWithParam<ReadableCase> {};

TEST_P(ReadableTest, DeliveredAsTheyAre) {
  const ReadableCase& c = GetParam();
  LoopbackServer relay(c.address, {trvx::testnet::answerWith(c.reply)});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, "Response status: 200 OK\n" + c.body + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

const std::string kInner = gzip("the relay double-wrapped this");
const std::string kTwice = gzip(gzip("x"));

INSTANTIATE_TEST_SUITE_P(
    Table, ReadableTest,
    testing::Values(ReadableCase{"gzip_inside_gzip_is_decoded_once", "127.77.22.1",
                                 httpReply("200 OK", gzip(kInner), {"Content-Encoding: gzip"}),
                                 kInner},
                    // gzip named twice is not one gzip coding: the bytes are handed on as sent.
                    ReadableCase{"two_encoding_fields_are_passed_through", "127.77.22.2",
                                 httpReply("200 OK", kTwice,
                                           {"Content-Encoding: gzip", "Content-Encoding: gzip"}),
                                 kTwice},
                    ReadableCase{"chunked_wins_over_content_length", "127.77.22.3",
                                 kOk + "Content-Length: 3\r\nTransfer-Encoding: chunked" +
                                     "\r\n\r\n" + chunk("chunked body") + "0\r\n\r\n",
                                 "chunked body"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Redirects that lead nowhere.

TEST(HostileRelay, RedirectLoopAcrossTwoPaths) {
  Script script;
  for (int i = 1; i <= 10; ++i) {
    script.push_back(Step::readRequest());
    script.push_back(Step::send(
        httpReply("302 Found", "", {i % 2 == 1 ? "Location: /loop/a" : "Location: /loop/b"})));
  }
  script.push_back(Step::holdOpen());
  LoopbackServer relay("127.77.22.10", {script});
  const ProcessResult r = run("127.77.22.10");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP request failed: Post \"/loop/b\": stopped after 10 redirects\n");
  EXPECT_EQ(r.exitStatus, 1);
  const auto requests = relay.allRequests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].rfind("POST /message HTTP/1.1\r\n", 0), 0u);
  for (size_t i = 1; i < requests.size(); ++i) {
    const std::string line = i % 2 == 1 ? "GET /loop/a HTTP/1.1\r\n" : "GET /loop/b HTTP/1.1\r\n";
    EXPECT_EQ(requests[i].rfind(line, 0), 0u) << i << ": " << requests[i];
  }
}

TEST(HostileRelay, RedirectToAClosedPort) {
  LoopbackServer relay(
      "127.77.22.11",
      {trvx::testnet::answerWith(
          httpReply("307 Temporary Redirect", "", {"Location: http://127.77.22.12:1/closed"}))});
  const ProcessResult r = run("127.77.22.11");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"http://127.77.22.12:1/closed\": dial tcp "
            "127.77.22.12:1: connect: connection refused\n");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(relay.allRequests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Memory under oversized heads and bodies. The figures are printed for the
// record; the bounds asserted are far above them and only catch growth
// without limit.

// A run of the binary under tests/helpers/rss_probe, with its peak resident
// memory in KiB.
Measured runMeasured(const std::string& address) {
  Measured m = trvx::e2e::runMeasured(kArgs, {"TRVX_ADDRESS=" + address});
  EXPECT_GT(m.peakKb, 0);
  return m;
}

// Twenty MiB of short header lines: the head limit stops them at 10 MiB. By
// then the parser holds about half a million fields, each a pair of strings.
// (With the shortest possible lines, "a:" and a bare LF, it holds 3.5 million
// and peaks near 260 MiB, 25 times the bytes that carried them; bounded by the
// limit, but slow enough in a debug build with sanitizers to meet the
// deadline, so this test uses lines of 20 bytes.)
struct OversizedHeadCase {
  const char* name;
  const char* address;
  std::string (*reply)();  // made when the test runs: tens of MiB
  long peakKbBelow;
};

void PrintTo(const OversizedHeadCase& c, std::ostream* os) { *os << c.name; }

class OversizedHeadTest : public testing::TestWithParam<OversizedHeadCase> {};

TEST_P(OversizedHeadTest, StopsAtTheLimitInBoundedMemory) {
  const OversizedHeadCase& c = GetParam();
  LoopbackServer relay(c.address, {{Step::readRequest(), Step::send(c.reply()), Step::holdOpen()}});
  const Measured m = runMeasured(c.address);
  const ProcessResult& r = m.result;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            failureLine(c.address, "reply headers exceeded 10485760 bytes; exchange aborted"));
  EXPECT_EQ(r.exitStatus, 1);
  std::printf("[ figures  ] %s: peak RSS %ld KiB\n", c.name, m.peakKb);
  EXPECT_LT(m.peakKb, c.peakKbBelow);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OversizedHeadTest,
    testing::Values(
        // Twenty MiB of short header lines: the head limit stops them at 10
        // MiB. By then the parser holds about half a million fields, each a
        // pair of strings. (With the shortest possible lines, "a:" and a bare
        // LF, it holds 3.5 million and peaks near 260 MiB, 25 times the bytes
        // that carried them; bounded by the limit, but slow enough in a debug
        // build with sanitizers to meet the deadline, so this row uses lines
        // of 20 bytes.)
        OversizedHeadCase{"twenty_mib_of_short_header_fields", "127.77.23.1",
                          [] {
                            std::string reply = kOk;
                            while (reply.size() < 20 * kMiB) reply += "X-Short-Field: 123\r\n";
                            return reply;
                          },
                          160 * 1024L},
        OversizedHeadCase{"twenty_mib_header_line", "127.77.23.2",
                          [] { return kOk + "X-Big: " + std::string(20 * kMiB, 'b') + "\r\n\r\n"; },
                          64 * 1024L}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that inflates a thousandfold is delivered whole when it ends.
TEST(HostileRelay, GzipBombThatEndsIsDeliveredWhole) {
  constexpr size_t kInflated = 16 * kMiB;
  LoopbackServer relay(
      "127.77.23.3",
      {{Step::readRequest(),
        Step::send(kOk + "Content-Encoding: gzip\r\n\r\n" + gzippedZeros(kInflated / kMiB)),
        Step::close()}});
  const ProcessResult r = run("127.77.23.3");
  EXPECT_EQ(r.out.size(), 24 + kInflated + 1);
  EXPECT_TRUE(r.out == "Response status: 200 OK\n" + std::string(kInflated, '\0') + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// One MiB of gzip that inflates to 1 GiB, and then the relay goes quiet. The
// body has no size limit, so all of it is decoded and held; the run still
// ends at the deadline with the body time-out.
TEST(HostileRelay, GzipBombEndsAtTheDeadline) {
  constexpr size_t kInflated = 1024 * kMiB;
  const std::string bomb = gzippedZeros(kInflated / kMiB);
  std::printf("[ figures  ] gzip bomb: %zu bytes on the wire inflate to %zu\n", bomb.size(),
              kInflated);
  LoopbackServer relay("127.77.24.1", {{Step::readRequest(),
                                        Step::send(kOk + "Content-Encoding: gzip\r\n\r\n" + bomb),
                                        Step::holdOpen()}});
  const Measured m = runMeasured("127.77.24.1");
  const ProcessResult& r = m.result;
  EXPECT_EQ(r.out, "Response status: 200 OK\n");
  EXPECT_TRUE(std::regex_match(
      logLineCause(r.err),
      std::regex(R"(read tcp 127\.0\.0\.1:\d+->127\.77\.24\.1:8083: i/o timeout )"
                 R"(\(client time limit or cancellation interrupted reading the body\))")))
      << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_GE(r.wallTime, kDeadlineAtLeast);
  EXPECT_LE(r.wallTime, kDeadlineAtMost);
  std::printf("[ figures  ] gzip bomb: peak RSS %ld KiB, %.1f s\n", m.peakKb,
              std::chrono::duration<double>(r.wallTime).count());
  // The held body and the slack of its growth: a few times the body at most.
  EXPECT_LT(m.peakKb, 4 * 1024 * 1024L);
}

// ---------------------------------------------------------------------------
// Relays that keep the exchange going until the deadline ends it.

struct StallCase {
  const char* name;
  const char* address;
  Script script;
  std::string out;
  std::string err;  // a regular expression
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class KeptGoingTest : public testing::TestWithParam<StallCase> {};

TEST_P(KeptGoingTest, EndsAtTheDeadline) {
  const StallCase& c = GetParam();
  LoopbackServer relay(c.address, {c.script});
  const ProcessResult r = run(c.address);
  EXPECT_EQ(r.out, c.out);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_GE(r.wallTime, kDeadlineAtLeast);
  EXPECT_LE(r.wallTime, kDeadlineAtMost);
}

// start, then `repeated` and a pause of 200 ms a hundred times.
Script everyFifthOfASecond(Script start, const std::string& repeated) {
  for (int i = 0; i < 100; ++i) {
    start.push_back(Step::send(repeated));
    start.push_back(Step::sleep(200ms));
  }
  return start;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptGoingTest,
    testing::Values(
        StallCase{"interim_replies_until_the_deadline", "127.77.24.2",
                  everyFifthOfASecond({Step::readRequest()}, "HTTP/1.1 102 Processing\r\n\r\n"), "",
                  R"(HTTP request failed: Post "http://127\.77\.24\.2:8083/message": read )"
                  R"(tcp 127\.0\.0\.1:\d+->127\.77\.24\.2:8083: i/o timeout \(client )"
                  R"(time limit exceeded while awaiting the reply headers\)\n)"},
        // The dated read-failure line.
        StallCase{
            "chunks_trickle_until_the_deadline", "127.77.24.3",
            everyFifthOfASecond({Step::readRequest(), Step::send(kChunkedHead)}, chunk("tick")),
            "Response status: 200 OK\n",
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
            R"(read tcp 127\.0\.0\.1:\d+->127\.77\.24\.3:8083: i/o timeout )"
            R"(\(client time limit or cancellation interrupted reading the body\)\n)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
