// ASCII case folding for protocol text (scheme, host names, field names,
// OpenSSL's alert texts): bytes other than A-Z are left as they are,
// whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace trvx::text {

inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace trvx::text
