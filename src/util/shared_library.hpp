// Libraries that only a rare path needs (OpenSSL for TLS, libidn2 for names
// written in Unicode, zlib for gzip replies) are not linked: the dynamic
// linker would map them and bind their symbols on every run. Each is loaded
// with dlopen when its path is first taken; this is the part they share.
// No linker sees these libraries, so the packages' dependencies on them are
// derived from the functions bound from each: packaging/bound_functions.cpp
// prints each loader's list of them, and a new library's list goes there too.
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

// A library's table of functions (Api) and the outcome of loading it.
template <class Api>
struct LoadedLibrary {
  Api api;
  LibraryLoad load;
};

// One member of a table of functions, typed as the library's header declares
// the function; for an X-macro list of names: struct Api { LIST(TRVX_LIBRARY_FUNCTION) };
#define TRVX_LIBRARY_FUNCTION(name) decltype(&::name) name;

// Inside the resolve step of loadLibrary: looks name up into api.name; for an
// && chain over an X-macro list, ended by true.
#define TRVX_RESOLVE_FUNCTION(name) load.resolve(library, #name, api.name)&&

// Loads one library: dlopen(soname), then resolve(load, library, api), which
// looks up each function and says whether all were found. Failure texts begin
// with what.
template <class Api, class Resolve>
LoadedLibrary<Api> loadLibrary(const char* soname, const char* what, Resolve resolve) {
  LoadedLibrary<Api> loaded{Api{}, LibraryLoad{what}};
  if (void* library = loaded.load.open(soname)) {
    loaded.load.ok = resolve(loaded.load, library, loaded.api);
  }
  return loaded;
}

}  // namespace trvx
