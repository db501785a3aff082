// A connected byte stream with every wait bounded by the deadline. Plain TCP
// implements it today; a TLS stream or a stream tunnelled through a SOCKS5
// proxy wraps another Stream behind the same interface.
#pragma once

#include <cstddef>
#include <string_view>

#include "net/deadline.hpp"
#include "util/result.hpp"

namespace trvx::net {

class Stream {
 public:
  virtual ~Stream();

  // Reads at most cap (> 0) bytes into buf, waiting until some arrive.
  // Returns the number read, or 0 when the peer ended the stream in order.
  // Fails with an "... i/o timeout" error once the deadline has passed.
  virtual Result<size_t> read(char* buf, size_t cap, const Deadline& deadline) = 0;
  // Writes all of data or fails (peer gone, deadline passed).
  virtual Status writeAll(std::string_view data, const Deadline& deadline) = 0;
  // True when the stream may carry another request: no earlier read or write
  // failed or saw the end, and the idle peer has neither closed nor sent
  // anything unasked. Does not wait.
  virtual bool reusable() = 0;
};

}  // namespace trvx::net
