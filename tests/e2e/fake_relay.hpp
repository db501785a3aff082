// A scriptable stand-in for the notification relay, for tests that run the
// built binary. It listens on one loopback address (port 8083 unless told
// otherwise), so tests running in parallel each take their own address
// (127.77.x.y). Each accepted connection runs a script of steps on its own
// thread; every request read is recorded byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trvx::e2e {

// One thing the relay does on a connection.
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
inline Script answerWith(std::string reply) {
  return {Step::readRequest(), Step::send(std::move(reply)), Step::holdOpen()};
}

// A whole reply with a Content-Length body: "HTTP/1.1 <statusText>\r\n",
// each of extraFields followed by CRLF, Content-Length, blank line, body.
std::string httpReply(std::string_view statusText, std::string_view body,
                      const std::vector<std::string>& extraFields = {});

// The length of the first complete request in buffer (head through CRLF CRLF
// plus the Content-Length body), or nullopt while it is incomplete. The
// Content-Length name is matched in any letter case; without it the body is empty.
std::optional<size_t> completeRequestLength(std::string_view buffer);

class FakeRelay {
 public:
  static constexpr uint16_t kRelayPort = 8083;

  // Binds address (an IPv4 or IPv6 literal) and port (0: any free port) and
  // starts accepting. Connection i runs scripts[i], or the last script once
  // i is past the end. A failed bind fails the running test (the reason is
  // also in bindError()) and leaves the relay idle.
  FakeRelay(std::string address, std::vector<Script> scripts, uint16_t port = kRelayPort);
  // Stops accepting, ends every connection wherever its script stands
  // (sleeps and holds included) and joins all threads. Never waits for a client.
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  const std::string& bindError() const { return bindError_; }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // Connections accepted so far.
  size_t connectionCount() const;
  // The raw requests read on connection i (empty if there is no such
  // connection). A request cut short by the client is recorded as far as it came.
  std::vector<std::string> requests(size_t connection) const;
  // Every request, connection by connection.
  std::vector<std::string> allRequests() const;
  // Wait until at least n connections / n requests have been seen; false on time-out.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout) const;
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Wait until n connections have run their scripts to the end (or were cut
  // short by the client); false on time-out. Once a connection is finished,
  // its requests() are final.
  bool waitForFinished(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void runScript(size_t index, int fd);
  const Script& scriptFor(size_t index) const;
  void record(size_t index, std::string request);
  size_t requestCountLocked() const;

  std::string address_;
  uint16_t port_ = 0;
  std::vector<Script> scripts_;
  std::string bindError_;
  int listenFd_ = -1;
  int stopRead_ = -1;   // becomes readable (hang-up) when the relay stops
  int stopWrite_ = -1;  // closed to stop

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::string>> requests_;  // per connection
  size_t finished_ = 0;                             // connections whose script has ended
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace trvx::e2e
