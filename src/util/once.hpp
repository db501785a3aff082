// State that a rare path makes on first use (a library loaded with dlopen,
// the TLS context), made once for the whole process.
#pragma once

#include <pthread.h>

#include <type_traits>

namespace trvx {

// The value Make() returned on the first call from any thread; every call
// waits until it is there. pthread_once rather than a function-local static
// made by Make(): that static's guard brings libstdc++'s __cxa_guard_acquire,
// which imports syscall() for the dynamic linker to bind on every run, and
// pthread_once is imported anyway (by the unwinder). The value is made with
// constant initialisation and assigned once; its destructor is trivial, so
// nothing is registered to run at exit.
template <auto Make>
const auto& madeOnce() {
  using Value = decltype(Make());
  static_assert(std::is_trivially_destructible_v<Value>);
  static constinit Value value{};
  static constinit pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { value = Make(); });
  return value;
}

}  // namespace trvx
