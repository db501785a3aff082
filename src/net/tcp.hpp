// A TCP connection: connect with every resolved address in turn, then
// non-blocking reads and writes polled against the deadline. Never raises
// SIGPIPE. Error texts name the operation and both ends, e.g.
// "dial tcp 127.0.0.1:8083: connect: connection refused",
// "read tcp 127.0.0.1:41234->127.0.0.1:8083: i/o timeout".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/deadline.hpp"
#include "net/resolver.hpp"
#include "net/stream.hpp"
#include "net/unique_fd.hpp"
#include "util/result.hpp"

namespace trvx::net {

class TcpStream final : public Stream {
 public:
  // Resolves host (a name or an IP literal without brackets) and connects to its addresses one
  // after the other until one answers. Fails with the last address's error when none does, with
  // "dial tcp: lookup ..." when the name does not resolve, and with
  // "dial tcp ADDR: i/o timeout" as soon as the deadline passes.
  static Result<std::unique_ptr<TcpStream>> connect(std::string_view host, uint16_t port,
                                                    const Deadline& deadline);
  // Connects to the addresses in turn, as connect() does after the lookup.
  // addresses must not be empty.
  static Result<std::unique_ptr<TcpStream>> connectAny(const std::vector<Address>& addresses,
                                                       const Deadline& deadline);
  // Connects to one address (no lookup).
  static Result<std::unique_ptr<TcpStream>> connectTo(const Address& address,
                                                      const Deadline& deadline);

  Result<size_t> read(char* buf, size_t cap, const Deadline& deadline) override;
  Status writeAll(std::string_view data, const Deadline& deadline) override;
  bool reusable() override;

  // The peer as "127.0.0.1:8083" or "[::1]:8083".
  std::string peerText() const { return peer_.text(); }
  const Address& peer() const { return peer_; }
  // Our end, same form; computed on demand (diagnostics only).
  std::string localText() const;
  int fd() const { return fd_.get(); }

 private:
  TcpStream(UniqueFd fd, const Address& peer) : fd_(std::move(fd)), peer_(peer) {}
  // "read tcp LOCAL->PEER: " + cause.
  Error ioError(std::string_view op, std::string_view cause) const;

  UniqueFd fd_;
  Address peer_;
  bool broken_ = false;  // a read or write failed or saw the end: never reuse
};

}  // namespace trvx::net
