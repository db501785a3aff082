// The gzip decoder: the same result whatever the piece sizes and output caps,
// and data compressed by zlib (random level, strategy, member splits) decodes
// back to itself; a stream cut short yields a prefix and "unexpected EOF".
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/gzip.hpp"

namespace {

using trvx::fuzz::show;
using trvx::http::GzipDecoder;

struct Outcome {
  std::string error;
  std::string out;
};

// Feeds in pieces (all at once without pieces), optionally with small output
// caps, then finishes.
Outcome decode(std::string_view in, trvx::fuzz::Pieces* pieces, bool capped) {
  GzipDecoder d;
  Outcome o;
  size_t offset = 0;
  while (offset < in.size()) {
    const size_t n = pieces ? std::min(pieces->size(), in.size() - offset) : in.size();
    std::string_view piece = in.substr(offset, n);
    offset += n;
    do {
      const size_t cap = capped ? pieces->size() : SIZE_MAX;
      const size_t before = o.out.size();
      auto r = d.feed(piece, o.out, cap);
      if (!r.ok()) {
        o.error = r.error().message;
        return o;
      }
      FUZZ_CHECK(o.out.size() - before <= cap, "cap exceeded");
      FUZZ_CHECK(r.value() == piece.size() || o.out.size() - before == cap,
                 "input left over without a full output cap");
      piece.remove_prefix(r.value());
      if (o.out.size() - before < cap) break;
    } while (true);
  }
  const auto end = d.finish();
  if (!end.ok()) o.error = end.error().message;
  return o;
}

std::string compress(std::string_view data, int level, int strategy) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, strategy);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  FUZZ_CHECK(rc == Z_STREAM_END, std::to_string(rc));
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trvx::fuzz::Input in(data, size);
  trvx::fuzz::Pieces pieces(in.u64());
  const int level = in.byte() % 10;
  const int strategy = in.byte() % 5;  // Z_DEFAULT_STRATEGY .. Z_FIXED
  const size_t memberSplit = in.byte();
  const std::string_view input = in.rest();

  // Arbitrary bytes: decoding must not depend on how they arrive.
  const Outcome whole = decode(input, nullptr, false);
  const Outcome split = decode(input, &pieces, false);
  const Outcome capped = decode(input, &pieces, true);
  FUZZ_CHECK(whole.error == split.error && whole.error == capped.error,
             show(whole.error) + " / " + show(split.error) + " / " + show(capped.error));
  if (whole.error.empty()) {
    FUZZ_CHECK(whole.out == split.out && whole.out == capped.out, "outputs differ");
  }

  // Round trip, in one member or two.
  const size_t cut = std::min(memberSplit, input.size());
  const std::string z = (memberSplit & 1) ? compress(input.substr(0, cut), level, strategy) +
                                                compress(input.substr(cut), level, strategy)
                                          : compress(input, level, strategy);
  const Outcome back = decode(z, &pieces, (memberSplit & 2) != 0);
  FUZZ_CHECK(back.error.empty() && back.out == input, show(back.error));

  // Cut short inside the stream: a prefix of the data, and the end is reported.
  const size_t keep = static_cast<size_t>(pieces.next() % z.size());
  const Outcome cutShort = decode(std::string_view(z).substr(0, keep), &pieces, false);
  FUZZ_CHECK(std::string_view(input).starts_with(cutShort.out), "not a prefix");
  const bool atMemberEnd =
      keep == 0 ||
      ((memberSplit & 1) && keep == compress(input.substr(0, cut), level, strategy).size());
  if (!atMemberEnd) {
    FUZZ_CHECK(cutShort.error == "unexpected EOF",
               show(cutShort.error) + " at " + std::to_string(keep));
  }
  return 0;
}
