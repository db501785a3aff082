// Libraries that only a rare path needs (OpenSSL for TLS, libidn2 for names
// written in Unicode, zlib for gzip replies) are not linked: the dynamic
// linker would map them and bind their symbols on every run. Each is loaded
// with dlopen when its path is first taken; this is the part they share.
#pragma once

#include <cstddef>

#include "util/result.hpp"

namespace trvx {

// Room for the dynamic linker's reason (a path and a message).
inline constexpr std::size_t kMaxLoadFailureBytes = 512;

// The outcome of loading a library and the functions wanted from it. Its
// destructor is trivial, so a static one registers nothing to run at exit;
// a loaded library stays until the process ends. The first failure is kept.
struct LibraryLoad {
  // The start of the failure text, e.g. "gzip: cannot load zlib: ".
  const char* what;
  bool ok = false;
  char failure[kMaxLoadFailureBytes] = {};

  // dlopen(soname, RTLD_NOW | RTLD_LOCAL); nullptr on failure.
  void* open(const char* soname);

  // Looks name up in library (from open) into slot; false on failure.
  template <class Function>
  bool resolve(void* library, const char* name, Function& slot) {
    void* symbol = find(library, name);
    if (symbol == nullptr) return false;
    slot = reinterpret_cast<Function>(symbol);
    return true;
  }

  // Ok, or the failure: what followed by the dynamic linker's reason.
  Status status() const;

 private:
  void* find(void* library, const char* name);
  void fail();
};

}  // namespace trvx
