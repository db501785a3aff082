// The 10-second limit on the whole exchange, against relays that stall at each
// stage. Each case waits out the deadline, so each is a test of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "loopback_server.hpp"
#include "net/unique_fd.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using trvx::e2e::ProcessResult;
using trvx::net::UniqueFd;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Step;

// Generous bounds around the 10-second deadline.
constexpr auto kAtLeast = 9500ms;
constexpr auto kAtMost = 15000ms;

const std::vector<std::string> kArgs = {"trvx-notify", "-user-id", "7", "-type", "host"};

ProcessResult run(const std::string& address) { return trvx::e2e::runAt(address, kArgs); }

void expectAboutTheDeadline(const ProcessResult& r) {
  EXPECT_GE(r.wallTime, kAtLeast);
  EXPECT_LE(r.wallTime, kAtMost);
}

const std::string kHeadNote = " (client time limit exceeded while awaiting the reply headers)\n";

TEST(Deadline, RelayAcceptsButNeverReplies) {
  LoopbackServer relay("127.77.4.1", {{Step::readRequest(), Step::holdOpen()}});
  const ProcessResult r = run("127.77.4.1");
  EXPECT_EQ(r.out, "");
  const std::regex line(
      "HTTP request failed: Post \"http://127\\.77\\.4\\.1:8083/message\": read tcp "
      "127\\.0\\.0\\.1:[0-9]+->127\\.77\\.4\\.1:8083: i/o timeout" +
      std::regex_replace(kHeadNote, std::regex(R"([()])"), R"(\$&)"));
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  expectAboutTheDeadline(r);
}

TEST(Deadline, HeaderOneByteAtATimeNeverEnds) {
  LoopbackServer relay(
      "127.77.4.2",
      {{Step::readRequest(),
        Step::sendSlowly("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(100, 'z'), 500ms)}});
  const ProcessResult r = run("127.77.4.2");
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("i/o timeout" + kHeadNote), std::string::npos) << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  expectAboutTheDeadline(r);
}

// A relay whose accept queue is full: the connection attempt gets no answer.
TEST(Deadline, ConnectionAttemptNeverAnswered) {
  LoopbackServer relay("127.77.4.3", trvx::testnet::kRelayPort, /*backlog=*/0);
  ASSERT_TRUE(relay.ok()) << relay.error();
  // Fill the backlog; later SYNs are dropped and the client keeps waiting.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(fillers.back().get(), relay.address().sockAddr(), relay.address().length);
  }
  usleep(200'000);
  const ProcessResult r = run("127.77.4.3");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"http://127.77.4.3:8083/message\": dial tcp "
            "127.77.4.3:8083: i/o timeout" +
                kHeadNote);
  EXPECT_EQ(r.exitStatus, 1);
  expectAboutTheDeadline(r);
}

TEST(Deadline, BodyStallsAfterTheHeaders) {
  LoopbackServer relay(
      "127.77.4.4",
      {{Step::readRequest(), Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"),
        Step::holdOpen()}});
  const ProcessResult r = run("127.77.4.4");
  EXPECT_EQ(r.out, "Response status: 200 OK\n");
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d read tcp 127\.0\.0\.1:[0-9]+->127\.77\.4\.4:8083: i/o )"
      R"(timeout \(client time limit or cancellation interrupted reading the body\)\n)");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_EQ(r.exitStatus, 1);
  expectAboutTheDeadline(r);
}

}  // namespace
