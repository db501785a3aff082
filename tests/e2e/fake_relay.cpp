/*
 * Serves scripted replies over real sockets and keeps the requests it reads for the tests to look
 * up. The constructor binds and starts an acceptor thread; acceptLoop gives each connection an
 * index, a slot in requests_ and a worker thread, and runScript plays that connection's steps.
 * mutex_ guards requests_ and finished_, and changed_ is notified after each change to them, which
 * the timed waits depend on. Accepted sockets are non-blocking, so the threads block in poll,
 * together with the stop pipe; closing the pipe's write end wakes them all.
 */
#include "fake_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace trvx::e2e {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// A declared body longer than this is not believed: the request never completes.
constexpr size_t kMaxBody = size_t{1} << 30;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class Wait { kReady, kStopped, kTimedOut };

// Waits for events on fd (or only for the stop signal when fd < 0) up to
// timeoutMs (-1: no limit). The stop pipe wins over everything else.
Wait waitFor(int fd, short events, int stopFd, int timeoutMs) {
  for (;;) {
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    const int rc = ::poll(p, fd >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Wait::kTimedOut;
    // A hang-up shows in revents without being asked for, so closing the write end is enough and
    // no byte has to be written. A failed poll also counts as a stop, which ends the caller's
    // loop.
    if (rc < 0 || p[0].revents != 0) return Wait::kStopped;
    return Wait::kReady;
  }
}

// Appends what arrives to buffer. Returns the count, 0 at the end of the
// stream, -1 on an error or when the relay stops.
ssize_t readSome(int fd, int stopFd, std::string& buffer) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n >= 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return n;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (waitFor(fd, POLLIN, stopFd, -1) != Wait::kReady) return -1;
  }
}

bool sendAll(int fd, int stopFd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (waitFor(fd, POLLOUT, stopFd, -1) != Wait::kReady) return false;
  }
  return true;
}

// Sleeps, cut short when the relay stops. False when stopped.
bool pause(int stopFd, std::chrono::milliseconds d) {
  // poll takes its time-out as an int, so a longer interval is cut to the largest int; one hour is
  // 3,600,000 ms and passes unchanged.
  constexpr auto kMaxPollMs = std::chrono::milliseconds(std::numeric_limits<int>::max());
  return waitFor(-1, 0, stopFd, static_cast<int>(std::min(d, kMaxPollMs).count())) ==
         Wait::kTimedOut;
}

}  // namespace

std::string httpReply(std::string_view statusText, std::string_view body,
                      const std::vector<std::string>& extraFields) {
  std::string reply = "HTTP/1.1 ";
  reply += statusText;
  reply += "\r\n";
  for (const std::string& field : extraFields) reply += field + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

std::optional<size_t> completeRequestLength(std::string_view buffer) {
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const size_t headLength = end + 4;
  // The kept part ends with the last field's CRLF, so each find below succeeds. For "GET /
  // HTTP/1.1" and a blank line, end is 14 and rest is 16 bytes, all of them request line, so the
  // loop does not run.
  std::string_view rest = buffer.substr(0, end + 2);
  size_t body = 0;
  rest.remove_prefix(rest.find("\r\n") + 2);  // the request line
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !equalsIgnoreCase(line.substr(0, colon), "content-length")) {
      continue;
    }
    // Starting again at 0 makes the last Content-Length field decide when there are several.
    body = 0;
    for (char c : trim(line.substr(colon + 1))) {
      if (c < '0' || c > '9') break;
      body = body * 10 + static_cast<size_t>(c - '0');
      if (body > kMaxBody) return std::nullopt;
    }
  }
  if (buffer.size() < headLength + body) return std::nullopt;
  return headLength + body;
}

FakeRelay::FakeRelay(std::string address, std::vector<Script> scripts, uint16_t port)
    : address_(std::move(address)), port_(port), scripts_(std::move(scripts)) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // A colon occurs in IPv6 literals and not in IPv4 ones, so it picks the family. The brackets in
  // shown keep address and port apart, as in [::1]:8083.
  const bool v6 = address_.find(':') != std::string::npos;
  const std::string shown = (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port);
  if (!v6 && inet_pton(AF_INET, address_.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    len = sizeof *in4;
  } else if (v6 && inet_pton(AF_INET6, address_.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    bindError_ = "not an IP address: " + address_;
  }
  int fd = -1;
  if (bindError_.empty()) {
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      // The message is built before the close, which may itself change errno.
      bindError_ = "bind " + shown + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  int pipeFds[2];
  // With O_CLOEXEC a program started by a test does not keep a copy of the write end, which would
  // hold back the hang-up after the destructor closes its own.
  if (bindError_.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    bindError_ = std::string("pipe: ") + std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  if (!bindError_.empty()) {
    ADD_FAILURE() << "fake relay cannot listen: " << bindError_;
    return;
  }
  socklen_t boundLen = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &boundLen);
  // With port 0 the kernel picked the port, so the bound address is read back and port() reports
  // the real one.
  port_ = ntohs(v6 ? in6->sin6_port : in4->sin_port);
  listenFd_ = fd;
  stopRead_ = pipeFds[0];
  stopWrite_ = pipeFds[1];
  // Started last, because the thread reads listenFd_ and stopRead_ at once and without a lock.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeRelay::~FakeRelay() {
  if (stopWrite_ >= 0) ::close(stopWrite_);  // every wait sees the hang-up
  // mutex_ is not held during the joins, as each worker takes it once more at its end and would
  // otherwise block for good.
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  for (std::thread& worker : workers_) worker.join();
  // Closed only after the joins: the threads poll these descriptors to the end, and a closed
  // number could be reused.
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopRead_ >= 0) ::close(stopRead_);
}

void FakeRelay::acceptLoop() {
  for (;;) {
    if (waitFor(listenFd_, POLLIN, stopRead_, -1) != Wait::kReady) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;  // EINTR, ECONNABORTED and the like: keep listening
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t index = requests_.size();
    // The slot must exist before the worker starts, as record() indexes requests_ without a check.
    // A new worker that wants to record waits for this lock.
    requests_.emplace_back();
    workers_.emplace_back([this, index, fd] { runScript(index, fd); });
    changed_.notify_all();
  }
}

const Script& FakeRelay::scriptFor(size_t index) const {
  static const Script kNothing;
  if (scripts_.empty()) return kNothing;
  // With two scripts the third connection has index 2 and gets min(2, 1) = 1, the second script.
  return scripts_[std::min(index, scripts_.size() - 1)];
}

void FakeRelay::record(size_t index, std::string request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_[index].push_back(std::move(request));
  changed_.notify_all();
}

void FakeRelay::runScript(size_t index, int fd) {
  std::string pending;  // bytes received and not yet taken by a kReadRequest
  bool open = true;
  for (const Step& step : scriptFor(index)) {
    switch (step.kind) {
      case Step::Kind::kReadRequest: {
        std::optional<size_t> length;
        // The pending bytes are looked at before reading: a second request that came with the
        // first is taken without touching the socket.
        while (!(length = completeRequestLength(pending))) {
          if (readSome(fd, stopRead_, pending) <= 0) break;
        }
        if (!length) {  // the client went away (or we stop) mid-request
          if (!pending.empty()) record(index, std::move(pending));
          open = false;
          break;
        }
        record(index, pending.substr(0, *length));
        pending.erase(0, *length);
        break;
      }
      case Step::Kind::kSend:
        open = sendAll(fd, stopRead_, step.bytes);
        break;
      case Step::Kind::kSleep:
        open = pause(stopRead_, step.interval);
        break;
      case Step::Kind::kSendSlowly:
        for (size_t i = 0; open && i < step.bytes.size(); ++i) {
          // No pause before the first byte: three bytes take two pauses.
          if (i > 0) open = pause(stopRead_, step.interval);
          if (open) open = sendAll(fd, stopRead_, std::string_view(step.bytes).substr(i, 1));
        }
        break;
      case Step::Kind::kReset: {
        const linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // The reset itself goes out at the close after the loop, where the linger setting takes
        // effect.
        open = false;
        break;
      }
      case Step::Kind::kClose:
        open = false;
        break;
      case Step::Kind::kCall:
        step.action();
        break;
      case Step::Kind::kHoldOpen: {
        std::string dropped;
        while (readSome(fd, stopRead_, dropped) > 0) dropped.clear();
        open = false;
        break;
      }
    }
    if (!open) break;
  }
  ::close(fd);
  // Counted after the last record() and after the close, so a test that sees the connection
  // finished finds its requests complete and the relay's end closed.
  std::lock_guard<std::mutex> lock(mutex_);
  ++finished_;
  changed_.notify_all();
}

size_t FakeRelay::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::vector<std::string> FakeRelay::requests(size_t connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection >= requests_.size()) return {};
  return requests_[connection];
}

std::vector<std::string> FakeRelay::allRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> all;
  for (const auto& perConnection : requests_) {
    all.insert(all.end(), perConnection.begin(), perConnection.end());
  }
  return all;
}

size_t FakeRelay::requestCountLocked() const {
  // The caller holds mutex_; it is not recursive, so locking here would deadlock the wait
  // predicate.
  size_t n = 0;
  for (const auto& perConnection : requests_) n += perConnection.size();
  return n;
}

bool FakeRelay::waitForConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before any waiting, so a time-out of 0 ms works as a plain check.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeRelay::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requestCountLocked() >= n; });
}

bool FakeRelay::waitForFinished(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return finished_ >= n; });
}

}  // namespace trvx::e2e
