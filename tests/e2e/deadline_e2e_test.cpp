// The 10-second limit on the whole exchange, against relays that stall at each
// stage. Each case waits out the deadline, so each is a test of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "fake_relay.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using trvx::e2e::FakeRelay;
using trvx::e2e::ProcessResult;
using trvx::e2e::Step;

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
  FakeRelay relay("127.77.4.1", {{Step::readRequest(), Step::holdOpen()}});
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
  FakeRelay relay(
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
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8083);
  inet_pton(AF_INET, "127.77.4.3", &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // Fill the backlog; later SYNs are dropped and the client keeps waiting.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  usleep(200'000);
  const ProcessResult r = run("127.77.4.3");
  for (int fd : fillers) close(fd);
  close(listener);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "HTTP request failed: Post \"http://127.77.4.3:8083/message\": dial tcp "
            "127.77.4.3:8083: i/o timeout" +
                kHeadNote);
  EXPECT_EQ(r.exitStatus, 1);
  expectAboutTheDeadline(r);
}

TEST(Deadline, BodyStallsAfterTheHeaders) {
  FakeRelay relay(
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
