#include "http/gzip.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#define ZLIB_CONST
#include <zlib.h>

#include "util/once.hpp"
#include "util/shared_library.hpp"

namespace trvx::http {

namespace {

struct ZlibApi {
  TRVX_ZLIB_FUNCTIONS(TRVX_LIBRARY_FUNCTION)
};

using Zlib = LoadedLibrary<ZlibApi>;

Zlib load() {
  return loadLibrary<ZlibApi>(
      kLibZ, "gzip: cannot load zlib: ", [](LibraryLoad& load, void* library, ZlibApi& api) {
        return TRVX_ZLIB_FUNCTIONS(TRVX_RESOLVE_FUNCTION) true;
      });
}

const Zlib& zlib() { return madeOnce<load>(); }

}  // namespace

struct GzipDecoder::Inflater {
  explicit Inflater(const ZlibApi& api) : z(api) {}
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  const ZlibApi& z;
  z_stream zs{};
  gz_header head{};  // only its done flag is used: was the member header read?
  bool initialized = false;

  ~Inflater() {
    if (initialized) z.inflateEnd(&zs);
  }

  // Prepares for the next member. Returns false when zlib has no memory.
  bool startMember() {
    int rc;
    if (!initialized) {
      // inflateInit2(&zs, 16 + MAX_WBITS), a macro over inflateInit2_; 16:
      // gzip wrapper only.
      rc = z.inflateInit2_(&zs, 16 + MAX_WBITS, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
      initialized = rc == Z_OK;
    } else {
      rc = z.inflateReset(&zs);
    }
    if (rc != Z_OK) return false;
    head = gz_header{};  // no buffers: name, comment and extra field are skipped
    return z.inflateGetHeader(&zs, &head) == Z_OK;
  }
};

GzipDecoder::GzipDecoder() = default;
GzipDecoder::~GzipDecoder() = default;
GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;
GzipDecoder& GzipDecoder::operator=(GzipDecoder&&) noexcept = default;

Error GzipDecoder::fail(std::string message) {
  error_ = Error{std::move(message)};
  inflater_.reset();
  return *error_;
}

Result<std::size_t> GzipDecoder::feed(std::string_view in, std::string& out, std::size_t maxOut) {
  if (error_) return *error_;
  std::size_t used = 0;
  std::size_t produced = 0;
  for (;;) {
    if (!inMember_) {
      if (used == in.size()) break;
      if (!inflater_) {
        const Zlib& loaded = zlib();
        if (!loaded.load.ok) return fail(loaded.load.status().error().message);
        inflater_ = std::make_unique<Inflater>(loaded.api);
      }
      if (!inflater_->startMember()) return fail("gzip: out of memory");
      inMember_ = true;
    }
    const std::size_t room = std::min(kInflateChunkBytes, maxOut - produced);
    if (room == 0) break;

    z_stream& zs = inflater_->zs;
    const std::size_t inLeft = std::min<std::size_t>(in.size() - used, UINT_MAX);
    const std::size_t start = out.size();
    out.resize(start + room);
    zs.next_in = reinterpret_cast<const Bytef*>(in.data() + used);
    zs.avail_in = static_cast<uInt>(inLeft);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflater_->z.inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = room - zs.avail_out;
    out.resize(start + got);
    produced += got;
    used += inLeft - zs.avail_in;

    if (rc == Z_STREAM_END) {
      // Whatever follows must be the next member.
      inMember_ = false;
      continue;
    }
    if (rc == Z_OK) {
      // Output room left over means zlib holds nothing back: all of the
      // input it was given has been taken in.
      if (zs.avail_out != 0 && used == in.size()) break;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible without more input
    if (rc == Z_MEM_ERROR) return fail("gzip: out of memory");
    // done is 1 once a whole gzip header was read, -1 when the magic was wrong.
    if (inflater_->head.done != 1) return fail("gzip: invalid header");
    if (zs.msg != nullptr && (std::strcmp(zs.msg, "incorrect data check") == 0 ||
                              std::strcmp(zs.msg, "incorrect length check") == 0)) {
      return fail("gzip: checksum error");
    }
    return fail("flate: corrupt input");
  }
  return used;
}

Status GzipDecoder::finish() {
  if (error_) return *error_;
  if (inMember_) return fail("unexpected EOF");
  return Ok{};
}

}  // namespace trvx::http
