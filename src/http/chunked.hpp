// Decoding of the chunked transfer coding (RFC 9112 section 7.1), incremental
// and without I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trvx::http {

// A chunk-size line (size, extensions, line end) longer than this is refused;
// extensions are skipped, never kept.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;
// The trailer section after the last chunk is read and dropped; it may not be
// longer than this.
inline constexpr std::size_t kMaxTrailerBytes = 65536;

// Feed the raw body bytes as they arrive; chunk data is appended to the
// caller's string. Line ends are CR LF or a bare LF. A body cut short shows as
// !done() once the connection has ended; the caller reports that.
class ChunkedDecoder {
 public:
  // Decodes in, appending chunk data to out. Returns how many bytes of in were
  // used: all of them unless the body ended inside in (then done() holds and
  // the rest belongs to whatever follows on the connection). After an error
  // every call returns the same error.
  Result<std::size_t> feed(std::string_view in, std::string& out);

  // The last chunk and the trailer section have been read.
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kSize,       // hex digits of the chunk size
    kSizeBlank,  // blanks after the size
    kExtension,  // after ";", skipped up to the line end
    kSizeCr,     // CR seen on the size line; LF must follow
    kData,       // chunk data
    kDataEnd,    // the line end after the chunk data
    kDataCr,     // CR seen after the data; LF must follow
    kTrailer,    // trailer field lines up to an empty line
    kDone,
  };

  Error fail(std::string detail);

  State state_ = State::kSize;
  std::uint64_t size_ = 0;        // size being read, then data left in this chunk
  bool sawDigit_ = false;         // the size line has at least one hex digit
  std::size_t lineBytes_ = 0;     // bytes of the current size line so far
  std::size_t trailerBytes_ = 0;  // bytes of the trailer section so far
  bool sawTrailerField_ = false;  // a trailer field line has been read (a fold may follow)
  std::string trailerLine_;       // the unfinished trailer line
  std::optional<Error> error_;
};

}  // namespace trvx::http
