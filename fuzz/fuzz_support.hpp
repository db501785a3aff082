// Shared pieces of the libFuzzer targets: a check that reports and aborts (so
// libFuzzer records the input as a finding), a reader over the fuzz input and
// a deterministic source of piece sizes for feeding decoders in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trvx::fuzz {

[[noreturn]] inline void failCheck(const char* file, int line, const char* what,
                                   const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n%s\n", file, line, what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// Aborts with the condition's text and detail when cond is false.
#define FUZZ_CHECK(cond, detail)                                               \
  do {                                                                         \
    if (!(cond)) ::trvx::fuzz::failCheck(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

// Printable rendering of bytes for failure messages.
inline std::string show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + "\"";
}

// The value of s read as lower-case hexadecimal digits; nullopt for any other
// character. s holds at most eight digits.
inline std::optional<uint32_t> lowerHex(std::string_view s) {
  uint32_t v = 0;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads the fuzz input front to back; reading past the end yields zeros / empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // Bytes up to the next NUL (dropped) or the end.
  std::string_view field() {
    const size_t nul = rest_.find('\0');
    const std::string_view f = rest_.substr(0, nul);
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return f;
  }
  // The next n bytes, or fewer at the end.
  std::string_view bytes(size_t n) {
    const std::string_view b = rest_.substr(0, n);
    rest_.remove_prefix(b.size());
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Piece sizes from a seed (splitmix64), mostly small so that every state of a
// decoder meets a piece boundary, now and then large.
class Pieces {
 public:
  explicit Pieces(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t size() {
    static constexpr size_t kScales[] = {1, 1, 2, 3, 5, 8, 17, 64, 300, 5000};
    const uint64_t r = next();
    return 1 + static_cast<size_t>((r >> 8) % kScales[r % (sizeof kScales / sizeof kScales[0])]);
  }
  // Splits s into consecutive pieces.
  std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
      const size_t n = std::min(size(), s.size());
      out.push_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }

 private:
  uint64_t state_;
};

}  // namespace trvx::fuzz
