#include "net/openssl_loader.hpp"

#include "util/once.hpp"
#include "util/shared_library.hpp"

namespace trvx::net {

namespace {

// The sonames of OpenSSL 3, whose ABI the headers describe.
constexpr const char* kLibSsl = "libssl.so.3";
constexpr const char* kLibCrypto = "libcrypto.so.3";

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

// The error string loaders: deprecated in OpenSSL 3's headers (which
// declare them only without OPENSSL_NO_DEPRECATED_3_0), so named here.
#define TRVX_LIBCRYPTO_ERROR_STRINGS(X)                                                          \
  X(ERR)                                                                                         \
  X(ASN1) X(ASYNC) X(BIO) X(BN) X(BUF) X(CMS) X(COMP) X(CONF) X(CRYPTO) X(CT) X(DH) X(DSA) X(EC) \
      X(ENGINE) X(EVP) X(KDF) X(OBJ) X(OCSP) X(OSSL_STORE) X(PEM) X(PKCS12) X(PKCS7) X(RAND)     \
          X(RSA) X(TS) X(UI) X(X509) X(X509V3)

// Runs every loader that resolves; the libraries are loaded already, so
// opening them again only takes a reference.
LibraryLoad loadStrings() {
  LibraryLoad load{"tls: cannot load OpenSSL's error strings: "};
  if (!loadOpenSsl()) return load;
  void* crypto = load.open(kLibCrypto);
  void* ssl = load.open(kLibSsl);
  if (crypto == nullptr || ssl == nullptr) return load;
  int (*loader)() = nullptr;
  if (load.resolve(ssl, "ERR_load_SSL_strings", loader)) loader();
#define TRVX_RUN_LOADER(lib) \
  if (load.resolve(crypto, "ERR_load_" #lib "_strings", loader)) loader();
  TRVX_LIBCRYPTO_ERROR_STRINGS(TRVX_RUN_LOADER)
#undef TRVX_RUN_LOADER
  load.ok = true;
  return load;
}

}  // namespace

Result<const OpenSslApi*> loadOpenSsl() {
  const Loaded& loaded = madeOnce<load>();
  if (!loaded.load.ok) return loaded.load.status().takeError();
  return &loaded.api;
}

void loadOpenSslErrorStrings() { (void)madeOnce<loadStrings>(); }

}  // namespace trvx::net
