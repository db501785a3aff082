// A listening socket on an ephemeral port of a loopback address, for unit tests
// that run a server (a fake proxy, a TLS peer) on a thread of their own.
#pragma once

#include <string>

#include "net/resolver.hpp"
#include "net/unique_fd.hpp"

namespace trvx::testnet {

class Listener {
 public:
  // ip is an IP literal; on failure ok() is false and error() says why.
  explicit Listener(const char* ip);

  bool ok() const { return fd_.valid(); }
  const std::string& error() const { return error_; }
  const net::Address& address() const { return address_; }

  // The next connection, blocking with generous send and receive timeouts (and
  // with Nagle's algorithm off when noDelay); invalid when none comes in time.
  net::UniqueFd accept(bool noDelay = false);

 private:
  net::UniqueFd fd_;
  net::Address address_;
  std::string error_;
};

// Makes a write to a peer that has gone fail with EPIPE instead of ending the
// test process: SIGPIPE goes to the writing thread, and this blocks it there.
void blockSigpipeOnThisThread();

}  // namespace trvx::testnet
