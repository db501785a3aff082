// The built binary with its system calls disturbed: tests/fault/fault_inject.c
// (LD_PRELOAD) makes send, recv, write, connect and poll fail with EINTR or
// EAGAIN and cut byte counts short on a fixed schedule. Delivery must still
// put the very same request on the wire and print the very same output as an
// undisturbed run, or fail with one clean line when the fault is a real one.
//
// Addresses: 127.77.25.x - 127.77.26.x.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "encoded_bodies.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace {

using namespace std::string_literals;
using trvx::e2e::ProcessResult;
using trvx::testbodies::chunk;
using trvx::testbodies::gzip;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Script;
using trvx::testnet::Step;

// A long output option (one argument may hold at most 128 KiB), so that the
// request needs many writes. Under emulation, where a system call costs many
// times more, a tenth of it: the run writes it one byte at a time, twice, and
// has to be done within its 10-second limit.
const std::string kLongOutput = [] {
  const size_t size = trvx::e2e::emulated() ? 10'000 : 100'000;
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " <&> ";
  return s;
}();

const std::vector<std::string> kLongArgs = {"trvx-notify", "-user-id",    "7",          "-type",
                                            "service",     "-state",      "2",          "-output",
                                            kLongOutput,   "-ackcomment", "caf\xc3\xa9"};
// A request small enough to go out in one send.
const std::vector<std::string> kShortArgs = {"trvx-notify", "-user-id", "7", "-type", "host"};

struct FaultyRun {
  ProcessResult result;
  std::vector<std::string> requests;  // as the relay read them, timestamps masked
  std::string faults;                 // the shim's log: one line per injected fault
};

std::string maskTimestamp(const std::string& request) {
  static const std::regex kStamp("\"timestamp\":[0-9]+");
  return std::regex_replace(request, kStamp, "\"timestamp\":T");
}

// Runs the binary with args against a relay playing scripts[i] on connection
// i (the last one on later connections), under the fault schedule (none when
// empty).
FaultyRun runWith(const std::string& address, std::vector<Script> scripts,
                  const std::string& schedule, const std::vector<std::string>& args = kLongArgs) {
  LoopbackServer relay(address, std::move(scripts));
  char logPath[] = "/tmp/trvx-faults-XXXXXX";
  const int fd = mkstemp(logPath);
  EXPECT_GE(fd, 0);
  close(fd);
  std::vector<std::string> env = {"TRVX_ADDRESS=" + address};
  if (!schedule.empty()) {
    env.push_back("LD_PRELOAD="s + TRVX_FAULT_INJECT_LIB);
    env.push_back("TRVX_FAULTS=" + schedule);
    env.push_back("TRVX_FAULTS_LOG="s + logPath);
  }
  FaultyRun run;
  trvx::e2e::ProcessSpec spec;
  trvx::e2e::setTargetProgram(spec, trvx::e2e::kNotifyBinary, args);
  spec.env = env;
  run.result = trvx::e2e::runExited(spec);
  for (const std::string& request : relay.allRequests()) {
    run.requests.push_back(maskTimestamp(request));
  }
  std::ifstream log(logPath);
  std::stringstream text;
  text << log.rdbuf();
  run.faults = text.str();
  unlink(logPath);
  return run;
}

size_t countLines(const std::string& log, const std::string& prefix) {
  size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A reply that exercises every reading path: an interim reply, a chunked
// body in uneven chunks, gzip inside, a trailer.
std::string richReply() {
  std::string body;
  for (int i = 0; body.size() < 60'000; ++i) body += "record " + std::to_string(i * 7919) + "\n";
  const std::string z = gzip(body);
  std::string chunks;
  const size_t sizes[] = {1, 7, 300, 4096, 9};
  for (size_t at = 0, k = 0; at < z.size(); ++k) {
    const size_t n = std::min(sizes[k % 5], z.size() - at);
    chunks += chunk(z.substr(at, n));
    at += n;
  }
  return "HTTP/1.1 100 Continue\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunks + "0\r\nX-Done: yes\r\n\r\n";
}

// One redirect on the same connection, then the rich reply: a second request,
// a drained redirect body, a reused connection. A second connection, if the
// client opens one, gets the rich reply at once.
std::vector<Script> redirectThenRichReply() {
  return {{Step::readRequest(),
           Step::send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\n"
                      "Content-Length: 9\r\n\r\nmoved on."),
           Step::readRequest(), Step::send(richReply()), Step::holdOpen()},
          {Step::readRequest(), Step::send(richReply()), Step::holdOpen()}};
}

// ---------------------------------------------------------------------------
// Faults a healthy system produces: the run must not notice them.

struct SurvivableCase {
  const char* name;
  const char* address;
  std::string schedule;
  // Fault kinds that must show in the shim's log ("send eintr", "recv short" ...).
  std::vector<std::string> injected;
};

void PrintTo(const SurvivableCase& c, std::ostream* os) { *os << c.name; }

class SurvivableFaultTest : public testing::TestWithParam<SurvivableCase> {};

TEST_P(SurvivableFaultTest, SameRequestAndOutputAsWithout) {
  const SurvivableCase& c = GetParam();
  const FaultyRun clean = runWith(c.address, redirectThenRichReply(), "");
  ASSERT_EQ(clean.result.exitStatus, 0) << clean.result.err;
  ASSERT_EQ(clean.requests.size(), 2u);
  ASSERT_EQ(clean.faults, "");

  const FaultyRun faulty = runWith(c.address, redirectThenRichReply(), c.schedule);
  EXPECT_EQ(faulty.result.err, "");
  EXPECT_EQ(faulty.result.exitStatus, 0);
  EXPECT_TRUE(faulty.result.out == clean.result.out)
      << "stdout differs: " << faulty.result.out.size() << " bytes vs " << clean.result.out.size();
  ASSERT_EQ(faulty.requests.size(), 2u);
  EXPECT_TRUE(faulty.requests[0] == clean.requests[0]) << "first request differs";
  EXPECT_TRUE(faulty.requests[1] == clean.requests[1]) << "redirected request differs";
  for (const std::string& kind : c.injected) {
    EXPECT_GT(countLines(faulty.faults, kind), 0u) << kind << " never injected";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SurvivableFaultTest,
    testing::Values(
        SurvivableCase{"send_eintr_and_one_byte_writes",
                       "127.77.25.1",
                       "send:eintr%2,short=1",
                       {"send eintr", "send short"}},
        SurvivableCase{
            "send_eagain", "127.77.25.2", "send:eagain%2,short=7", {"send eagain", "send short"}},
        SurvivableCase{"recv_eintr_and_one_byte_reads",
                       "127.77.25.3",
                       "recv:eintr%2,short=1",
                       {"recv eintr", "recv short"}},
        SurvivableCase{
            "recv_eagain", "127.77.25.4", "recv:eagain%2,short=5", {"recv eagain", "recv short"}},
        SurvivableCase{"connect_interrupted", "127.77.25.5", "connect:eintr@1", {"connect eintr"}},
        SurvivableCase{"poll_interrupted",
                       "127.77.25.7",
                       "poll:eintr%2;recv:eagain%2;send:eagain%2",
                       {"poll eintr"}},
        SurvivableCase{"stdout_eintr_and_short_writes",
                       "127.77.25.8",
                       "write:eintr%2,short=3",
                       {"write eintr", "write short"}},
        SurvivableCase{
            "stdout_eagain", "127.77.25.9", "write:eagain%2,short=1000", {"write eagain"}},
        SurvivableCase{"everything_at_once",
                       "127.77.25.10",
                       "send:eintr%3,eagain%5,short=2;recv:eagain%3,eintr%4,short=3;"
                       "connect:eintr@1;poll:eintr%2;write:eagain%2,eintr%3,short=4",
                       {"send eintr", "send eagain", "recv eagain", "recv eintr", "connect eintr",
                        "write eagain", "write eintr"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Faults that are real failures: one clean line, status 1, nothing half done.

struct RealFaultCase {
  const char* name;
  const char* address;
  std::string schedule;
  std::vector<std::string> args;
  std::string err;  // a regular expression
};

void PrintTo(const RealFaultCase& c, std::ostream* os) { *os << c.name; }

class RealFaultTest : public testing::TestWithParam<RealFaultCase> {};

TEST_P(RealFaultTest, FailsTheExchange) {
  const RealFaultCase& c = GetParam();
  const FaultyRun run = runWith(c.address, redirectThenRichReply(), c.schedule, c.args);
  EXPECT_EQ(run.result.out, "");
  EXPECT_TRUE(std::regex_match(run.result.err, std::regex(c.err))) << run.result.err;
  EXPECT_EQ(run.result.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealFaultTest,
    testing::Values(
        RealFaultCase{"reset_while_reading_the_head", "127.77.26.1", "recv:econnreset@1", kLongArgs,
                      R"(HTTP request failed: Post "http://127\.77\.26\.1:8083/message": read tcp )"
                      R"(127\.0\.0\.1:\d+->127\.77\.26\.1:8083: read: connection reset by peer\n)"},
        RealFaultCase{
            "broken_pipe_while_writing", "127.77.26.2", "send:epipe@3,short=100", kShortArgs,
            R"(HTTP request failed: Post "http://127\.77\.26\.2:8083/message": write tcp )"
            R"(127\.0\.0\.1:\d+->127\.77\.26\.2:8083: write: broken pipe\n)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The redirected request goes out on the kept-alive connection; when that
// write fails before any reply byte, it is sent once more on a fresh
// connection and the run succeeds.
TEST(Faults, FailedWriteOnAReusedConnectionIsRetriedOnce) {
  // Short requests take one send each: the second send is the redirected
  // request's first attempt.
  const FaultyRun clean = runWith("127.77.26.3", redirectThenRichReply(), "", kShortArgs);
  ASSERT_EQ(clean.requests.size(), 2u);
  const FaultyRun run = runWith("127.77.26.3", redirectThenRichReply(), "send:epipe@2", kShortArgs);
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.exitStatus, 0);
  EXPECT_TRUE(run.result.out == clean.result.out);
  EXPECT_EQ(countLines(run.faults, "send epipe"), 1u);
  // The relay saw the first request and the redirected one; the failed
  // attempt never reached it whole.
  ASSERT_EQ(run.requests.size(), 2u);
  EXPECT_EQ(run.requests[1], clean.requests[1]);
}

}  // namespace
