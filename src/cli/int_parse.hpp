// Reading the value of an integer option (state, user-id): a signed 64-bit
// integer with an optional sign, a base prefix and digit-separating
// underscores. Sans-I/O.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace trvx::cli {

// The two reasons an integer value is rejected, as the diagnostic shows them.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kOutOfRange = "value out of range";

// Reads text as a whole: optional "+" or "-"; then "0b"/"0B", "0o"/"0O" or
// "0x"/"0X" (each only when at least one more byte follows) for bases 2, 8 and
// 16, else a leading "0" for base 8, else base 10; digits with underscores
// allowed only between digits or right after the prefix. Nothing is trimmed.
// On failure Error.message is exactly kParseError or kOutOfRange, whichever
// fault the left-to-right reading meets first.
Result<int64_t> parseInteger(std::string_view text);

}  // namespace trvx::cli
