// Decoding of a gzip content coding (RFC 1952) with zlib, incremental and
// without I/O. Concatenated gzip members read as one stream.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trvx::http {

// zlib is loaded for the first gzip reply (util/shared_library.hpp), and these
// functions are bound from it; the packages' dependency on zlib is derived
// from this list (packaging/bound_functions.cpp).
inline constexpr const char* kLibZ = "libz.so.1";
#define TRVX_ZLIB_FUNCTIONS(X) \
  X(inflateInit2_) X(inflateReset) X(inflateGetHeader) X(inflate) X(inflateEnd)

// Output is produced by zlib in pieces of at most this size.
inline constexpr std::size_t kInflateChunkBytes = 16384;

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(GzipDecoder&&) noexcept;
  GzipDecoder& operator=(GzipDecoder&&) noexcept;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes compressed bytes, appending at most maxOut decoded bytes to out.
  // Returns how many bytes of in were used. All of in is used unless maxOut
  // stopped the decoding; when exactly maxOut bytes were appended more output
  // may be pending: call again with the unused rest (possibly empty). Errors:
  // "gzip: invalid header", "gzip: checksum error", "flate: corrupt input",
  // and "gzip: cannot load zlib: " with the dynamic linker's reason when zlib
  // (loaded for the first compressed byte) cannot be had; after an error
  // every call returns the same error.
  Result<std::size_t> feed(std::string_view in, std::string& out,
                           std::size_t maxOut = std::numeric_limits<std::size_t>::max());

  // Call at the end of the compressed input: "unexpected EOF" when a member
  // is unfinished. No input at all is an empty stream, not an error.
  Status finish();

  // At the end of a member (or before any input) and without error.
  bool done() const { return !inMember_ && !error_; }

 private:
  struct Inflater;  // zlib state; it points at itself, so it lives on the heap

  Error fail(std::string message);

  std::unique_ptr<Inflater> inflater_;  // created when the first byte arrives
  bool inMember_ = false;
  std::optional<Error> error_;
};

}  // namespace trvx::http
