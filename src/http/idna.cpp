/*
 * Turns Unicode host names into IDNA ASCII with libidn2, bound at run time. Conversions share one
 * load result, so after a failed load they yield nullopt and comparableHostName falls back to the
 * lower-cased name. Only loadIdna passes on the reason.
 */
#include "http/idna.hpp"

#include <idn2.h>

#include <memory>

#include "text/ascii.hpp"
#include "util/once.hpp"
#include "util/shared_library.hpp"

namespace trvx::http {

namespace {

struct Idn2Api {
  TRVX_LIBIDN2_FUNCTIONS(TRVX_LIBRARY_FUNCTION)
};

using Idn2 = LoadedLibrary<Idn2Api>;

Idn2 load() {
  return loadLibrary<Idn2Api>(
      kLibIdn2, "idna: cannot load libidn2: ", [](LibraryLoad& load, void* library, Idn2Api& api) {
        return TRVX_LIBIDN2_FUNCTIONS(TRVX_RESOLVE_FUNCTION) true;
      });
}

const Idn2& loaded() { return madeOnce<load>(); }

std::optional<std::string> toAscii(const Idn2Api& idn2, const std::string& name, int flags) {
  char* out = nullptr;
  if (idn2.idn2_to_ascii_8z(name.c_str(), &out, flags) != IDN2_OK) return std::nullopt;
  // The library allocated this buffer, so its own idn2_free releases it, once the copy below is
  // made.
  std::unique_ptr<char, decltype(idn2.idn2_free)> owned(out, idn2.idn2_free);
  return std::string(owned.get());
}

}  // namespace

Status loadIdna() { return loaded().load.status(); }

bool hasNonAscii(std::string_view name) {
  for (char c : name) {
    // Where char is signed, byte 0xC3 reads as -61 and would fail this test without the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::optional<std::string> idnaToAscii(std::string_view name) {
  // libidn2 reads a C string: an embedded NUL would silently cut the name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const Idn2& idn2 = loaded();
  if (!idn2.load.ok) return std::nullopt;
  const std::string input(name);
  // Order matters: non-transitional processing keeps ß, so faß.example becomes an xn-- name, where
  // the transitional retry would give fass.example.
  if (auto ascii = toAscii(idn2.api, input, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT)) return ascii;
  return toAscii(idn2.api, input, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
}

std::string comparableHostName(std::string_view name) {
  std::string lowered = text::lowerAscii(name);
  if (!hasNonAscii(lowered)) return lowered;
  if (auto ascii = idnaToAscii(lowered)) return std::move(*ascii);
  return lowered;
}

}  // namespace trvx::http
