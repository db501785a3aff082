// Bodies coded as a relay may send them, for the decoders' tests and the
// replies of the end-to-end tests: gzip members made with zlib's own deflate,
// and the chunked transfer coding.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace trvx::testbodies {

// One gzip member holding data, compressed at the best level. With extras the
// header also carries a file name, a comment, an extra field and a header CRC.
inline std::string gzip(std::string_view data, bool extras = false) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header head{};
  std::string name = "relay-reply.json";
  std::string comment = "made by the test";
  std::string extra = "XYab";
  if (extras) {
    head.name = reinterpret_cast<Bytef*>(name.data());
    head.comment = reinterpret_cast<Bytef*>(comment.data());
    head.extra = reinterpret_cast<Bytef*>(extra.data());
    head.extra_len = static_cast<uInt>(extra.size());
    head.hcrc = 1;
    EXPECT_EQ(deflateSetHeader(&zs, &head), Z_OK);
  }
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One chunk: its size in lower-case hex, CRLF, the data, CRLF.
inline std::string chunk(std::string_view data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// data in chunks of chunkSize bytes (the last one shorter; SIZE_MAX: all in
// one), then the last chunk and an empty trailer.
inline std::string chunked(std::string_view data, size_t chunkSize) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += chunkSize) out += chunk(data.substr(at, chunkSize));
  return out + "0\r\n\r\n";
}

}  // namespace trvx::testbodies
