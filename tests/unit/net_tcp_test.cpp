/*
 * Drives TcpStream over real loopback sockets and compares the results, often down to the exact
 * error text. The connect tests set up their own LoopbackServer, while the read, reuse and write
 * tests share ConnectedPair, whose open() listens, dials and accepts. After that a test works our
 * end through TcpStream and the other end through raw calls on the peer descriptor. Expected I/O
 * errors carry the connection's own address texts, so they are built from the live stream. Tests
 * that change a signal action put the old one back before their closing assertions.
 */
#include "net/tcp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "net/resolver.hpp"
#include "net/unique_fd.hpp"

namespace {

using trvx::net::Address;
using trvx::net::Deadline;
using trvx::net::TcpStream;
using trvx::net::UniqueFd;
using trvx::testnet::LoopbackServer;
using namespace std::chrono_literals;

// Every wait in these tests that is not the subject of the test gets this much.
constexpr auto kGenerous = 10s;
// The same ten seconds as kGenerous, as the plain count of milliseconds poll(2) takes; change the
// two together.
constexpr int kGenerousMs = 10000;

// A connected pair: our TcpStream and the accepted peer socket.
struct Connection {
  // Null when the dial failed, so it has to be checked before use.
  std::unique_ptr<TcpStream> stream;
  UniqueFd peer;
};

// Dials and then accepts on one thread. That works because the kernel completes the handshake for
// a listening socket before anyone calls accept. A failure is recorded without stopping the test,
// and the returned Connection then has a null stream or an invalid peer, which the caller must
// check.
Connection connectTo(LoopbackServer& listener) {
  Connection c;
  auto s = TcpStream::connectTo(listener.address(), Deadline::after(kGenerous));
  if (!s) {
    ADD_FAILURE() << s.error().message;
    return c;
  }
  c.stream = std::move(s.value());
  c.peer = listener.accept();
  if (!c.peer.valid()) ADD_FAILURE() << "listener saw no connection";
  return c;
}

// Lingering switched on with a timeout of zero makes close() send a reset instead of an orderly
// FIN. It has to be set while the descriptor is still open.
void resetOnClose(int fd) {
  const linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

std::string expectedIoError(const TcpStream& s, const char* op, const std::string& cause) {
  return std::string(op) + " tcp " + s.localText() + "->" + s.peerText() + ": " + cause;
}

// A connected pair on a loopback address, for the tests of reading and
// writing: `c` is our TcpStream and the accepted peer.
class ConnectedPair : public testing::Test {
 protected:
  // Listens on ip and connects to it; the test fails when either fails.
  void open(const char* ip) {
    // The server is built here and not in a constructor because each test chooses its own address.
    listener.emplace(ip);
    ASSERT_TRUE(listener->ok()) << listener->error();
    c = connectTo(*listener);
    // A failed ASSERT returns from open() only. Tests therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, without which they would go on to dereference a null stream.
    ASSERT_TRUE(c.stream && c.peer.valid());
  }

  // Declared before `c`, so it is destroyed after it: both ends of the connection close before the
  // listener goes.
  std::optional<LoopbackServer> listener;
  Connection c;
};

// The three empty classes only give the tests separate suite names over the same fixture, so that
// a filter such as TcpRead.* selects one group.
class TcpRead : public ConnectedPair {};
class TcpReuse : public ConnectedPair {};
class TcpWrite : public ConnectedPair {};

// ---- connecting ----

TEST(TcpConnect, RefusedNamesAddressAndCause) {
  // A port that is bound but not listening refuses connections, and keeping it bound stops another
  // process from listening there during the test.
  LoopbackServer closed("127.78.1.1", 0, LoopbackServer::kBoundOnly);
  ASSERT_TRUE(closed.ok()) << closed.error();
  const std::string port = std::to_string(closed.address().port());
  auto s = TcpStream::connect("127.78.1.1", closed.address().port(), Deadline::after(kGenerous));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "dial tcp 127.78.1.1:" + port + ": connect: connection refused");
}

TEST(TcpConnect, RefusedIpv6InBrackets) {
  LoopbackServer closed("::1", 0, LoopbackServer::kBoundOnly);
  if (!closed.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << closed.error();
  const std::string port = std::to_string(closed.address().port());
  auto s = TcpStream::connect("::1", closed.address().port(), Deadline::after(kGenerous));
  ASSERT_FALSE(s.ok());
  // The brackets keep the colons of the address apart from the one before the port, though
  // connect() was given the bare "::1".
  EXPECT_EQ(s.error().message, "dial tcp [::1]:" + port + ": connect: connection refused");
}

TEST(TcpConnect, Ipv6Loopback) {
  LoopbackServer listener("::1");
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << listener.error();
  auto s = TcpStream::connect("::1", listener.address().port(), Deadline::after(kGenerous));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s.value()->peerText(), "[::1]:" + std::to_string(listener.address().port()));
}

TEST(TcpConnect, ByNameThroughTheResolver) {
  LoopbackServer listener("127.0.0.1");
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto s = TcpStream::connect("localhost", listener.address().port(), Deadline::after(kGenerous));
  ASSERT_TRUE(s.ok()) << s.error().message;
  // The listener is on IPv4 alone, so if the name also yields ::1, that attempt must not end the
  // dial.
  EXPECT_EQ(s.value()->peerText(), "127.0.0.1:" + std::to_string(listener.address().port()));
  EXPECT_TRUE(listener.accept().valid());
}

TEST(TcpConnect, LookupFailureIsADialError) {
  auto s = TcpStream::connect("", 8083, Deadline::after(kGenerous));
  ASSERT_FALSE(s.ok());
  // No address follows "dial tcp" here, unlike in the refusals above, because the lookup failed
  // before there was one to dial.
  EXPECT_EQ(s.error().message, "dial tcp: lookup : no such host");
}

TEST(TcpConnect, TriesEveryAddressInTurn) {
  LoopbackServer refusing("127.78.1.2", 0, LoopbackServer::kBoundOnly);
  LoopbackServer listening("127.78.1.3");
  ASSERT_TRUE(refusing.ok()) << refusing.error();
  ASSERT_TRUE(listening.ok()) << listening.error();
  auto s =
      TcpStream::connectAny({refusing.address(), listening.address()}, Deadline::after(kGenerous));
  ASSERT_TRUE(s.ok()) << s.error().message;
  // Only the second address listens, so this text shows that the refusal by the first did not end
  // the attempt.
  EXPECT_EQ(s.value()->peerText(), listening.address().text());
  EXPECT_TRUE(listening.accept().valid());
}

TEST(TcpConnect, AllFailingReportsTheLastAddress) {
  LoopbackServer first("127.78.1.4", 0, LoopbackServer::kBoundOnly);
  LoopbackServer last("127.78.1.5", 0, LoopbackServer::kBoundOnly);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(last.ok()) << last.error();
  auto s = TcpStream::connectAny({first.address(), last.address()}, Deadline::after(kGenerous));
  ASSERT_FALSE(s.ok());
  // Both addresses refuse with the same cause, so the address in the message is what tells which
  // attempt was reported.
  EXPECT_EQ(s.error().message,
            "dial tcp " + last.address().text() + ": connect: connection refused");
}

TEST(TcpConnect, PassedDeadlineSendsNothing) {
  LoopbackServer listener("127.78.1.6");
  ASSERT_TRUE(listener.ok()) << listener.error();
  // The deadline has passed by the time it is looked at. Listing one address twice keeps the
  // expected message the same whichever entry it names.
  auto s = TcpStream::connectAny({listener.address(), listener.address()}, Deadline::after(0ms));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "dial tcp " + listener.address().text() + ": i/o timeout");
  // The kernel completes loopback handshakes by itself, so a stray attempt would be waiting in the
  // accept queue.
  EXPECT_FALSE(listener.hasPendingConnection());
}

// A listener whose backlog is full drops new SYNs, so a connection attempt
// hangs the way one to an unreachable host does, without leaving loopback.
TEST(TcpConnect, DeadlineEndsAConnectThatNeverCompletes) {
  LoopbackServer listener("127.78.1.7", 0, /*backlog=*/0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  constexpr int kMaxFillers = 16;
  constexpr int kFillerWaitMs = 300;
  std::vector<UniqueFd> fillers;
  bool stuck = false;
  // Adds non-blocking connections until one stays unanswered, since how many a backlog of 0 admits
  // depends on the system. Completed ones return from poll at once, and the loop ends at the first
  // full 300 ms wait.
  for (int i = 0; i < kMaxFillers && !stuck; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), listener.address().sockAddr(), listener.address().length) != 0 &&
        errno == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      // Zero means the time ran out with no event. A connection that completed or failed would
      // have made the descriptor ready and poll return 1.
      stuck = ::poll(&p, 1, kFillerWaitMs) == 0;
    }
    // Kept open until the test ends, so the queue stays occupied while the stream below dials.
    fillers.push_back(std::move(fd));
  }
  if (!stuck)
    GTEST_SKIP() << "a loopback listener with a full backlog still completes connections here";

  auto s = TcpStream::connectTo(listener.address(), Deadline::after(300ms));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "dial tcp " + listener.address().text() + ": i/o timeout");
}

// ---- reading ----

TEST_F(TcpRead, DataThenOrderlyEnd) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.1"));
  EXPECT_EQ(c.stream->peerText(), listener->address().text());
  EXPECT_TRUE(c.stream->reusable()) << "idle connection, peer silent";

  const std::string sent = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(::send(c.peer.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  // Nothing unread is left on the peer's side, so this close is orderly and the bytes already sent
  // still arrive ahead of the end.
  c.peer.reset();

  std::string got;
  char buf[4];  // small on purpose: several reads per reply
  const Deadline deadline = Deadline::after(kGenerous);
  // The reply is 19 bytes, so buffers of 4 need at least five reads, and one more returns 0 for
  // the end. One deadline covers them all.
  for (;;) {
    auto n = c.stream->read(buf, sizeof buf, deadline);
    ASSERT_TRUE(n.ok()) << n.error().message;
    if (n.value() == 0) break;
    ASSERT_LE(n.value(), sizeof buf);
    got.append(buf, n.value());
  }
  EXPECT_EQ(got, sent);
  // The end stays the end.
  auto again = c.stream->read(buf, sizeof buf, deadline);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value(), 0u);
  // The reading side has seen the end of the stream, so the connection can't carry another
  // exchange.
  EXPECT_FALSE(c.stream->reusable());
}

TEST_F(TcpRead, PeerAcceptsAndClosesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.2"));
  c.peer.reset();
  char buf[16];
  auto n = c.stream->read(buf, sizeof buf, Deadline::after(kGenerous));
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(n.value(), 0u);
}

TEST_F(TcpRead, TimesOutAtTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.3"));
  char buf[16];
  auto n = c.stream->read(buf, sizeof buf, Deadline::after(200ms));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message, expectedIoError(*c.stream, "read", "i/o timeout"));
  // rfind with position 0 can match only at the start, which makes this a "begins with" test.
  EXPECT_EQ(c.stream->localText().rfind("127.", 0), 0u) << c.stream->localText();
  // Nothing arrived and the peer is still open, so it is the timed-out read that rules out reuse;
  // an idle connection with a silent peer counts as reusable.
  EXPECT_FALSE(c.stream->reusable());
}

TEST_F(TcpRead, PassedDeadlineWinsOverWaitingBytes) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.4"));
  // With a byte waiting, a read that tried the socket before checking the deadline would succeed
  // and fail this test.
  ASSERT_EQ(::send(c.peer.get(), "x", 1, 0), 1);
  char buf[16];
  auto n = c.stream->read(buf, sizeof buf, Deadline::after(0ms));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message, expectedIoError(*c.stream, "read", "i/o timeout"));
}

TEST_F(TcpRead, ResetByPeer) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.5"));
  resetOnClose(c.peer.get());
  c.peer.reset();
  char buf[16];
  auto n = c.stream->read(buf, sizeof buf, Deadline::after(kGenerous));
  ASSERT_FALSE(n.ok());
  // The outer "read" names the operation and the inner one the system call that failed; a timeout
  // has no inner part.
  EXPECT_EQ(n.error().message,
            expectedIoError(*c.stream, "read", "read: connection reset by peer"));
}

TEST_F(TcpRead, ZeroCapacityReadsNothing) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.6"));
  ASSERT_EQ(::send(c.peer.get(), "ab", 2, 0), 2);
  char buf[4] = {};
  // Here 0 does not mean the end of the stream: the loop below must still receive both bytes.
  auto zero = c.stream->read(buf, 0, Deadline::after(kGenerous));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value(), 0u);
  std::string got;
  while (got.size() < 2) {
    auto n = c.stream->read(buf, sizeof buf, Deadline::after(kGenerous));
    ASSERT_TRUE(n.ok() && n.value() > 0);
    got.append(buf, n.value());
  }
  EXPECT_EQ(got, "ab");
}

// Lock-free atomics are safe to touch from a signal handler.
std::atomic<int> gSignalsSeen{0};
void countSignal(int) { ++gSignalsSeen; }

// Signals arriving while the read waits interrupt poll(2) with EINTR; the
// read must go on waiting instead of failing.
TEST_F(TcpRead, SurvivesSignalsWhileWaiting) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.7"));

  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: every wait sees EINTR
  // The default action of SIGUSR1 ends the process, so the handler must be in place before the
  // thread starts sending.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  gSignalsSeen = 0;

  // Taken on the test's own thread; inside the lambda pthread_self() would name the sender
  // instead.
  const pthread_t reader = ::pthread_self();
  constexpr int kSignals = 20;
  std::thread nuisance([&] {
    // Twenty signals 5 ms apart keep interrupting the wait for about 100 ms, and then a single
    // byte lets the read finish.
    for (int i = 0; i < kSignals; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
    (void)!::send(c.peer.get(), "x", 1, 0);
  });
  char buf[4];
  auto n = c.stream->read(buf, sizeof buf, Deadline::after(kGenerous));
  // Joined before the old action returns, since a late SIGUSR1 could then end the process, and
  // before any ASSERT, since leaving with a joinable thread calls std::terminate.
  nuisance.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(n.ok()) << n.error().message;
  ASSERT_EQ(n.value(), 1u);
  EXPECT_EQ(buf[0], 'x');
  // Not compared with 20, because signals of one kind that are pending together merge into one.
  EXPECT_GT(gSignalsSeen.load(), 0);
}

TEST_F(TcpReuse, UnaskedBytesMakeTheConnectionUnusable) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.8"));
  EXPECT_TRUE(c.stream->reusable());
  ASSERT_EQ(::send(c.peer.get(), "junk", 4, 0), 4);
  // Wait (without reading) until the bytes have arrived.
  pollfd p{c.stream->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kGenerousMs), 1);
  EXPECT_FALSE(c.stream->reusable());
}

TEST_F(TcpReuse, PeerCloseMakesTheConnectionUnusable) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.2.9"));
  c.peer.reset();
  pollfd p{c.stream->fd(), POLLIN, 0};
  // An orderly close also makes the descriptor readable, so POLLIN reports it; without this wait
  // reusable() might run before the close arrives.
  ASSERT_EQ(::poll(&p, 1, kGenerousMs), 1);
  EXPECT_FALSE(c.stream->reusable());
}

// ---- writing ----

TEST_F(TcpWrite, LargeWriteThroughSmallBuffersArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.3.1"));
  // A tiny send buffer forces short sends and EAGAIN waits on the way. (The
  // receive side keeps its size: shrinking both makes some TCP stacks crawl.)
  constexpr int kSmallBuffer = 4096;
  ::setsockopt(c.stream->fd(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);

  constexpr size_t kBytes = 2 << 20;
  std::string data(kBytes, '\0');
  // Steps through the alphabet by 7 and shifts by one more every 251 bytes, so lost or swapped
  // pieces show up. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where the plain step would
  // give 'p'.
  for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);

  std::string received;
  // The peer has to be drained while writeAll runs, or the 2 MiB would fill the socket buffers and
  // the write would stall until its deadline. `received` belongs to this thread until the join.
  std::thread reader([&] {
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(c.peer.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  // The result is kept and checked only after the join. The shutdown that follows runs in either
  // case, because it is what ends the reader's loop.
  auto w = c.stream->writeAll(data, Deadline::after(kGenerous));
  ::shutdown(c.stream->fd(), SHUT_WR);
  reader.join();
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_EQ(received.size(), data.size());
  // A plain comparison keeps a failure from printing both 2 MiB strings.
  EXPECT_TRUE(received == data) << "bytes arrived changed or out of order";
}

TEST_F(TcpWrite, PeerNeverReadsTimesOut) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.3.2"));
  constexpr int kSmallBuffer = 4096;
  ::setsockopt(c.stream->fd(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
  ::setsockopt(c.peer.get(), SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
  // 64 MiB is far more than the reduced buffers can take in, so the write can't finish without a
  // reader.
  const std::string data(64 << 20, 'x');
  auto w = c.stream->writeAll(data, Deadline::after(300ms));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, expectedIoError(*c.stream, "write", "i/o timeout"));
}

// Writing to a peer that has gone must come back as an error value: with
// SIGPIPE at its default action, a raised signal would kill this process.
TEST_F(TcpWrite, PeerGoneIsAnErrorNotSigpipe) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.3.3"));
  struct sigaction dfl {};
  struct sigaction old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  c.peer.reset();  // orderly close; our first write draws a reset, later ones EPIPE
  const std::string chunk(64 << 10, 'x');
  constexpr int kMaxWrites = 200;
  trvx::Status w = trvx::Ok{};
  // The first write may succeed, as the kernel merely queues it. The 1 ms pauses let the peer's
  // reset come back, and the limit of 200 writes ends the loop if no error ever appears.
  for (int i = 0; i < kMaxWrites && w.ok(); ++i) {
    w = c.stream->writeAll(chunk, Deadline::after(kGenerous));
    if (w.ok()) std::this_thread::sleep_for(1ms);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(w.ok()) << "writes to a closed peer kept succeeding";
  const std::string prefix =
      "write tcp " + c.stream->localText() + "->" + c.stream->peerText() + ": write: ";
  const std::string& msg = w.error().message;
  // Which cause appears depends on whether the write meets the reset itself or a socket already
  // marked as broken, so both are accepted.
  EXPECT_TRUE(msg == prefix + "broken pipe" || msg == prefix + "connection reset by peer") << msg;
  EXPECT_FALSE(c.stream->reusable());
}

TEST_F(TcpWrite, PassedDeadlineWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(open("127.78.3.4"));
  auto w = c.stream->writeAll("POST", Deadline::after(0ms));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, expectedIoError(*c.stream, "write", "i/o timeout"));
  pollfd p{c.peer.get(), POLLIN, 0};
  // A timeout of 0 only looks: a result of 0 means nothing is readable at the peer.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "bytes went out after the deadline";
}

}  // namespace
