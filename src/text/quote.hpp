// Double-quoted, escaped rendering of arbitrary bytes for diagnostics: the form
// used for rejected option values, URLs in error descriptions and header values
// in fixed causes.
#pragma once

#include <string>
#include <string_view>

namespace trvx::text {

// Returns the bytes between double quotes: '"' and '\' get a backslash,
// printable characters (Unicode letters, marks, numbers, punctuation, symbols
// and the ASCII space) stay as they are, \a \b \f \n \r \t \v for those
// controls, \xHH for other controls, U+007F and bytes that do not start valid
// UTF-8, \uHHHH / \UHHHHHHHH for other non-printable characters. Hex digits
// are lower case.
std::string quote(std::string_view bytes);

// True when the code point is printable in the sense above.
bool isPrint(char32_t cp);

}  // namespace trvx::text
