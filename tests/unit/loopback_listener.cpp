/*
 * Binds a TCP listening socket to an IP literal on a port the kernel picks and records that port,
 * so that a client can be pointed at it. The constructor does all the setup; accept() then hands
 * out connections one at a time, each owned by its caller.
 */
#include "loopback_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace trvx::testnet {

namespace {

// How long a server waits for a connection and for each read or write on it.
constexpr int kGenerousMs = 10000;
constexpr int kBacklog = 8;

}  // namespace

Listener::Listener(const char* ip) {
  std::optional<net::Address> a = net::parseIpLiteral(ip, 0);
  if (!a) return;
  fd_.reset(::socket(a->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd_.get(), a->sockAddr(), a->length) != 0 || ::listen(fd_.get(), kBacklog) != 0) {
    error_ = std::string("bind/listen ") + ip + ": " + std::strerror(errno);
    fd_.reset();
    return;
  }
  // Port 0 was bound, so the port actually given is known only by asking the socket.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  address_ = *net::Address::fromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

net::UniqueFd Listener::accept(bool noDelay) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, kGenerousMs) != 1) return net::UniqueFd();
  net::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // Whole seconds: 10000 / 1000 = 10. A kGenerousMs below 1000 would become 0 here, which to these
  // socket options means no timeout at all.
  const timeval tv{kGenerousMs / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (noDelay) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

void blockSigpipeOnThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace trvx::testnet
