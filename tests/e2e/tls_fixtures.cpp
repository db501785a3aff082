#include "tls_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace trvx::e2e {

namespace {

constexpr size_t kChunk = 16 * 1024;
// No step of a fixture waits longer than this for the client, so a fixture
// never hangs a test even when the client stalls.
constexpr int kStepLimitMs = 20'000;
// A request head longer than this is not believed.
constexpr size_t kMaxHead = 64 * 1024;

enum class Wait { kReady, kStopped, kTimedOut };

// Waits for events on fd (or only for the stop signal when fd < 0). The
// stop signal wins over everything else.
Wait waitFor(int fd, short events, int stopFd, int timeoutMs = kStepLimitMs) {
  for (;;) {
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    const int rc = ::poll(p, fd >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return Wait::kTimedOut;
    if (rc < 0 || p[0].revents != 0) return Wait::kStopped;
    return Wait::kReady;
  }
}

// A connection end: a socket, with TLS on it when ssl is set.
struct Side {
  int fd = -1;
  SSL* ssl = nullptr;
};

constexpr ssize_t kWouldBlock = -1;
constexpr ssize_t kFailed = -2;

// Reads what is there without waiting: the count, 0 at the end of the
// stream, kWouldBlock (with the events to wait for in `wants`) or kFailed.
ssize_t readSide(const Side& side, char* buf, size_t cap, short& wants) {
  if (side.ssl == nullptr) {
    for (;;) {
      const ssize_t n = ::recv(side.fd, buf, cap, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wants = POLLIN;
        return kWouldBlock;
      }
      return kFailed;
    }
  }
  const int rc = SSL_read(side.ssl, buf, static_cast<int>(cap));
  if (rc > 0) return rc;
  const int code = SSL_get_error(side.ssl, rc);
  ERR_clear_error();
  switch (code) {
    case SSL_ERROR_WANT_READ:
      wants = POLLIN;
      return kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      wants = POLLOUT;
      return kWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      return kFailed;
  }
}

// Reads until some bytes come (appended to out): the count, 0 at the end of
// the stream, or -1 on a failure, a stop or the step limit.
ssize_t readWaiting(const Side& side, std::string& out, int stopFd) {
  char buf[kChunk];
  for (;;) {
    short wants = 0;
    const ssize_t n = readSide(side, buf, sizeof buf, wants);
    if (n >= 0) {
      out.append(buf, static_cast<size_t>(n));
      return n;
    }
    if (n == kFailed || waitFor(side.fd, wants, stopFd) != Wait::kReady) return -1;
  }
}

bool writeSide(const Side& side, std::string_view data, int stopFd) {
  while (!data.empty()) {
    short wants = POLLOUT;
    if (side.ssl == nullptr) {
      const ssize_t n = ::send(side.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    } else {
      const int rc = SSL_write(side.ssl, data.data(), static_cast<int>(data.size()));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      const int code = SSL_get_error(side.ssl, rc);
      ERR_clear_error();
      if (code == SSL_ERROR_WANT_READ) {
        wants = POLLIN;
      } else if (code != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    }
    if (waitFor(side.fd, wants, stopFd) != Wait::kReady) return false;
  }
  return true;
}

// Reads exactly n more bytes into out; false when the stream ends first.
bool readExactly(const Side& side, size_t n, std::string& out, int stopFd) {
  const size_t want = out.size() + n;
  while (out.size() < want) {
    char buf[256];
    short wants = 0;
    const ssize_t got = readSide(side, buf, std::min(sizeof buf, want - out.size()), wants);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got != kWouldBlock || waitFor(side.fd, wants, stopFd) != Wait::kReady) return false;
  }
  return true;
}

// Relays bytes both ways until either side ends or fails, or the fixture
// stops. A TLS side is sent close_notify when the other side ended first.
void pump(const Side& a, const Side& b, int stopFd) {
  char buf[kChunk];
  const Side* sides[2] = {&a, &b};
  short wants[2] = {POLLIN, POLLIN};
  int ended = -1;
  while (ended < 0) {
    for (int i = 0; i < 2 && ended < 0; ++i) {
      for (;;) {
        const ssize_t n = readSide(*sides[i], buf, sizeof buf, wants[i]);
        if (n == kWouldBlock) break;
        if (n <= 0 ||
            !writeSide(*sides[1 - i], std::string_view(buf, static_cast<size_t>(n)), stopFd)) {
          ended = i;
          break;
        }
      }
    }
    if (ended >= 0) break;
    pollfd p[3] = {{stopFd, POLLIN, 0}, {a.fd, wants[0], 0}, {b.fd, wants[1], 0}};
    const int rc = ::poll(p, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[0].revents != 0) return;
  }
  const Side& other = *sides[1 - ended];
  if (other.ssl != nullptr) {
    SSL_shutdown(other.ssl);
    ERR_clear_error();
  }
}

struct Ipv4OrIpv6 {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<Ipv4OrIpv6> socketAddress(const std::string& ip, uint16_t port) {
  Ipv4OrIpv6 a;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    a.length = sizeof *in4;
    return a;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    a.length = sizeof *in6;
    return a;
  }
  return std::nullopt;
}

bool isLoopback(const Ipv4OrIpv6& a) {
  if (a.storage.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

// Connects (non-blocking afterwards) to a loopback endpoint; anything else is
// refused before a packet goes out. -1 with the reason in error.
int connectLoopback(const LoopbackEndpoint& to, std::string& error) {
  const std::optional<Ipv4OrIpv6> a = socketAddress(to.ip, to.port);
  if (!a || !isLoopback(*a)) {
    error = "refusing to connect outside loopback: " + to.ip;
    return -1;
  }
  const int fd = ::socket(a->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a->storage), a->length) != 0) {
    error = "connect " + to.ip + ":" + std::to_string(to.port) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The endpoint for a target, or nullopt (with the reason in error).
std::optional<LoopbackEndpoint> route(const Routes& routes, const std::string& target,
                                      std::string& error) {
  const auto it = routes.find(target);
  if (it == routes.end()) {
    error = "no route for " + target;
    return std::nullopt;
  }
  return it->second;
}

// Writes to a peer that has gone away fail with EPIPE instead of ending the
// test process: OpenSSL writes with write(2), and SIGPIPE goes to the
// writing thread.
void blockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// Reads one named counter of a /proc/net statistics file, in either of its
// two layouts: "Ip: names..." over "Ip: values..." (snmp), or "name value"
// lines (snmp6). 0 when absent.
uint64_t procNetCounter(const char* path, const std::string& prefix, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == name) {
      uint64_t value = 0;
      words >> value;
      return value;
    }
    if (first != prefix + ":") continue;
    std::vector<std::string> items;
    for (std::string w; words >> w;) items.push_back(w);
    if (names.empty()) {
      names = items;
      continue;
    }
    for (size_t i = 0; i < names.size() && i < items.size(); ++i) {
      if (names[i] == name) return std::stoull(items[i]);
    }
    names.clear();
  }
  return 0;
}

}  // namespace

// ---- a network of our own ----

namespace {

// True when the calling thread's namespace has loopback, up, and nothing else.
bool inLoopbackOnlyNetwork() {
  if (networkInterfaces() != std::vector<std::string>{"lo"}) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
  const bool up =
      fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  if (fd >= 0) ::close(fd);
  return up;
}

}  // namespace

Status enterLoopbackOnlyNetwork() {
  static bool entered = false;
  // The test launcher may have done it already (tests/e2e/isolated-net).
  if (entered || inLoopbackOnlyNetwork()) return Ok{};
  if (::unshare(CLONE_NEWNET) != 0) {
    return Error{std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno)};
  }
  entered = true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!up) return Error{std::string("bringing up lo: ") + std::strerror(saved)};
  return Ok{};
}

std::vector<std::string> networkInterfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (const struct if_nameindex* i = list; i->if_index != 0; ++i) {
      names.emplace_back(i->if_name);
    }
    ::if_freenameindex(list);
  }
  return names;
}

uint64_t unroutedPacketCount() {
  // /proc/self is the thread group leader, the thread that entered the namespace.
  return procNetCounter("/proc/self/net/snmp", "Ip", "OutNoRoutes") +
         procNetCounter("/proc/self/net/snmp6", "Ip6", "Ip6OutNoRoutes");
}

// ---- CaFile ----

CaFile::CaFile(const testcerts::Identity& ca) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trvx-other-ca-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = pattern;
  file_ = dir_ + "/ca.pem";
  FILE* f = std::fopen(file_.c_str(), "w");
  const bool written = f != nullptr && ca.ok() && PEM_write_X509(f, ca.cert.get()) == 1;
  if (f != nullptr) std::fclose(f);
  if (!written) ADD_FAILURE() << "cannot write " << file_;
}

CaFile::~CaFile() {
  if (!file_.empty()) ::unlink(file_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

// ---- ConnectionServer ----

ConnectionServer::ConnectionServer(const std::string& address, uint16_t port) {
  std::optional<Ipv4OrIpv6> a = socketAddress(address, port);
  if (!a || !isLoopback(*a)) {
    ADD_FAILURE() << "not a loopback address: " << address;
    return;
  }
  const int fd = ::socket(a->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int stopPipe[2];
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a->storage), a->length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || ::pipe2(stopPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot listen on " << address << ":" << port << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  socklen_t length = sizeof a->storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a->storage), &length);
  port_ = ntohs(a->storage.ss_family == AF_INET
                    ? reinterpret_cast<sockaddr_in*>(&a->storage)->sin_port
                    : reinterpret_cast<sockaddr_in6*>(&a->storage)->sin6_port);
  listenFd_ = fd;
  stopRead_ = stopPipe[0];
  stopWrite_ = stopPipe[1];
}

ConnectionServer::~ConnectionServer() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopRead_ >= 0) ::close(stopRead_);
}

void ConnectionServer::start(Handler handler) {
  if (listenFd_ < 0) return;
  handler_ = std::move(handler);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void ConnectionServer::stop() {
  if (stopWrite_ >= 0) ::close(stopWrite_);  // every wait sees the hang-up
  stopWrite_ = -1;
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

size_t ConnectionServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

void ConnectionServer::acceptLoop() {
  for (;;) {
    if (waitFor(listenFd_, POLLIN, stopRead_, -1) != Wait::kReady) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t index = accepted_++;
    workers_.emplace_back([this, index, fd] {
      blockSigpipe();
      handler_(index, fd, stopRead_);
      ::close(fd);
    });
  }
}

// ---- TlsFront ----

TlsFront::TlsFront(const std::string& address, uint16_t port, const testcerts::Identity& identity,
                   LoopbackEndpoint backend)
    : ctx_(testcerts::serverContext(identity)),
      backend_(std::move(backend)),
      server_(address, port) {
  if (ctx_) server_.start([this](size_t, int fd, int stopFd) { serve(fd, stopFd); });
}

TlsFront::~TlsFront() { server_.stop(); }

void TlsFront::serve(int fd, int stopFd) {
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  Handshake handshake;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_accept(ssl);
    if (rc == 1) {
      handshake.ok = true;
      break;
    }
    const int code = SSL_get_error(ssl, rc);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      handshake.error = testcerts::drainErrors();
      if (handshake.error.empty()) handshake.error = "the client went away";
      break;
    }
    const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    if (waitFor(fd, events, stopFd) != Wait::kReady) {
      handshake.error = "no handshake in time";
      break;
    }
  }
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    handshake.serverName = name;
  }
  const bool ok = handshake.ok;
  handshakes_.add(std::move(handshake));
  if (ok) {
    std::string error;
    const int backendFd = connectLoopback(backend_, error);
    if (backendFd >= 0) {
      pump(Side{fd, ssl}, Side{backendFd, nullptr}, stopFd);
      ::close(backendFd);
    } else {
      ADD_FAILURE() << "TLS front: " << error;
    }
  }
  SSL_free(ssl);
}

// ---- ConnectProxy ----

ConnectProxy::ConnectProxy(const std::string& address, uint16_t port, std::string reply, Then then,
                           Routes routes)
    : reply_(std::move(reply)), then_(then), routes_(std::move(routes)), server_(address, port) {
  server_.start([this](size_t, int fd, int stopFd) { serve(fd, stopFd); });
}

ConnectProxy::~ConnectProxy() { server_.stop(); }

void ConnectProxy::serve(int fd, int stopFd) {
  const Side client{fd, nullptr};
  std::string received;
  size_t end;
  while ((end = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kMaxHead || readWaiting(client, received, stopFd) <= 0) {
      if (!received.empty()) requests_.add(received);
      return;
    }
  }
  const std::string head = received.substr(0, end + 4);
  requests_.add(head);
  if (!writeSide(client, reply_, stopFd)) return;
  if (then_ == Then::kClose) return;
  if (then_ == Then::kHoldOpen) {
    std::string ignored;
    while (readWaiting(client, ignored, stopFd) > 0) ignored.clear();
    return;
  }
  // "CONNECT <target> HTTP/1.1"
  const size_t space = head.find(' ');
  const size_t secondSpace = head.find(' ', space + 1);
  if (head.compare(0, space, "CONNECT") != 0 || secondSpace == std::string::npos) {
    errors_.add("not a CONNECT request");
    return;
  }
  std::string error;
  const std::optional<LoopbackEndpoint> to =
      route(routes_, head.substr(space + 1, secondSpace - space - 1), error);
  const int targetFd = to ? connectLoopback(*to, error) : -1;
  if (targetFd < 0) {
    errors_.add(error);
    return;
  }
  // Bytes the client sent right behind its head belong to the tunnel.
  const Side target{targetFd, nullptr};
  if (writeSide(target, std::string_view(received).substr(end + 4), stopFd)) {
    pump(client, target, stopFd);
  }
  ::close(targetFd);
}

// ---- Socks5Server ----

Socks5Server::Socks5Server(const std::string& address, uint16_t port, Behaviour behaviour,
                           Routes routes)
    : behaviour_(behaviour), routes_(std::move(routes)), server_(address, port) {
  server_.start([this](size_t, int fd, int stopFd) { serve(fd, stopFd); });
}

Socks5Server::~Socks5Server() { server_.stop(); }

bool Socks5Server::readHandshake(int fd, int stopFd, Exchange& exchange, std::string& target) {
  const Side client{fd, nullptr};
  auto byteAt = [](const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); };

  if (!readExactly(client, 2, exchange.greeting, stopFd) ||
      !readExactly(client, byteAt(exchange.greeting, 1), exchange.greeting, stopFd)) {
    return false;
  }
  const char methodReply[] = {0x05, static_cast<char>(behaviour_.method)};
  if (!writeSide(client, std::string_view(methodReply, 2), stopFd)) return false;
  if (behaviour_.method == 0xFF) return false;
  if (behaviour_.method == 0x02) {
    std::string& auth = exchange.auth;
    if (!readExactly(client, 2, auth, stopFd) ||
        !readExactly(client, byteAt(auth, 1) + 1u, auth, stopFd) ||
        !readExactly(client, byteAt(auth, auth.size() - 1), auth, stopFd)) {
      return false;
    }
    const char authReply[] = {0x01, static_cast<char>(behaviour_.authStatus)};
    if (!writeSide(client, std::string_view(authReply, 2), stopFd)) return false;
    if (behaviour_.authStatus != 0) return false;
  }

  std::string& request = exchange.request;
  if (!readExactly(client, 4, request, stopFd)) return false;
  switch (byteAt(request, 3)) {
    case 0x01: {
      if (!readExactly(client, 4, request, stopFd)) return false;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, request.data() + 4, text, sizeof text);
      target = text;
      break;
    }
    case 0x03:
      if (!readExactly(client, 1, request, stopFd) ||
          !readExactly(client, byteAt(request, 4), request, stopFd)) {
        return false;
      }
      target = request.substr(5);
      break;
    case 0x04: {
      if (!readExactly(client, 16, request, stopFd)) return false;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, request.data() + 4, text, sizeof text);
      target = "[" + std::string(text) + "]";
      break;
    }
    default:
      errors_.add("unknown address type");
      return false;
  }
  if (!readExactly(client, 2, request, stopFd)) return false;
  const size_t n = request.size();
  target += ":" + std::to_string(byteAt(request, n - 2) * 256u + byteAt(request, n - 1));
  return true;
}

void Socks5Server::serve(int fd, int stopFd) {
  Exchange exchange;
  std::string target;
  const bool complete = readHandshake(fd, stopFd, exchange, target);
  exchanges_.add(exchange);
  if (!complete) return;

  const Side client{fd, nullptr};
  // VER REP RSV, then a bound address of 0.0.0.0:0.
  std::string reply = {0x05, static_cast<char>(behaviour_.reply), 0x00, 0x01};
  reply.append(6, '\0');
  if (behaviour_.reply != 0) {
    writeSide(client, reply, stopFd);
    return;
  }
  std::string error;
  const std::optional<LoopbackEndpoint> to = route(routes_, target, error);
  const int targetFd = to ? connectLoopback(*to, error) : -1;
  if (targetFd < 0) {
    errors_.add(error);
    reply[1] = 0x04;  // host unreachable
    writeSide(client, reply, stopFd);
    return;
  }
  if (writeSide(client, reply, stopFd)) pump(client, Side{targetFd, nullptr}, stopFd);
  ::close(targetFd);
}

}  // namespace trvx::e2e
