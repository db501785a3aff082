/*
 * Encodes bytes three at a time into a 24-bit group and reads that group back as four 6-bit
 * alphabet indexes.
 */
#include "http/base64.hpp"

#include <cstddef>
#include <cstdint>

namespace trvx::http {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr size_t kGroupBytes = 3;
constexpr size_t kGroupChars = 4;
constexpr uint32_t kSixBits = 0x3F;

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + kGroupBytes - 1) / kGroupBytes * kGroupChars);
  for (size_t i = 0; i < bytes.size(); i += kGroupBytes) {
    const size_t n = bytes.size() - i < kGroupBytes ? bytes.size() - i : kGroupBytes;
    uint32_t group = 0;
    for (size_t k = 0; k < kGroupBytes; ++k) {
      group <<= 8;
      // Without the unsigned cast, a byte from 0x80 up could sign-extend over the bytes already in
      // the group.
      if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
    }
    // n bytes fill n + 1 characters; the rest of the group is padding.
    for (size_t k = 0; k < kGroupChars; ++k) {
      // For "Ma", n is 2 and group is 0x4D6100, giving "TWE" and one pad.
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & kSixBits] : kPad;
    }
  }
  return out;
}

}  // namespace trvx::http
