// What end-to-end tests of TLS and proxies need besides the loopback server
// (tests/common/loopback_server.hpp, which plays TLS fronts, HTTP CONNECT and
// SOCKS5 proxies): a network of their own, and a CA file for a child to trust.
//
// enterLoopbackOnlyNetwork() puts the test process (and so the sender it
// starts) into a network namespace whose only interface is loopback, and
// unroutedPacketCount() tells whether anything tried to reach an address
// outside it.
#pragma once

#include <cstdint>
#include <string>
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

// ---- a CA for a child to trust ----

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

}  // namespace trvx::e2e
