#include "net/openssl_loader.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace trvx::net {

namespace {

// The sonames of OpenSSL 3, whose ABI the headers describe.
constexpr const char* kLibSsl = "libssl.so.3";
constexpr const char* kLibCrypto = "libcrypto.so.3";
constexpr const char* kLoadFailure = "tls: cannot load OpenSSL: ";
// Room for the dynamic linker's reason (a path and a message).
constexpr size_t kMaxFailureBytes = 512;

// The outcome of the one load. Plain data, so nothing is registered to run
// at exit; the libraries stay loaded until the process ends.
struct Loaded {
  OpenSslApi api;
  bool ok = false;
  char failure[kMaxFailureBytes];
};

void recordFailure(Loaded& loaded, const char* why) {
  std::snprintf(loaded.failure, sizeof loaded.failure, "%s%s", kLoadFailure,
                why == nullptr ? "unknown reason" : why);
}

// Resolves name in handle into slot; false (with the reason recorded) if it
// is missing.
template <class Function>
bool resolve(Loaded& loaded, void* handle, const char* name, Function& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    recordFailure(loaded, dlerror());
    return false;
  }
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded{};
  // libcrypto first: libssl needs it, and its failure names the real culprit.
  void* crypto = dlopen(kLibCrypto, RTLD_NOW | RTLD_LOCAL);
  if (crypto == nullptr) {
    recordFailure(loaded, dlerror());
    return loaded;
  }
  void* ssl = dlopen(kLibSsl, RTLD_NOW | RTLD_LOCAL);
  if (ssl == nullptr) {
    recordFailure(loaded, dlerror());
    return loaded;
  }
  OpenSslApi& api = loaded.api;
#define TRVX_RESOLVE_SSL(name) resolve(loaded, ssl, #name, api.name)&&
#define TRVX_RESOLVE_CRYPTO(name) resolve(loaded, crypto, #name, api.name)&&
  loaded.ok =
      TRVX_LIBSSL_FUNCTIONS(TRVX_RESOLVE_SSL) TRVX_LIBCRYPTO_FUNCTIONS(TRVX_RESOLVE_CRYPTO) true;
#undef TRVX_RESOLVE_SSL
#undef TRVX_RESOLVE_CRYPTO
  return loaded;
}

}  // namespace

Result<const OpenSslApi*> loadOpenSsl() {
  static const Loaded loaded = load();
  if (!loaded.ok) return Error{loaded.failure};
  return &loaded.api;
}

}  // namespace trvx::net
