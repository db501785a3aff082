#include "net/openssl_loader.hpp"

#include "util/once.hpp"
#include "util/shared_library.hpp"

namespace trvx::net {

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

// The error string loaders, per library: deprecated in OpenSSL 3's headers
// (declared only without OPENSSL_NO_DEPRECATED_3_0), so looked up by name.
// Arrays of characters, not pointers: a table of pointers would cost every
// run, plain ones included, a relocation per name at start.
constexpr char kLibSslStrings[] = "ERR_load_SSL_strings";
constexpr char kLibCryptoStrings[][28] = {
    "ERR_load_ERR_strings",    "ERR_load_ASN1_strings",       "ERR_load_ASYNC_strings",
    "ERR_load_BIO_strings",    "ERR_load_BN_strings",         "ERR_load_BUF_strings",
    "ERR_load_CMS_strings",    "ERR_load_COMP_strings",       "ERR_load_CONF_strings",
    "ERR_load_CRYPTO_strings", "ERR_load_CT_strings",         "ERR_load_DH_strings",
    "ERR_load_DSA_strings",    "ERR_load_EC_strings",         "ERR_load_ENGINE_strings",
    "ERR_load_EVP_strings",    "ERR_load_KDF_strings",        "ERR_load_OBJ_strings",
    "ERR_load_OCSP_strings",   "ERR_load_OSSL_STORE_strings", "ERR_load_PEM_strings",
    "ERR_load_PKCS12_strings", "ERR_load_PKCS7_strings",      "ERR_load_RAND_strings",
    "ERR_load_RSA_strings",    "ERR_load_TS_strings",         "ERR_load_UI_strings",
    "ERR_load_X509_strings",   "ERR_load_X509V3_strings"};

// Runs every loader that resolves; the libraries are loaded already, so
// opening them again only takes a reference.
LibraryLoad loadStrings() {
  // Zeroed, then named: an initialiser with the text in it would be kept as a
  // copy in writable data, with a relocation every run pays at start.
  LibraryLoad load{};
  load.what = "tls: cannot load OpenSSL's error strings: ";
  if (!loadOpenSsl()) return load;
  void* crypto = load.open(kLibCrypto);
  void* ssl = load.open(kLibSsl);
  if (crypto == nullptr || ssl == nullptr) return load;
  int (*loader)() = nullptr;
  if (load.resolve(ssl, kLibSslStrings, loader)) loader();
  for (const char* name : kLibCryptoStrings) {
    if (load.resolve(crypto, name, loader)) loader();
  }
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
