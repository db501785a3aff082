// Host names in one comparable form: a name may be written in Unicode
// (bücher.example) or in its IDNA ASCII form (xn--bcher-kva.example), and both
// must compare equal when deciding whether a destination is exempt from the
// proxy. Sans-I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace trvx::http {

// libidn2 (with libunistring under it) is loaded for the first name that
// holds a non-ASCII byte (util/shared_library.hpp), and these functions are
// bound from it; the packages' dependency on libidn2 is derived from this
// list (packaging/bound_functions.cpp).
inline constexpr const char* kLibIdn2 = "libidn2.so.0";
#define TRVX_LIBIDN2_FUNCTIONS(X) X(idn2_to_ascii_8z) X(idn2_free)

// Loads libidn2 on the first call (later calls give the same outcome). The
// other functions here load it themselves; this says why it cannot be had:
// "idna: cannot load libidn2: " and the dynamic linker's reason.
Status loadIdna();

// True when the name holds a byte >= 0x80: only such names need IDNA work.
bool hasNonAscii(std::string_view name);

// The IDNA ASCII form of a UTF-8 name (UTS #46 non-transitional processing of
// the NFC-normalised input, transitional processing when that fails), or
// nullopt when neither accepts it (invalid UTF-8, a NUL byte, disallowed code
// points), and nullopt when libidn2 cannot be loaded. Always calls libidn2;
// callers test hasNonAscii first.
std::optional<std::string> idnaToAscii(std::string_view name);

// The form names are compared in: ASCII letters lower-cased and, when the name
// holds non-ASCII bytes, its IDNA ASCII form; a name the conversion rejects
// stays in its lower-cased form, as does every name when libidn2 cannot be
// loaded. Pure ASCII names never reach libidn2.
std::string comparableHostName(std::string_view name);

}  // namespace trvx::http
