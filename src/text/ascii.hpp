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

// a and b are the same bytes but for the case of A-Z.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::string_view::size_type i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace trvx::text
