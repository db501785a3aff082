/*
 * Wraps dlopen and dlsym so that a null result from either records its reason, which status()
 * later turns into a Status.
 */
#include "util/shared_library.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace trvx {

void LibraryLoad::fail() {
  if (failure[0] != '\0') return;
  // dlerror() clears the message it returns, so it is called once.
  const char* why = dlerror();
  std::snprintf(failure, sizeof failure, "%s%s", what, why == nullptr ? "unknown reason" : why);
}

void* LibraryLoad::open(const char* soname) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail();
  return library;
}

void* LibraryLoad::find(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) fail();
  return symbol;
}

Status LibraryLoad::status() const {
  if (ok) return Ok{};
  return Error{failure};
}

}  // namespace trvx
