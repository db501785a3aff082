#include "net/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "net/sys_error.hpp"

namespace trvx::net {

namespace {

constexpr std::string_view kTimeout = "i/o timeout";

Error dialError(const Address& address, std::string_view cause) {
  std::string text = "dial tcp " + address.text() + ": ";
  text += cause;
  return Error{std::move(text)};
}

enum class Wait { kReady, kTimedOut, kFailed };

// Waits for events on fd until they arrive or the deadline passes; signals
// do not cut the wait short. errno is kept for kFailed.
Wait waitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    const int ms = deadline.remainingMs();
    if (ms == 0) return Wait::kTimedOut;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return Wait::kReady;
    if (rc < 0 && errno != EINTR) return Wait::kFailed;
  }
}

}  // namespace

Result<std::unique_ptr<TcpStream>> TcpStream::connect(std::string_view host, uint16_t port,
                                                      const Deadline& deadline) {
  Result<std::vector<Address>> addresses = resolve(host, port, deadline);
  if (!addresses) return Error{"dial tcp: " + addresses.error().message};
  return connectAny(addresses.value(), deadline);
}

Result<std::unique_ptr<TcpStream>> TcpStream::connectAny(const std::vector<Address>& addresses,
                                                         const Deadline& deadline) {
  if (addresses.empty()) return Error{"dial tcp: no address to connect to"};
  std::optional<Error> last;
  for (const Address& address : addresses) {
    Result<std::unique_ptr<TcpStream>> stream = connectTo(address, deadline);
    if (stream) return stream;
    last = stream.takeError();
    // The deadline ends the whole attempt, not just this address.
    if (deadline.passed()) break;
  }
  return std::move(*last);
}

Result<std::unique_ptr<TcpStream>> TcpStream::connectTo(const Address& address,
                                                        const Deadline& deadline) {
  if (deadline.passed()) return dialError(address, kTimeout);
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return dialError(address, "socket: " + errnoText(errno));
  // Requests are written in one go and answered at once: no Nagle delay.
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (::connect(fd.get(), address.sockAddr(), address.length) != 0) {
    // EINTR on a non-blocking socket: the attempt goes on in the background.
    if (errno != EINPROGRESS && errno != EINTR) {
      return dialError(address, "connect: " + errnoText(errno));
    }
    switch (waitFor(fd.get(), POLLOUT, deadline)) {
      case Wait::kTimedOut:
        return dialError(address, kTimeout);
      case Wait::kFailed:
        return dialError(address, "poll: " + errnoText(errno));
      case Wait::kReady:
        break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return dialError(address, "connect: " + errnoText(err));
  }
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(fd), address));
}

Result<size_t> TcpStream::read(char* buf, size_t cap, const Deadline& deadline) {
  if (cap == 0) return size_t{0};
  // Like every wait of the exchange, a read after the deadline fails even if
  // bytes are waiting.
  if (deadline.passed()) {
    broken_ = true;
    return ioError("read", kTimeout);
  }
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, cap, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      broken_ = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return ioError("read", "read: " + errnoText(errno));
    }
    switch (waitFor(fd_.get(), POLLIN, deadline)) {
      case Wait::kTimedOut:
        broken_ = true;
        return ioError("read", kTimeout);
      case Wait::kFailed:
        broken_ = true;
        return ioError("read", "poll: " + errnoText(errno));
      case Wait::kReady:
        break;
    }
  }
}

Status TcpStream::writeAll(std::string_view data, const Deadline& deadline) {
  if (deadline.passed()) {
    broken_ = true;
    return ioError("write", kTimeout);
  }
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone away is an error value here, not a
    // SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return ioError("write", "write: " + errnoText(errno));
    }
    switch (waitFor(fd_.get(), POLLOUT, deadline)) {
      case Wait::kTimedOut:
        broken_ = true;
        return ioError("write", kTimeout);
      case Wait::kFailed:
        broken_ = true;
        return ioError("write", "poll: " + errnoText(errno));
      case Wait::kReady:
        break;
    }
  }
  return Ok{};
}

bool TcpStream::reusable() {
  if (broken_ || !fd_.valid()) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return true;
  // Readable while idle: the peer closed, reset, or sent bytes nobody asked
  // for. A peek tells a spurious wake-up from these.
  char byte;
  const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  broken_ = true;
  return false;
}

std::string TcpStream::localText() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (auto a = Address::fromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len))
      return a->text();
  }
  return "?";
}

Error TcpStream::ioError(std::string_view op, std::string_view cause) const {
  std::string text(op);
  text += " tcp " + localText() + "->" + peer_.text() + ": ";
  text += cause;
  return Error{std::move(text)};
}

}  // namespace trvx::net
