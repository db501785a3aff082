// The chunked decoder: the same result whatever the piece sizes, and the
// output of an encoder written here (random chunk sizes, extensions, line
// ends, hex case, leading zeros, trailers, folded or not) decodes back to its
// input, with the bytes after the last chunk left alone.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/chunked.hpp"

namespace {

using trvx::fuzz::show;
using trvx::http::ChunkedDecoder;

// What one decoding run yields, so that runs can be compared. After an error, used counts only the
// feeds before the failing one and done stays false.
struct Outcome {
  std::string error;
  std::string out;
  size_t used = 0;
  bool done = false;
};

// Feeds in to a fresh decoder, in one call when pieces is null, else in pieces of the sizes it
// draws. Empty input is never fed, so it gives no error and done false.
Outcome decode(std::string_view in, trvx::fuzz::Pieces* pieces) {
  ChunkedDecoder d;
  Outcome o;
  size_t offset = 0;
  while (offset < in.size() && !d.done()) {
    const size_t n = pieces ? std::min(pieces->size(), in.size() - offset) : in.size();
    auto r = d.feed(in.substr(offset, n), o.out);
    if (!r.ok()) {
      o.error = r.error().message;
      const auto again = d.feed("0\r\n\r\n", o.out);  // an error sticks
      FUZZ_CHECK(!again.ok() && again.error().message == o.error, "error did not stick");
      return o;
    }
    FUZZ_CHECK(r.value() <= n, "used more than given");
    // Stopping short is allowed only at the end of the message, so adding n to offset below cannot
    // skip bytes that still need decoding.
    FUZZ_CHECK(r.value() == n || d.done(), "left bytes unused before the end");
    o.used += r.value();
    offset += n;
  }
  o.done = d.done();
  return o;
}

std::string encode(std::string_view data, trvx::fuzz::Pieces& rng) {
  std::string out;
  const auto lineEnd = [&] { return (rng.next() & 3) == 0 ? "\n" : "\r\n"; };
  const auto sizeText = [&](size_t n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, (rng.next() & 1) ? "%zx" : "%zX", n);
    // One time in four, zero to four zeros go in front: 26 may become "1a", "1A" or "001a".
    return std::string(rng.next() % 4 == 0 ? rng.next() % 5 : 0, '0') + buf;
  };
  const auto extension = [&]() -> std::string {
    switch (rng.next() % 6) {
      case 0:
        return ";name=value";
      case 1:
        return " ;q=\"quoted\"";
      case 2:
        return "\t;x";
      case 3:
        return " ";
      default:
        return "";
    }
  };
  while (!data.empty()) {
    // n must not be 0 here, as a zero size would mark the last chunk while data remains.
    const size_t n = std::min(rng.size(), data.size());
    out += sizeText(n) + extension() + lineEnd();
    out.append(data.substr(0, n));
    out += lineEnd();
    data.remove_prefix(n);
  }
  out += sizeText(0) + extension() + lineEnd();
  for (uint64_t t = rng.next() % 3; t > 0; --t) {
    out += "X-Trailer-" + std::to_string(t) + ": v" + lineEnd();
    // The tab variant is a continuation line of white space alone, which must not pass for the
    // blank line that ends the trailers.
    if (rng.next() % 4 == 0) out += ((rng.next() & 1) ? " folded" : "\t") + std::string(lineEnd());
  }
  out += lineEnd();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trvx::fuzz::Input in(data, size);
  trvx::fuzz::Pieces pieces(in.u64());
  const std::string_view input = in.rest();

  const Outcome whole = decode(input, nullptr);
  const Outcome split = decode(input, &pieces);
  FUZZ_CHECK(whole.error == split.error, show(whole.error) + " vs " + show(split.error));
  // After an error only the messages are compared: used depends on how many pieces went in before
  // the failing one.
  if (whole.error.empty()) {
    FUZZ_CHECK(whole.out == split.out && whole.used == split.used && whole.done == split.done,
               show(whole.out) + " vs " + show(split.out));
  }

  // Now the same input serves as payload, and pieces carries on from where the split run left it.
  const std::string encoded = encode(input, pieces);
  const std::string following = "HTTP/1.1 200 OK\r\n";  // what the connection carries next
  // The decoder has to stop exactly at encoded.size(), even when a piece spans the boundary to the
  // following bytes.
  const Outcome back = decode(encoded + following, &pieces);
  FUZZ_CHECK(back.error.empty(), back.error + " for " + show(encoded));
  FUZZ_CHECK(back.done && back.used == encoded.size() && back.out == input,
             show(encoded) + " -> " + show(back.out));
  return 0;
}
