#include "tls/openssl_loader.hpp"

#include "util/once.hpp"
#include "util/shared_library.hpp"

namespace trvx::tls {

namespace {

using Loaded = LoadedLibrary<OpenSslApi>;

// Two libraries, so not loadLibrary's one.
Loaded load() {
  Loaded loaded{OpenSslApi{}, LibraryLoad{"tls: cannot load OpenSSL: "}};
  // libcrypto first: libssl needs it, and its failure names the real culprit.
  void* crypto = loaded.load.open(kLibCrypto);
  if (crypto == nullptr) return loaded;
  void* ssl = loaded.load.open(kLibSsl);
  if (ssl == nullptr) return loaded;
  OpenSslApi& api = loaded.api;
#define TRVX_RESOLVE_SSL(name) loaded.load.resolve(ssl, #name, api.name)&&
#define TRVX_RESOLVE_CRYPTO(name) loaded.load.resolve(crypto, #name, api.name)&&
  loaded.load.ok =
      TRVX_LIBSSL_FUNCTIONS(TRVX_RESOLVE_SSL) TRVX_LIBCRYPTO_FUNCTIONS(TRVX_RESOLVE_CRYPTO) true;
#undef TRVX_RESOLVE_SSL
#undef TRVX_RESOLVE_CRYPTO
  return loaded;
}

}  // namespace

Result<const OpenSslApi*> loadOpenSsl() {
  const Loaded& loaded = madeOnce<load>();
  if (!loaded.load.ok) return loaded.load.status().takeError();
  return &loaded.api;
}

}  // namespace trvx::tls
