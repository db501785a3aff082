// One exchange with the relay: connect (directly or through a proxy), write
// the request, read the reply head, follow redirects, all inside one deadline.
// The caller then reads the final reply's body. Everything the wire brings is
// decoded by the sans-I/O parsers; this file only drives them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body_framing.hpp"
#include "http/proxy.hpp"
#include "http/response_parser.hpp"
#include "http/url.hpp"
#include "net/deadline.hpp"
#include "net/stream.hpp"
#include "util/result.hpp"

namespace trvx::http {

// The whole exchange, body included, must end within this time.
inline constexpr std::chrono::milliseconds kDeadline{10'000};
// Requests sent in one run: the first and up to nine redirected ones.
inline constexpr int kMaxRequests = 10;
// Bytes asked of the stream per read.
inline constexpr size_t kReadChunkBytes = 16384;

// Appended to the cause when the deadline had passed before the final reply's
// head was complete.
inline constexpr std::string_view kHeadTimeoutNote =
    " (client time limit exceeded while awaiting the reply headers)";
// Appended to a body read failure when the deadline had passed.
inline constexpr std::string_view kBodyTimeoutNote =
    " (client time limit or cancellation interrupted reading the body)";

// A connection with the bytes already read from it but not yet used.
struct Connection {
  std::unique_ptr<net::Stream> stream;
  std::string key;                     // where it leads (route and origin); equal keys may share it
  std::string pending;                 // received bytes past what has been parsed
  std::unique_ptr<char[]> readBuffer;  // kReadChunkBytes, made by the first read
};

// The final reply of an exchange: its head, and its body still on the wire.
class FinalReply {
 public:
  FinalReply(Response response, BodyReader body, Connection conn, net::Deadline deadline)
      : response_(std::move(response)),
        body_(std::move(body)),
        conn_(std::move(conn)),
        deadline_(deadline) {}

  const Response& response() const { return response_; }

  // Reads the body to its end and returns it decoded, with room for one more
  // byte (the report's newline). The Error holds the failure's description,
  // with the time-out note when the deadline passed; a body that does not fit
  // in memory gives "out of memory after N bytes of the reply body".
  Result<std::string> readBody();

 private:
  Result<std::string> readWholeBody(std::size_t& held);
  Error bodyError(std::string message) const;

  Response response_;
  BodyReader body_;
  Connection conn_;
  net::Deadline deadline_;
};

// Posts body to url with the given Content-Type, following the proxy and
// redirect rules, until a final reply's head has been read. On failure the
// Error holds the whole description: "Post", the quoted URL, ": ", the cause,
// and the time-out note when the deadline had passed.
Result<FinalReply> post(const Url& url, std::string_view body, std::string_view contentType,
                        const ProxySettings& proxies, const net::Deadline& deadline);

}  // namespace trvx::http
