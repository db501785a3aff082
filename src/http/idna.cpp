#include "http/idna.hpp"

#include <idn2.h>

#include <memory>

namespace trvx::http {

namespace {

struct IdnFree {
  void operator()(char* p) const { idn2_free(p); }
};

std::optional<std::string> toAscii(const std::string& name, int flags) {
  char* out = nullptr;
  if (idn2_to_ascii_8z(name.c_str(), &out, flags) != IDN2_OK) return std::nullopt;
  std::unique_ptr<char, IdnFree> owned(out);
  return std::string(owned.get());
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool hasNonAscii(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::optional<std::string> idnaToAscii(std::string_view name) {
  // libidn2 reads a C string: an embedded NUL would silently cut the name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(name);
  if (auto ascii = toAscii(input, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT)) return ascii;
  return toAscii(input, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
}

std::string comparableHostName(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) c = asciiLower(c);
  if (!hasNonAscii(lowered)) return lowered;
  if (auto ascii = idnaToAscii(lowered)) return std::move(*ascii);
  return lowered;
}

}  // namespace trvx::http
