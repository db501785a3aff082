// Strict UTF-8 decoding (RFC 3629): shortest form only, no surrogates, nothing
// above U+10FFFF, the whole sequence inside the input.
#pragma once

#include <cstddef>
#include <string_view>

namespace trvx::text {

struct Decoded {
  char32_t cp;  // the code point; meaningless when size == 0
  size_t size;  // bytes consumed: 1..4, or 0 when s does not start valid UTF-8
};

// Decodes one character at the start of s (s must not be empty).
Decoded decodeUtf8(std::string_view s);

}  // namespace trvx::text
