// The one loopback server of the tests, unit and end-to-end alike: it binds an
// address of this machine (127.0.0.0/8 or ::1) and serves each connection on
// a thread of its own in a role the test chooses, with TLS in front of the
// role when asked:
//
//   scripted replies  Scripted    the relay stand-in: steps per connection,
//                                 every request recorded byte for byte
//   TLS               Tls         a handshake with a test certificate before
//                                 the role; each handshake recorded
//   forwarding        Forward     bytes relayed to a backend (a TLS front)
//   HTTP proxy        HttpConnect CONNECT answered, the tunnel relayed
//   SOCKS5 proxy      Socks5      RFC 1928/1929, each handshake recorded
//   the test's own    Handler     stop-aware code on the Connection
//                     Blocking    blocking code on the descriptor (OpenSSL
//                                 calls of a unit test, say)
//
// Without a role it is a listening (or only bound) socket whose connections
// the test accepts itself.
//
//   LoopbackServer relay("127.77.0.1", {answerWith(httpReply("200 OK", "x"))});
//   LoopbackServer front(ip, 8443, Forward{{ip, backend.port()}}, Tls(cert));
//   LoopbackServer proxy(ip, 3128, HttpConnect{.routes = {{"relay.test:8443", {ip, port}}}});
//   LoopbackServer socks(ip, 1080, Socks5{.routes = routes});
//   LoopbackServer peer("127.78.2.1");  // then peer.accept()
//
// For tests written against the servers this one replaced: FakeRelay(ip,
// scripts, port) is LoopbackServer(ip, scripts, port), its listening() and
// bindError() are ok() and error(); TlsFront(ip, port, identity, backend) is
// LoopbackServer(ip, port, Forward{backend}, Tls(identity)), or Scripted with
// Tls directly; ConnectProxy(ip, port, reply, then, routes) is
// HttpConnect{reply, then, routes}, its requests() are allRequests();
// Socks5Server(ip, port, {method, authStatus, reply}, routes) is
// Socks5{method, authStatus, reply, routes}; testnet::Listener is the
// role-less server, its accept(noDelay) is accept({.noDelay = ...}). Step,
// Script, answerWith and httpReply are in trvx::testnet; CaFile and the
// network of the TLS tests stay in tests/e2e/tls_fixtures.hpp.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "../unit/test_certs.hpp"
#include "net/resolver.hpp"
#include "net/unique_fd.hpp"

namespace trvx::testnet {

inline constexpr uint16_t kRelayPort = 8083;

// ---- scripted replies ----

// One thing a scripted connection does.
struct Step {
  enum class Kind {
    kReadRequest,  // read one request: the head up to CRLF CRLF, then Content-Length bytes
    kSend,         // send bytes at once
    kSleep,        // do nothing for `interval`
    kSendSlowly,   // send bytes one at a time, `interval` between them
    kClose,        // close the connection (orderly, unless unread bytes make the kernel reset it)
    kReset,        // close with SO_LINGER 0: the client sees a reset
    kHoldOpen,     // read and drop whatever comes until the client closes
    kCall,         // run `action` on the connection's thread, e.g. to look at the client
  };
  Kind kind;
  std::string bytes;
  std::chrono::milliseconds interval{0};
  std::function<void()> action = {};

  static Step readRequest() { return {Kind::kReadRequest, {}, {}}; }
  static Step send(std::string bytes) { return {Kind::kSend, std::move(bytes), {}}; }
  static Step sleep(std::chrono::milliseconds d) { return {Kind::kSleep, {}, d}; }
  static Step sendSlowly(std::string bytes, std::chrono::milliseconds interval) {
    return {Kind::kSendSlowly, std::move(bytes), interval};
  }
  static Step close() { return {Kind::kClose, {}, {}}; }
  static Step reset() { return {Kind::kReset, {}, {}}; }
  static Step holdOpen() { return {Kind::kHoldOpen, {}, {}}; }
  static Step call(std::function<void()> action) {
    return {Kind::kCall, {}, {}, std::move(action)};
  }
};

// Steps run in order; when they run out (or the client goes away) the
// connection is closed.
using Script = std::vector<Step>;

// The common script: read the request, send the reply, keep the connection
// open as a keep-alive server would, until the client closes it.
Script answerWith(std::string reply);

// A whole reply with a Content-Length body: "HTTP/1.1 <statusText>\r\n",
// each of extraFields followed by CRLF, Content-Length, blank line, body.
std::string httpReply(std::string_view statusText, std::string_view body,
                      const std::vector<std::string>& extraFields = {});

// The length of the first complete request in buffer (head through CRLF CRLF
// plus the Content-Length body), or nullopt while it is incomplete. The
// Content-Length name is matched in any letter case; without it the body is empty.
std::optional<size_t> completeRequestLength(std::string_view buffer);

// ---- where proxies and fronts send bytes ----

// An address on this machine: an IPv4 address in 127.0.0.0/8 or ::1.
struct LoopbackEndpoint {
  std::string ip;
  uint16_t port = 0;
};

// A proxy's tunnel targets, keyed by the target as the client names it:
// "relay.test:8443", "127.0.0.1:8083", "[::1]:8083". A target not listed is
// refused (and recorded as an error); a listed endpoint outside loopback too.
using Routes = std::map<std::string, LoopbackEndpoint>;

// ---- one connection ----

// One end of a connection as a role sees it: a non-blocking socket, with TLS
// on it once a handshake is done. Every wait also watches the server's stop
// signal, so a role never outlives its server. Owns the socket.
class Connection {
 public:
  Connection(net::UniqueFd fd, int stopFd, size_t index);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 0 for the first connection the server accepted, 1 for the next ...
  size_t index() const { return index_; }
  int fd() const { return fd_.get(); }
  SSL* ssl() const { return ssl_; }

  // The server side of a TLS handshake; what happened goes to `sni` (the name
  // the client sent, empty when none) and, on failure, `error`.
  bool acceptTls(SSL_CTX* ctx, std::string& sni, std::string& error);

  // Waits for bytes and appends them to out: the count, 0 at the end of the
  // stream, -1 on a failure or when the server stops.
  ssize_t readSome(std::string& out);
  // Reads exactly n more bytes into out; false when the stream ends first.
  bool readExactly(size_t n, std::string& out);
  bool writeAll(std::string_view data);
  // Sleeps; false when the server stopped meanwhile.
  bool pause(std::chrono::milliseconds d);
  // Reads and drops bytes until the client closes (or the server stops).
  void drainUntilEnd();
  // Makes the close that ends the connection a reset (SO_LINGER 0).
  void resetOnClose();
  // Sends close_notify on a TLS connection; nothing on a plain one.
  void closeNotify();
  // Relays bytes both ways until either side ends or fails, or the server
  // stops. The other side is sent close_notify when it has TLS.
  void pump(Connection& other);
  // A connection of the same server to a loopback endpoint (anything else is
  // refused before a packet goes out); nullptr with the reason in error.
  std::unique_ptr<Connection> connectTo(const LoopbackEndpoint& to, std::string& error) const;

 private:
  net::UniqueFd fd_;
  SSL* ssl_ = nullptr;
  int stopFd_;
  size_t index_;
  bool reset_ = false;     // resetOnClose() was called
  bool notified_ = false;  // close_notify went out
};

// ---- roles ----

// Connection i runs scripts[i], or the last script once i is past the end.
// Every request read is recorded; a request cut short by the client is
// recorded as far as it came.
struct Scripted {
  std::vector<Script> scripts;
};

// Relays the bytes of each connection to backend and back, over a backend
// connection of its own. When the backend closes, a TLS client gets close_notify.
struct Forward {
  LoopbackEndpoint backend;
};

// An HTTP proxy that understands CONNECT. On each connection it reads one
// request head (recorded byte for byte), sends `reply` and then does what
// `then` says.
struct HttpConnect {
  static constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  enum class Then {
    kTunnel,    // relay bytes between the client and the route for the CONNECT target
    kHoldOpen,  // keep the connection until the client closes it
    kClose,     // close the connection
  };
  std::string reply = kEstablished;
  Then then = Then::kTunnel;
  Routes routes = {};
};

class LoopbackServer;

// A SOCKS5 server (RFC 1928, with RFC 1929 name and password). It records the
// client's messages byte for byte (exchanges()) and answers as told; after a
// grant it relays bytes between the client and the route for the target, or
// hands the connection to `tunnel` when one is given.
struct Socks5 {
  uint8_t method = 0x00;      // the method chosen; 0xFF refuses all
  uint8_t authStatus = 0x00;  // the RFC 1929 status; 0 accepts
  uint8_t reply = 0x00;       // REP of the CONNECT reply; 0 grants
  Routes routes = {};
  // What comes after the greeting is read: answer it, or close at once, or
  // answer nothing and wait for the client to go.
  enum class AfterGreeting { kAnswer, kClose, kSilent };
  AfterGreeting afterGreeting = AfterGreeting::kAnswer;
  // The bytes of the CONNECT reply instead of VER REP RSV and a bound address
  // of 0.0.0.0:0; its second byte decides whether the tunnel follows.
  std::optional<std::string> connectReply = std::nullopt;
  bool closeAfterReply = false;  // close right after the CONNECT reply
  bool byteByByte = false;       // send every reply one byte per write, 1 ms apart
  std::function<void(Connection&)> tunnel = {};
};

// The test's own code, stop-aware, on the connection's thread.
using Handler = std::function<void(Connection&)>;

// The test's own blocking code on the connection's descriptor, made blocking
// with generous send and receive timeouts. It does not see the stop signal:
// stopping the server waits for it to return. Not behind Tls: the session
// has the descriptor only, so it speaks TLS itself when it needs to.
struct Blocking {
  std::function<void(int fd)> session;
};

using Role = std::variant<Scripted, Forward, HttpConnect, Socks5, Handler, Blocking>;

// A TLS handshake before the role, presenting a certificate of the test CA.
class Tls {
 public:
  // A server context for identity (TLS 1.2 at least).
  explicit Tls(const testcerts::Identity& identity);
  // A context the test has set up (ALPN callbacks, protocol versions ...);
  // the server keeps a reference of its own.
  explicit Tls(SSL_CTX* ctx);
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  std::shared_ptr<SSL_CTX> ctx_;
};

// Options of the sockets a server accepts.
struct Accepting {
  bool noDelay = false;  // Nagle's algorithm off, so that one-byte writes go out one by one
};

// ---- the server ----

class LoopbackServer {
 public:
  static constexpr int kDefaultBacklog = SOMAXCONN;
  // Passed as the backlog: bind without listening, so that connections are refused.
  static constexpr int kBoundOnly = -1;

  struct Handshake {
    bool ok = false;
    std::string serverName;  // what the client sent as SNI; empty when none
    std::string error;       // why the handshake failed
  };
  // The client's SOCKS5 messages on one connection, as far as they came.
  struct Socks5Exchange {
    std::string greeting;  // VER NMETHODS METHODS
    std::string auth;      // VER ULEN UNAME PLEN PASSWD, when asked for
    std::string request;   // VER CMD RSV ATYP DST.ADDR DST.PORT
  };

  // Binds ip:port (port 0: any free port) and listens with backlog (kBoundOnly:
  // bound, not listening). Nothing is served until serve(); a failure leaves
  // ok() false with the reason in error(), and fails no test by itself.
  explicit LoopbackServer(std::string ip, uint16_t port = 0, int backlog = kDefaultBacklog);
  // Binds and serves every connection in role, behind a TLS handshake when
  // tls is given. A failure to listen fails the running test.
  LoopbackServer(std::string ip, uint16_t port, Role role, std::optional<Tls> tls = std::nullopt,
                 Accepting accepting = {});
  // The relay stand-in: scripted replies on ip:port, port 8083 unless told otherwise.
  LoopbackServer(std::string ip, std::vector<Script> scripts, uint16_t port = kRelayPort);
  // Stops (see stop()) and closes the socket. Never waits for a client.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts serving every connection in role; call once, and only on a server
  // made without one.
  void serve(Role role, std::optional<Tls> tls = std::nullopt, Accepting accepting = {});
  // Stops accepting, ends every connection wherever its role stands (sleeps
  // and holds included; a Blocking session runs to its end) and joins every
  // thread. Records are final afterwards.
  void stop();

  bool ok() const { return fd_.valid(); }
  const std::string& error() const { return error_; }
  const std::string& ip() const { return ip_; }
  uint16_t port() const { return address_.port(); }
  // The bound address, port included.
  const net::Address& address() const { return address_; }

  // ---- without a role: the test accepts ----

  // The next connection, blocking with generous send and receive timeouts;
  // invalid when none comes in time.
  net::UniqueFd accept(Accepting accepting = {});
  // A connection is waiting to be accepted.
  bool hasPendingConnection() const;

  // ---- what the clients did ----

  // Connections accepted so far.
  size_t connectionCount() const;
  // The raw requests read on connection i (empty if there is no such
  // connection): scripted requests, CONNECT heads.
  std::vector<std::string> requests(size_t connection) const;
  // Every request, connection by connection.
  std::vector<std::string> allRequests() const;
  // One entry per TLS connection, in the order the handshakes ended.
  std::vector<Handshake> handshakes() const;
  // One entry per SOCKS5 connection, recorded when its handshake is over.
  std::vector<Socks5Exchange> exchanges() const;
  // What a proxy or front could not do (no route, a backend that refused ...).
  std::vector<std::string> errors() const;

  // Each waits until at least n have been seen; false on time-out.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForHandshakes(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForExchanges(size_t n, std::chrono::milliseconds timeout) const;
  // Until n connections have ended (run their role to the end or were cut
  // short by the client); their records are final then.
  bool waitForFinished(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serveConnection(net::UniqueFd fd, size_t index);
  void runScript(Connection& c, const Scripted& scripted);
  void runForward(Connection& c, const Forward& forward);
  void runHttpConnect(Connection& c, const HttpConnect& proxy);
  void runSocks5(Connection& c, const Socks5& socks);
  bool readSocks5Handshake(Connection& c, const Socks5& socks, Socks5Exchange& exchange,
                           std::string& target);
  void record(size_t connection, std::string request);
  void recordError(std::string error);
  size_t requestCountLocked() const;
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds timeout, Pred pred) const;

  std::string ip_;
  net::Address address_;
  net::UniqueFd fd_;
  std::string error_;
  std::optional<Role> role_;
  std::optional<Tls> tls_;
  Accepting accepting_;
  int stopRead_ = -1;   // becomes readable (hang-up) when the server stops
  int stopWrite_ = -1;  // closed to stop

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::string>> requests_;  // per connection
  std::vector<Handshake> handshakes_;
  std::vector<Socks5Exchange> exchanges_;
  std::vector<std::string> errors_;
  size_t finished_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// ---- the client side, for tests that speak to a server themselves ----

// A blocking client socket connected to address, with Nagle's algorithm off
// and a generous receive timeout; invalid (errno says why) when the connect fails.
net::UniqueFd connectClient(const net::Address& address);
// Sends all of data; fails the running test when the socket refuses it.
void sendAll(int fd, std::string_view data);
// Reads exactly n bytes (fewer if the stream ends or fails first).
std::string receive(int fd, size_t n);

}  // namespace trvx::testnet
