// Strict UTF-8 decoding (RFC 3629): shortest form only, no surrogates, nothing
// above U+10FFFF, the whole sequence inside the input; and the encoding of one
// code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trvx::text {

struct Decoded {
  char32_t cp;  // the code point; meaningless when size == 0
  size_t size;  // bytes consumed: 1..4, or 0 when s does not start valid UTF-8
};

// Decodes one character at the start of s (s must not be empty).
Decoded decodeUtf8(std::string_view s);

// Appends the UTF-8 form of cp (at most U+10FFFF) to out, in the shortest
// form. A surrogate is written as the three bytes its value gives, which no
// strict reader accepts.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace trvx::text
