// Where the body of a final reply ends and how it is decoded: Content-Length,
// the chunked transfer coding or the end of the connection, then gzip when
// the reply's Content-Encoding says so. Sans-I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "http/gzip.hpp"
#include "http/response_parser.hpp"
#include "util/result.hpp"

namespace trvx::http {

// A redirect reply's body is read and dropped, up to this many bytes, before
// the next request; larger declared bodies are not read at all.
inline constexpr std::uint64_t kDrainLimit = 2048;

enum class Framing {
  kNone,        // no body: HEAD request, 1xx, 204, 304
  kLength,      // Content-Length bytes
  kChunked,     // chunked transfer coding
  kUntilClose,  // everything up to the end of the connection
};

struct BodyFraming {
  Framing kind = Framing::kNone;
  std::uint64_t length = 0;  // kLength only

  // The length the reply declares (Content-Length), if it declares one.
  std::optional<std::uint64_t> declaredLength() const {
    return kind == Framing::kLength ? std::optional(length) : std::nullopt;
  }
  // Whether a redirect reply's body is drained (at most kDrainLimit bytes)
  // before the next request: when it declares no length or at most kDrainLimit.
  bool drainable() const { return kind != Framing::kLength || length <= kDrainLimit; }
};

// Decides the framing of resp's body, resp being the final reply to a request
// with this method. Transfer-Encoding "chunked" (any case) wins over
// Content-Length, which must then be digits only (several equal values
// allowed). The errors make the exchange fail: "unsupported transfer encoding:
// %q", "bad Content-Length %q", "conflicting Content-Length %q and %q".
Result<BodyFraming> decideFraming(const Response& resp, std::string_view method);

// Turns the raw bytes after a final reply's head into the decoded body:
// framing, chunked transfer coding and gzip content coding together.
class BodyReader {
 public:
  // Decides the framing (errors as decideFraming). When the reply has a body
  // and its one Content-Encoding is "gzip" in any case, the body will be
  // decompressed and Content-Encoding and Content-Length are removed from
  // resp. Other encodings pass through unchanged.
  static Result<BodyReader> start(Response& resp, std::string_view method);

  const BodyFraming& framing() const { return framing_; }
  bool decodesGzip() const { return gzip_.has_value(); }

  // Takes raw bytes from the connection and appends the decoded body bytes to
  // out. Returns how many bytes of raw belong to the body: all of them unless
  // the body ended inside raw. Fails on bad chunked syntax, a damaged gzip
  // stream, or a gzip stream cut short by the end of the framed body
  // ("unexpected EOF"). After an error every call returns the same error.
  Result<std::size_t> feed(std::string_view raw, std::string& out);

  // The whole body has been read and decoded. A body that runs until the end
  // of the connection is complete only after finish().
  bool complete() const;

  // Call when the connection has ended: "unexpected EOF" when a length-framed
  // or chunked body, or the gzip stream, ended early.
  Status finish();

 private:
  BodyReader() = default;
  bool framingDone() const;
  Error fail(std::string message);

  BodyFraming framing_;
  std::uint64_t remaining_ = 0;  // kLength: body bytes still to come
  bool closed_ = false;          // finish() succeeded
  ChunkedDecoder chunked_;
  std::optional<GzipDecoder> gzip_;
  std::string compressed_;  // scratch: transfer-decoded bytes on their way to gzip_
  std::optional<Error> error_;
};

}  // namespace trvx::http
