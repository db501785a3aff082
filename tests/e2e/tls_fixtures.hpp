// Fixtures for end-to-end tests that need TLS or a proxy between the sender
// and the relay: a TLS front that terminates TLS and hands the plain bytes to
// a FakeRelay, an HTTP proxy that answers CONNECT, and a SOCKS5 server. Each
// records what the sender said to it; the proxies relay a granted tunnel only
// to the loopback endpoints they are given, never anywhere else.
//
// The tests also run in a network of their own: enterLoopbackOnlyNetwork()
// puts the test process (and so the sender it starts) into a network
// namespace whose only interface is loopback, and unroutedPacketCount() tells
// whether anything tried to reach an address outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../unit/test_certs.hpp"
#include "util/result.hpp"

namespace trvx::e2e {

// ---- a network of our own ----

// Moves the calling thread, and every thread and child process it starts from
// then on, into a new network namespace whose loopback interface is up and
// which has no other interface; does nothing when the current namespace is
// already such. Call from the main thread before any fixture starts; later
// calls do nothing. Fails when the system refuses (it needs CAP_SYS_ADMIN).
Status enterLoopbackOnlyNetwork();

// The names of the network interfaces the calling thread can see.
std::vector<std::string> networkInterfaces();

// Packets the current namespace had no route for, IPv4 and IPv6 together. In
// a loopback-only namespace every attempt to reach an address outside
// loopback (a connection, a DNS query) adds to it.
uint64_t unroutedPacketCount();

// ---- where proxies may send a tunnel ----

// An address on this machine: an IPv4 address in 127.0.0.0/8 or ::1.
struct LoopbackEndpoint {
  std::string ip;
  uint16_t port = 0;
};

// A proxy's tunnel targets, keyed by the target as the client names it:
// "relay.test:8443", "127.0.0.1:8083", "[::1]:8083". A target not listed is
// refused (and recorded as an error); a listed endpoint outside loopback too.
using Routes = std::map<std::string, LoopbackEndpoint>;

// A CA certificate in a PEM file of a temporary directory of its own, for a
// child's SSL_CERT_FILE / SSL_CERT_DIR. Removed on destruction.
class CaFile {
 public:
  explicit CaFile(const testcerts::Identity& ca);
  ~CaFile();
  CaFile(const CaFile&) = delete;
  CaFile& operator=(const CaFile&) = delete;

  const std::string& file() const { return file_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string file_;
};

// Listens on a loopback address and runs the handler for each accepted
// connection on a thread of its own. Connections are non-blocking; stopFd
// becomes readable when the server stops, and every wait must watch it.
class ConnectionServer {
 public:
  using Handler = std::function<void(size_t index, int fd, int stopFd)>;

  // Binds address:port (port 0: any free port). A failed bind fails the
  // running test; listening() then stays false.
  ConnectionServer(const std::string& address, uint16_t port);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Starts accepting; call once, when everything the handler uses is ready.
  void start(Handler handler);
  // Ends every wait, joins every thread; the handler never runs again.
  // Owners call it first in their destructor.
  void stop();

  bool listening() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  size_t connectionCount() const;

 private:
  void acceptLoop();

  uint16_t port_ = 0;
  int listenFd_ = -1;
  int stopRead_ = -1;
  int stopWrite_ = -1;
  Handler handler_;
  mutable std::mutex mutex_;
  size_t accepted_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A list that connection threads append to and tests read and wait on.
template <class T>
class Recorded {
 public:
  void add(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  std::vector<T> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // False when fewer than n items have come within timeout.
  bool waitFor(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

// TLS in front of a plain server: accepts TLS connections with the given
// certificate and relays the decrypted bytes to backend (a FakeRelay, an
// HTTP proxy fixture ...) and the backend's answers back, each client
// connection over a backend connection of its own. When the backend closes,
// the client gets close_notify.
class TlsFront {
 public:
  struct Handshake {
    bool ok = false;
    std::string serverName;  // what the client sent as SNI; empty when none
    std::string error;       // why the handshake failed
  };

  TlsFront(const std::string& address, uint16_t port, const testcerts::Identity& identity,
           LoopbackEndpoint backend);
  ~TlsFront();

  uint16_t port() const { return server_.port(); }
  size_t connectionCount() const { return server_.connectionCount(); }
  // One entry per connection, in the order the handshakes ended.
  std::vector<Handshake> handshakes() const { return handshakes_.items(); }
  bool waitForHandshakes(size_t n, std::chrono::milliseconds timeout) const {
    return handshakes_.waitFor(n, timeout);
  }

 private:
  void serve(int fd, int stopFd);

  testcerts::SslCtxPtr ctx_;
  LoopbackEndpoint backend_;
  Recorded<Handshake> handshakes_;
  ConnectionServer server_;
};

// An HTTP proxy that understands CONNECT. On each connection it reads one
// request head (recorded byte for byte), sends `reply` and then does what
// `then` says.
class ConnectProxy {
 public:
  static constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

  enum class Then {
    kTunnel,    // relay bytes between the client and the route for the CONNECT target
    kHoldOpen,  // keep the connection until the client closes it
    kClose,     // close the connection
  };

  ConnectProxy(const std::string& address, uint16_t port, std::string reply, Then then,
               Routes routes);
  ~ConnectProxy();

  uint16_t port() const { return server_.port(); }
  size_t connectionCount() const { return server_.connectionCount(); }
  std::vector<std::string> requests() const { return requests_.items(); }
  std::vector<std::string> errors() const { return errors_.items(); }

 private:
  void serve(int fd, int stopFd);

  std::string reply_;
  Then then_;
  Routes routes_;
  Recorded<std::string> requests_;
  Recorded<std::string> errors_;
  ConnectionServer server_;
};

// A SOCKS5 server (RFC 1928, with RFC 1929 name and password). It records
// the client's messages byte for byte and answers as its Behaviour says; on
// success it relays bytes between the client and the route for the target.
class Socks5Server {
 public:
  struct Behaviour {
    uint8_t method = 0x00;      // the method chosen; 0xFF refuses all
    uint8_t authStatus = 0x00;  // the RFC 1929 status; 0 accepts
    uint8_t reply = 0x00;       // REP of the CONNECT reply; 0 succeeds
  };
  // The client's messages on one connection, as far as they came.
  struct Exchange {
    std::string greeting;  // VER NMETHODS METHODS
    std::string auth;      // VER ULEN UNAME PLEN PASSWD, when asked for
    std::string request;   // VER CMD RSV ATYP DST.ADDR DST.PORT
  };

  Socks5Server(const std::string& address, uint16_t port, Behaviour behaviour, Routes routes);
  ~Socks5Server();

  uint16_t port() const { return server_.port(); }
  size_t connectionCount() const { return server_.connectionCount(); }
  // One entry per connection, recorded when the handshake is over.
  std::vector<Exchange> exchanges() const { return exchanges_.items(); }
  bool waitForExchanges(size_t n, std::chrono::milliseconds timeout) const {
    return exchanges_.waitFor(n, timeout);
  }
  std::vector<std::string> errors() const { return errors_.items(); }

 private:
  void serve(int fd, int stopFd);
  // Reads the client's messages and answers the greeting and the
  // authentication. True with the target ("relay.test:8083") once the whole
  // CONNECT request has come.
  bool readHandshake(int fd, int stopFd, Exchange& exchange, std::string& target);

  Behaviour behaviour_;
  Routes routes_;
  Recorded<Exchange> exchanges_;
  Recorded<std::string> errors_;
  ConnectionServer server_;
};

}  // namespace trvx::e2e
