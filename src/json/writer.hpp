// The JSON writer of the message body: compact output, integers in decimal and
// strings escaped byte-exactly. Ill-formed UTF-8 is replaced, never rejected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trvx::json {

// Appends the text as a JSON string: quotes; \" \\ \b \t \n \f \r; other
// controls, "<", ">", "&", U+2028 and U+2029 as \u00XX / \u20XX with lower-case
// hex; each byte at which strict UTF-8 decoding fails as EF BF BD; everything
// else copied unchanged.
void appendString(std::string& out, std::string_view text);

// Appends the integer in base 10: "-" for negatives, no leading zeros.
void appendInt(std::string& out, int64_t value);

}  // namespace trvx::json
