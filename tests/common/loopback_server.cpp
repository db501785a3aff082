/*
 * Runs a loopback TCP server for tests, with blocking client calls to talk to it. The constructor
 * binds the socket, and serve() starts an acceptor thread that gives each connection a worker,
 * which does the TLS handshake if one is wanted and then plays the role. Workers put what they see
 * into lists guarded by mutex_ and notify changed_, on which the waitFor methods of the server
 * sleep. A Connection's waits also watch the read end of a pipe: stop() closes the write end,
 * which wakes them, and then joins the threads.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace trvx::testnet {

namespace {

constexpr size_t kChunk = 64 * 1024;
// How long a blocking socket (a Blocking session's, an accept()ed one, a
// client's) waits for each read or write, and accept() for a connection.
constexpr int kGenerousMs = 10'000;

enum class Wait { kReady, kStopped, kTimedOut };

// Waits for events on fd (or only for the stop signal when fd < 0) up to
// timeoutMs (-1: no limit). The stop signal wins over everything else.
Wait waitFor(int fd, short events, int stopFd, int timeoutMs = -1) {
  for (;;) {
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    // With fd < 0 only the stop entry is polled, which turns the call into a sleep that stop() can
    // cut short.
    const int rc = ::poll(p, fd >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Wait::kTimedOut;
    // A failed poll counts as stopped, so that callers give up instead of trying again.
    if (rc < 0 || p[0].revents != 0) return Wait::kStopped;
    return Wait::kReady;
  }
}

// Both are negative, to stay apart from a byte count and from the 0 that marks the end of the
// stream.
constexpr ssize_t kWouldBlock = -1;
constexpr ssize_t kFailed = -2;

// Reads what is there without waiting: the count, 0 at the end of the
// stream, kWouldBlock (with the events to wait for in `wants`) or kFailed.
ssize_t readNow(int fd, SSL* ssl, char* buf, size_t cap, short& wants) {
  if (ssl == nullptr) {
    for (;;) {
      const ssize_t n = ::recv(fd, buf, cap, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wants = POLLIN;
        return kWouldBlock;
      }
      return kFailed;
    }
  }
  const int rc = SSL_read(ssl, buf, static_cast<int>(std::min(cap, size_t{INT32_MAX})));
  if (rc > 0) return rc;
  const int code = SSL_get_error(ssl, rc);
  // SSL_get_error also looks at the thread's error queue, so an entry left behind could make a
  // later call look failed.
  ERR_clear_error();
  switch (code) {
    case SSL_ERROR_WANT_READ:
      wants = POLLIN;
      return kWouldBlock;
    // A TLS read may first have to write protocol data, so the event to wait for is not always
    // POLLIN.
    case SSL_ERROR_WANT_WRITE:
      wants = POLLOUT;
      return kWouldBlock;
    // Only the peer's close_notify counts as the end of the stream; a TCP close without one falls
    // through to kFailed.
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      return kFailed;
  }
}

// Makes a write to a peer that has gone fail with EPIPE instead of ending the
// test process: OpenSSL writes with write(2), and SIGPIPE goes to the
// writing thread.
void blockSigpipe() {
  // The mask belongs to the calling thread, which is why serveConnection sets it on each worker.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool isLoopback(const net::Address& a) {
  if (a.family() == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    // The whole 127 network counts. Host order puts the first byte on top, so 0x7F000002 >> 24 is
    // 127.
    return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
  }
  // An IPv4 loopback address mapped into IPv6 does not pass.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

// The address of a loopback ip, or nullopt with the reason in error.
std::optional<net::Address> loopbackAddress(const std::string& ip, uint16_t port,
                                            std::string& error) {
  // The server's bind and connectTo both get their address here, so neither leaves the machine.
  std::optional<net::Address> a = net::parseIpLiteral(ip, port);
  if (!a) {
    error = "not an IP address: " + ip;
  } else if (!isLoopback(*a)) {
    error = "not a loopback address: " + ip;
    a.reset();
  }
  return a;
}

void setTimeouts(int fd) {
  const timeval tv{kGenerousMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Turns off Nagle's algorithm, so a small write goes out at once instead of waiting for earlier
// data to be acknowledged.
void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// ---- Connection ----

Connection::Connection(net::UniqueFd fd, int stopFd, size_t index)
    : fd_(std::move(fd)), stopFd_(stopFd), index_(index) {}

Connection::~Connection() {
  // SSL_set_fd leaves the descriptor with its owner, so fd_ closes it after this body. No
  // close_notify is sent here; that takes closeNotify().
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool Connection::acceptTls(SSL_CTX* ctx, std::string& sni, std::string& error) {
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, fd());
  bool ok = false;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_accept(ssl_);
    if (rc == 1) {
      ok = true;
      break;
    }
    const int code = SSL_get_error(ssl_, rc);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      error = testcerts::drainErrors();
      if (error.empty()) error = "the client went away";
      break;
    }
    // The socket does not block, so SSL_accept is repeated each time the socket is ready in the
    // direction OpenSSL asked for.
    if (waitFor(fd(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, stopFd_) != Wait::kReady) {
      error = "the server stopped during the handshake";
      break;
    }
  }
  // The name is read after a failure too: a client that rejects the certificate has already sent
  // it.
  if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) sni = name;
  if (!ok) notified_ = true;  // nothing to close politely
  return ok;
}

// Appends what one read brings and returns its size, 0 at the end of the stream, or -1 on a
// failure or a stop.
ssize_t Connection::readSome(std::string& out) {
  char buf[kChunk];
  for (;;) {
    short wants = 0;
    // Reading comes before waiting because OpenSSL may hold decrypted bytes that poll() on the
    // socket cannot see.
    const ssize_t n = readNow(fd(), ssl_, buf, sizeof buf, wants);
    if (n >= 0) {
      out.append(buf, static_cast<size_t>(n));
      return n;
    }
    if (n == kFailed || waitFor(fd(), wants, stopFd_) != Wait::kReady) return -1;
  }
}

bool Connection::readExactly(size_t n, std::string& out) {
  // out may already hold the earlier parts of a message, so the goal is counted from its present
  // size.
  const size_t want = out.size() + n;
  while (out.size() < want) {
    char buf[kChunk];
    short wants = 0;
    // Asking for no more than is missing leaves the bytes behind for the next reader, such as
    // tunnel data sent right after a SOCKS5 request.
    const ssize_t got = readNow(fd(), ssl_, buf, std::min(sizeof buf, want - out.size()), wants);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got != kWouldBlock || waitFor(fd(), wants, stopFd_) != Wait::kReady) return false;
  }
  return true;
}

bool Connection::writeAll(std::string_view data) {
  while (!data.empty()) {
    short wants = POLLOUT;
    if (ssl_ == nullptr) {
      const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    } else {
      const size_t piece = std::min(data.size(), size_t{INT32_MAX});
      // After a WANT result data is unchanged, so the retry passes the same pointer and length, as
      // OpenSSL requires.
      const int rc = SSL_write(ssl_, data.data(), static_cast<int>(piece));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      const int code = SSL_get_error(ssl_, rc);
      ERR_clear_error();
      if (code == SSL_ERROR_WANT_READ) {
        wants = POLLIN;
      } else if (code != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    }
    if (waitFor(fd(), wants, stopFd_) != Wait::kReady) return false;
  }
  return true;
}

// True when the whole time has passed, false when the server stops first; runScript ends the
// script on false.
bool Connection::pause(std::chrono::milliseconds d) {
  constexpr auto kMaxPoll = std::chrono::milliseconds(std::numeric_limits<int>::max());
  return waitFor(-1, 0, stopFd_, static_cast<int>(std::min(d, kMaxPoll).count())) ==
         Wait::kTimedOut;
}

void Connection::drainUntilEnd() {
  std::string dropped;
  while (readSome(dropped) > 0) dropped.clear();
}

void Connection::resetOnClose() {
  // Linger switched on with a time of zero makes close() drop unsent data and send a reset instead
  // of the normal end.
  const linger lg{1, 0};
  ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  reset_ = true;
}

void Connection::closeNotify() {
  if (ssl_ == nullptr || notified_ || reset_) return;
  // pump() may already have notified this side before serveConnection calls here again, and the
  // flag keeps that to one close_notify.
  notified_ = true;
  // A single call sends close_notify without waiting for the peer's.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

// Copies bytes both ways on this one thread until either side ends or fails. There is no
// half-close: the end of one direction ends both.
void Connection::pump(Connection& other) {
  char buf[kChunk];
  Connection* sides[2] = {this, &other};
  short wants[2] = {POLLIN, POLLIN};
  int ended = -1;
  while (ended < 0) {
    for (int i = 0; i < 2 && ended < 0; ++i) {
      // Each side is read until it would block, because bytes already inside OpenSSL would not
      // wake the poll below. That last read also sets the event to wait for.
      for (;;) {
        const ssize_t n = readNow(sides[i]->fd(), sides[i]->ssl_, buf, sizeof buf, wants[i]);
        if (n == kWouldBlock) break;
        if (n <= 0 || !sides[1 - i]->writeAll(std::string_view(buf, static_cast<size_t>(n)))) {
          ended = i;
          break;
        }
      }
    }
    if (ended >= 0) break;
    pollfd p[3] = {{stopFd_, POLLIN, 0}, {fd(), wants[0], 0}, {other.fd(), wants[1], 0}};
    const int rc = ::poll(p, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    // A stop returns without a close_notify to either side.
    if (rc < 0 || p[0].revents != 0) return;
  }
  sides[1 - ended]->closeNotify();
}

std::unique_ptr<Connection> Connection::connectTo(const LoopbackEndpoint& to,
                                                  std::string& error) const {
  const std::optional<net::Address> a = loopbackAddress(to.ip, to.port, error);
  if (!a) {
    error = "refusing to connect outside loopback: " + to.ip;
    return nullptr;
  }
  net::UniqueFd fd(::socket(a->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), a->sockAddr(), a->length) != 0) {
    error = "connect " + a->text() + ": " + std::strerror(errno);
    return nullptr;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  // The descriptor turns non-blocking only after connect(), which may wait. readNow and writeAll
  // need it so: in a blocking recv() they would not notice the stop signal.
  return std::make_unique<Connection>(std::move(fd), stopFd_, index_);
}

// ---- Tls ----

Tls::Tls(const testcerts::Identity& identity)
    : ctx_(testcerts::serverContext(identity).release(), SSL_CTX_free) {}

Tls::Tls(SSL_CTX* ctx) : ctx_(ctx, SSL_CTX_free) {
  // ctx_ frees one reference when it goes, so it takes its own and the caller keeps the one it
  // had.
  if (ctx != nullptr) SSL_CTX_up_ref(ctx);
}

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer(std::string ip, uint16_t port, int backlog) : ip_(std::move(ip)) {
  const std::optional<net::Address> a = loopbackAddress(ip_, port, error_);
  if (!a) return;
  net::UniqueFd fd(::socket(a->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  if (fd.valid()) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->family() == AF_INET6)
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (!fd.valid() || ::bind(fd.get(), a->sockAddr(), a->length) != 0 ||
      (backlog != kBoundOnly && ::listen(fd.get(), backlog) != 0)) {
    error_ = "bind " + a->text() + ": " + std::strerror(errno);
    return;
  }
  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  stopRead_ = stopPipe[0];
  stopWrite_ = stopPipe[1];
  // With port 0 the kernel picks a free port, and getsockname() is how address_ learns which.
  sockaddr_storage ss{};
  socklen_t length = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &length);
  address_ = *net::Address::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), length);
  // fd_ is set last, so a failure above leaves it unset.
  fd_ = std::move(fd);
}

LoopbackServer::LoopbackServer(std::string ip, uint16_t port, Role role, std::optional<Tls> tls,
                               Accepting accepting)
    : LoopbackServer(std::move(ip), port) {
  if (!ok()) {
    ADD_FAILURE() << "loopback server cannot listen: " << error_;
    return;
  }
  serve(std::move(role), std::move(tls), accepting);
}

LoopbackServer::LoopbackServer(std::string ip, std::vector<Script> scripts, uint16_t port)
    : LoopbackServer(std::move(ip), port, Scripted{std::move(scripts)}) {}

LoopbackServer::~LoopbackServer() {
  stop();
  // The threads poll this end, so it stays open until stop() has joined them; closed earlier, its
  // number could pass to another file.
  if (stopRead_ >= 0) ::close(stopRead_);
}

void LoopbackServer::serve(Role role, std::optional<Tls> tls, Accepting accepting) {
  // role_ is never cleared, so a server serves one role in its life and a second call does
  // nothing, even after stop().
  if (!ok() || role_) return;
  if (tls && tls->ctx() == nullptr) {
    ADD_FAILURE() << "loopback server: no TLS context";
    return;
  }
  role_ = std::move(role);
  tls_ = std::move(tls);
  accepting_ = accepting;
  // The role, TLS context and options are set before the thread starts and stay as they are, so
  // the workers read them without the lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackServer::stop() {
  if (stopWrite_ >= 0) ::close(stopWrite_);  // every wait sees the hang-up
  // Lets the destructor call stop() again without closing a descriptor twice.
  stopWrite_ = -1;
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    if (waitFor(fd_.get(), POLLIN, stopRead_) != Wait::kReady) return;
    net::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) continue;  // EINTR, ECONNABORTED and the like: keep listening
    std::lock_guard<std::mutex> lock(mutex_);
    // The index is the connection's place in the order of acceptance and its slot in requests_.
    // The slot is made before the worker starts, so record() finds it.
    const size_t index = requests_.size();
    requests_.emplace_back();
    // The worker takes over the bare descriptor and wraps it again, which closes it at the end.
    workers_.emplace_back(
        [this, index, fd = fd.release()] { serveConnection(net::UniqueFd(fd), index); });
    changed_.notify_all();
  }
}

void LoopbackServer::serveConnection(net::UniqueFd fd, size_t index) {
  blockSigpipe();
  if (accepting_.noDelay) setNoDelay(fd.get());
  Connection c(std::move(fd), stopRead_, index);
  bool ready = true;
  if (tls_) {
    Handshake h;
    h.ok = c.acceptTls(tls_->ctx(), h.serverName, h.error);
    ready = h.ok;
    // The lock ends with this block, before the role runs: record() takes mutex_ itself, and
    // locking it twice on one thread would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    handshakes_.push_back(std::move(h));
    changed_.notify_all();
  }
  if (ready) {
    if (const auto* scripted = std::get_if<Scripted>(&*role_)) {
      runScript(c, *scripted);
    } else if (const auto* forward = std::get_if<Forward>(&*role_)) {
      runForward(c, *forward);
    } else if (const auto* connect = std::get_if<HttpConnect>(&*role_)) {
      runHttpConnect(c, *connect);
    } else if (const auto* socks = std::get_if<Socks5>(&*role_)) {
      runSocks5(c, *socks);
    } else if (const auto* handler = std::get_if<Handler>(&*role_)) {
      (*handler)(c);
    } else if (const auto* blocking = std::get_if<Blocking>(&*role_)) {
      ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) & ~O_NONBLOCK);
      // A session works on the bare descriptor and does not see the stop signal, so these timeouts
      // bound how long stop() waits for each of its reads and writes.
      setTimeouts(c.fd());
      blocking->session(c.fd());
    }
    c.closeNotify();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Failed handshakes count too. The Connection is destroyed after this, so its socket may still
  // be open for a moment when waitForFinished() returns.
  ++finished_;
  changed_.notify_all();
}

void LoopbackServer::record(size_t connection, std::string request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_[connection].push_back(std::move(request));
  changed_.notify_all();
}

void LoopbackServer::recordError(std::string error) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(std::move(error));
  changed_.notify_all();
}

// Takes a connection on the caller's own thread, without a role. The result is invalid when none
// comes in time.
net::UniqueFd LoopbackServer::accept(Accepting accepting) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (!ok() || ::poll(&p, 1, kGenerousMs) != 1) return net::UniqueFd();
  net::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return fd;
  std::lock_guard<std::mutex> lock(mutex_);
  // The empty slot makes connectionCount() count this connection as well.
  requests_.emplace_back();
  setTimeouts(fd.get());
  if (accepting.noDelay) setNoDelay(fd.get());
  return fd;
}

bool LoopbackServer::hasPendingConnection() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

size_t LoopbackServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::vector<std::string> LoopbackServer::requests(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection >= requests_.size()) return {};
  // A copy is returned, so the caller can read it while workers go on recording.
  return requests_[connection];
}

std::vector<std::string> LoopbackServer::allRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> all;
  // The order is by connection and then by arrival, not by time across connections.
  for (const auto& perConnection : requests_) {
    all.insert(all.end(), perConnection.begin(), perConnection.end());
  }
  return all;
}

std::vector<LoopbackServer::Handshake> LoopbackServer::handshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

std::vector<LoopbackServer::Socks5Exchange> LoopbackServer::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exchanges_;
}

std::vector<std::string> LoopbackServer::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// The caller must hold mutex_, as a waitUntil predicate does; taking it here would lock it twice.
size_t LoopbackServer::requestCountLocked() const {
  size_t n = 0;
  for (const auto& perConnection : requests_) n += perConnection.size();
  return n;
}

template <class Pred>
bool LoopbackServer::waitUntil(std::chrono::milliseconds timeout, Pred pred) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // pred is tested before the first sleep, so an event that has already happened counts, and once
  // more at the timeout.
  return changed_.wait_for(lock, timeout, pred);
}

bool LoopbackServer::waitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return requests_.size() >= n; });
}

bool LoopbackServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return requestCountLocked() >= n; });
}

bool LoopbackServer::waitForHandshakes(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return handshakes_.size() >= n; });
}

bool LoopbackServer::waitForExchanges(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return exchanges_.size() >= n; });
}

bool LoopbackServer::waitForFinished(size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(timeout, [&] { return finished_ >= n; });
}

// ---- the client side ----

net::UniqueFd connectClient(const net::Address& address) {
  net::UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // Set before connect(), so that on Linux the send timeout bounds the connecting too.
  setTimeouts(fd.get());
  setNoDelay(fd.get());
  if (::connect(fd.get(), address.sockAddr(), address.length) != 0) {
    // Closing the descriptor may change errno, and the caller is to see why connect() failed.
    const int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // ASSERT_GT returns from sendAll alone, so after a failed send the calling test runs on.
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string receive(int fd, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    // The end of the stream, an error and a timeout all end the loop alike, so a result shorter
    // than n is the only sign of them.
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

}  // namespace trvx::testnet
