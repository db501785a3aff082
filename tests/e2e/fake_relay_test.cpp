/*
 * Checks the scripted relay itself: first the pure functions that frame requests and build
 * replies, then whole relays with raw client sockets. The socket tests share one shape: start a
 * relay with a script, connect, send, and compare the bytes received or the requests on record
 * with what the script should give. Each test binds an address of its own, so they can run in
 * parallel although all but the IPv6 one use port 8083.
 */
#include "fake_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

using trvx::e2e::answerWith;
using trvx::e2e::completeRequestLength;
using trvx::e2e::FakeRelay;
using trvx::e2e::httpReply;
using trvx::e2e::Script;
using trvx::e2e::Step;
using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;

// ---- request framing ----

struct FramingCase {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string request;  // one complete request
};

// GoogleTest finds this by its argument type; without it a failure would print the struct as raw
// bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public testing::TestWithParam<FramingCase> {};

// Every proper prefix is incomplete; the whole is complete; bytes after it
// (the next request) do not change its length.
TEST_P(FramingTest, CompleteOnlyAtTheLastByte) {
  const std::string& r = GetParam().request;
  for (size_t cut = 0; cut < r.size(); ++cut) {
    // For json_body the last nine cuts already hold the whole head and must still be refused,
    // because the 9-byte body is not all there.
    EXPECT_FALSE(completeRequestLength(std::string_view(r).substr(0, cut)).has_value())
        << "complete after only " << cut << " bytes";
  }
  EXPECT_EQ(completeRequestLength(r), r.size());
  EXPECT_EQ(completeRequestLength(r + "GET / HTTP/1.1\r\n\r\n"), r.size());
}

// Each request must be exactly one message, as the test takes its size as the expected length. In
// name_inside_another_value the text before the first colon is X-Note, so the 99 is ignored. In
// body_holds_crlfcrlf the body is CRLF CRLF plus "ab", six bytes, and the head must end at the
// first blank line, not at the one in the body.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    testing::Values(
        FramingCase{"no_body", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:8083\r\n\r\n"},
        FramingCase{"json_body",
                    "POST /message HTTP/1.1\r\nHost: 127.0.0.1:8083\r\nContent-Length: 9\r\n"
                    "Content-Type: application/json\r\n\r\n{\"a\":\"b\"}"},
        FramingCase{"name_in_any_case_value_padded",
                    "POST / HTTP/1.1\r\ncontent-LENGTH: \t4 \r\n\r\nabcd"},
        FramingCase{"zero_length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        FramingCase{"name_inside_another_value",
                    "POST / HTTP/1.1\r\nX-Note: Content-Length: 99\r\nContent-Length: 2\r\n\r\nhi"},
        FramingCase{"body_holds_crlfcrlf",
                    "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n\r\n\r\nab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, ReplyHelper) {
  EXPECT_EQ(httpReply("200 OK", "fine"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
  EXPECT_EQ(httpReply("302 Found", "", {"Location: /next"}),
            "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
}

// ---- the relay over real sockets ----

// A plain blocking client socket; receives give up after a generous time so
// a broken relay fails the test instead of hanging it.
int connectClient(const FakeRelay& relay) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(relay.port());
  // IPv4 only: an IPv6 address gives -1 here, so the IPv6 test opens its own socket.
  if (inet_pton(AF_INET, relay.address().c_str(), &a.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Without TCP_NODELAY the kernel could hold back small sends and merge them, and the
  // byte-by-byte test would exercise fewer partial reads.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads exactly n bytes (fewer if the stream ends or fails first).
std::string receive(int fd, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    // Asks for no more than is still missing, so bytes after the n-th stay in the socket for the
    // caller's next recv.
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// The declared 25 must match the body, in which the escaped newline is a backslash and an n, two
// bytes. Too large a number would leave the relay waiting for more; too small a one would spill
// the rest into the next request. The Host value can stay the same on other addresses, since the
// relay does not look at it.
const std::string kRequest =
    "POST /message HTTP/1.1\r\nHost: 127.77.250.1:8083\r\nUser-Agent: t\r\n"
    "Content-Length: 25\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n"
    "{\"userId\":7,\"type\":\"h\\n\"}";

TEST(FakeRelay, RecordsTheRequestByteForByteAndAnswers) {
  const std::string reply = httpReply("200 OK", "accepted");
  FakeRelay relay("127.77.250.1", {answerWith(reply)});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  EXPECT_EQ(relay.port(), 8083);
  const int fd = connectClient(relay);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Head byte by byte, body in two pieces: the relay must put them together.
  const size_t headEnd = kRequest.find("\r\n\r\n") + 4;
  for (size_t i = 0; i < headEnd; ++i) sendAll(fd, kRequest.substr(i, 1));
  sendAll(fd, kRequest.substr(headEnd, 5));
  sendAll(fd, kRequest.substr(headEnd + 5));
  EXPECT_EQ(receive(fd, reply.size()), reply);
  ASSERT_TRUE(relay.waitForRequests(1, kGenerous));
  ASSERT_EQ(relay.requests(0).size(), 1u);
  EXPECT_EQ(relay.requests(0)[0], kRequest);
  EXPECT_EQ(relay.connectionCount(), 1u);
  EXPECT_TRUE(relay.requests(1).empty());
  ::close(fd);
}

TEST(FakeRelay, TwoRequestsInOneSendAreTwoRecords) {
  const std::string second = "GET /next HTTP/1.1\r\nHost: h\r\nReferer: http://h/message\r\n\r\n";
  FakeRelay relay("127.77.250.2", {{Step::readRequest(), Step::send("A"), Step::readRequest(),
                                    Step::send("B"), Step::holdOpen()}});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  const int fd = connectClient(relay);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Both requests may arrive in one read. The second has no Content-Length and so ends at its
  // blank line; it waits in the worker's pending bytes until the second read step takes it.
  sendAll(fd, kRequest + second);
  EXPECT_EQ(receive(fd, 2), "AB");
  ASSERT_TRUE(relay.waitForRequests(2, kGenerous));
  EXPECT_EQ(relay.requests(0), (std::vector<std::string>{kRequest, second}));
  ::close(fd);
}

TEST(FakeRelay, ScriptsGoByConnectionAndTheLastRepeats) {
  FakeRelay relay("127.77.250.3", {answerWith("first"), answerWith("second")});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  std::vector<std::string> answers;
  // Each client has its answer before the next connects, so the connection indexes follow the
  // loop: 0, 1, 2, and index 2 falls back to the last script.
  for (int i = 0; i < 3; ++i) {
    const int fd = connectClient(relay);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sendAll(fd, kRequest);
    answers.push_back(receive(fd, i == 0 ? 5 : 6));
    ::close(fd);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_EQ(relay.connectionCount(), 3u);
  EXPECT_EQ(relay.allRequests(), (std::vector<std::string>{kRequest, kRequest, kRequest}));
}

TEST(FakeRelay, CloseEndsTheStreamAfterTheReply) {
  FakeRelay relay("127.77.250.4", {{Step::readRequest(), Step::send("bye"), Step::close()}});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  const int fd = connectClient(relay);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sendAll(fd, kRequest);
  EXPECT_EQ(receive(fd, 3), "bye");
  char c;
  // The relay has read the whole request, so its close is orderly and recv returns 0; unread bytes
  // would have made it a reset.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "expected the end of the stream";
  ::close(fd);
}

TEST(FakeRelay, ResetIsSeenAsAReset) {
  FakeRelay relay("127.77.250.5", {{Step::readRequest(), Step::reset()}});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  const int fd = connectClient(relay);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sendAll(fd, kRequest);
  char c;
  errno = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  ::close(fd);
}

TEST(FakeRelay, SendSlowlyDeliversEveryByteInOrder) {
  const std::string reply = httpReply("200 OK", "slow");
  // The 42-byte reply takes 41 pauses of 1 ms. The "!" after it shows that a pause that ran its
  // full time lets the script go on.
  FakeRelay relay("127.77.250.6", {{Step::readRequest(), Step::sendSlowly(reply, 1ms),
                                    Step::sleep(1ms), Step::send("!"), Step::holdOpen()}});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  const int fd = connectClient(relay);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sendAll(fd, kRequest);
  EXPECT_EQ(receive(fd, reply.size() + 1), reply + "!");
  ::close(fd);
}

TEST(FakeRelay, ARequestCutShortIsRecordedAsFarAsItCame) {
  FakeRelay relay("127.77.250.7", {answerWith("unused")});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  const int fd = connectClient(relay);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Three bytes short of complete: 22 of the 25 body bytes arrive. The half-close ends the relay's
  // read but leaves this side able to receive, so the relay's own close can be seen below.
  const std::string partial = kRequest.substr(0, kRequest.size() - 3);
  sendAll(fd, partial);
  ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(relay.waitForRequests(1, kGenerous));
  EXPECT_EQ(relay.requests(0), std::vector<std::string>{partial});
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the relay should close after the client went away";
  ::close(fd);
}

// A call step runs on the connection's thread between its neighbours; once
// the connection is finished, what the client sent last is on record.
TEST(FakeRelay, CallRunsBetweenStepsAndFinishedRecordsAreFinal) {
  // Declared before the relay, so it is destroyed after the relay has joined the thread that
  // increments it.
  std::atomic<int> calls{0};
  FakeRelay relay("127.77.250.11", {{Step::readRequest(), Step::call([&] { ++calls; }),
                                     Step::send("A"), Step::readRequest()}});
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  const int fd = connectClient(relay);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sendAll(fd, kRequest);
  EXPECT_EQ(receive(fd, 1), "A");
  EXPECT_EQ(calls.load(), 1);
  // The worker is still inside its second read step, so nothing is finished; 0 ms makes this a
  // check without waiting.
  EXPECT_FALSE(relay.waitForFinished(1, 0ms));
  sendAll(fd, "after the reply");
  ::close(fd);
  ASSERT_TRUE(relay.waitForFinished(1, kGenerous));
  EXPECT_EQ(relay.requests(0), (std::vector<std::string>{kRequest, "after the reply"}));
  EXPECT_EQ(calls.load(), 1);
}

TEST(FakeRelay, StopsWithoutWaitingForClients) {
  {
    FakeRelay nobodyCame("127.77.250.8", {answerWith("x")});
    ASSERT_TRUE(nobodyCame.listening()) << nobodyCame.bindError();
  }
  // Kept outside the block, so the client sockets outlive the relay and can see how it closed
  // them.
  int sleeper = -1;
  int holder = -1;
  {
    const auto kLongTime = std::chrono::hours(1);
    FakeRelay relay("127.77.250.9", {{Step::sleep(kLongTime)}, answerWith("held")});
    ASSERT_TRUE(relay.listening()) << relay.bindError();
    sleeper = connectClient(relay);
    holder = connectClient(relay);
    ASSERT_GE(sleeper, 0);
    ASSERT_GE(holder, 0);
    sendAll(holder, kRequest);
    EXPECT_EQ(receive(holder, 4), "held");
    ASSERT_TRUE(relay.waitForConnections(2, kGenerous));
  }  // must return although one connection sleeps an hour and one is held open
  char c;
  EXPECT_EQ(::recv(sleeper, &c, 1, 0), 0);
  EXPECT_EQ(::recv(holder, &c, 1, 0), 0);
  ::close(sleeper);
  ::close(holder);
}

TEST(FakeRelay, BindFailureFailsTheTest) {
  FakeRelay first("127.77.250.10", {answerWith("x")});
  ASSERT_TRUE(first.listening()) << first.bindError();
  // The macro wants exactly one failure containing the given text. The relay's own ADD_FAILURE
  // supplies it, so a failing check inside the block would make two and fail the test.
  EXPECT_NONFATAL_FAILURE(
      {
        FakeRelay second("127.77.250.10", {answerWith("x")});
        EXPECT_FALSE(second.listening());
        EXPECT_EQ(second.bindError(), "bind 127.77.250.10:8083: Address already in use");
      },
      "fake relay cannot listen: bind 127.77.250.10:8083");
}

TEST(FakeRelay, Ipv6LoopbackOnAnyPort) {
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binds ::1 with port 0 just to learn whether the address exists; the socket is closed before
  // the relay starts.
  const bool haveIpv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback here";

  FakeRelay relay("::1", {answerWith("six")}, 0);
  ASSERT_TRUE(relay.listening()) << relay.bindError();
  ASSERT_NE(relay.port(), 0);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sin6_port = htons(relay.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  sendAll(fd, kRequest);
  EXPECT_EQ(receive(fd, 3), "six");
  ::close(fd);
  EXPECT_EQ(relay.allRequests(), std::vector<std::string>{kRequest});
}

}  // namespace
