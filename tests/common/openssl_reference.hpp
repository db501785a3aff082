// OpenSSL itself, as the reference the trust tests and the trust fuzz target
// compare with: certificates written as `openssl x509` writes them, read as
// its file lookup reads a bundle, and a chain verified as libssl verifies a
// server's. Header-only and without GoogleTest, so the fuzz target takes it
// too.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trvx::testopenssl {

// The certificates in PEM, one after another. A certificate with aux trust
// settings is written as `openssl x509 -trustout` writes it, a "TRUSTED
// CERTIFICATE" block.
inline std::string pemOf(const std::vector<X509*>& certs) {
  BIO* out = BIO_new(BIO_s_mem());
  for (X509* x : certs) {
    if (X509_trusted(x) != 0) {
      PEM_write_bio_X509_AUX(out, x);
    } else {
      PEM_write_bio_X509(out, x);
    }
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(out);
  return text;
}

// The certificates (DER, aux trust included) OpenSSL's file lookup reads from
// f (PEM_X509_INFO_read_bio over a FILE, as it opens a bundle); nullopt when
// it takes none because reading fails.
inline std::optional<std::vector<std::string>> openSslReads(FILE* f) {
  BIO* in = BIO_new_fp(f, BIO_NOCLOSE);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ERR_clear_error();
  if (infos == nullptr) return std::nullopt;
  std::vector<std::string> ders;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509* x = sk_X509_INFO_value(infos, i)->x509;
    if (x == nullptr) continue;
    unsigned char* out = nullptr;
    const int n = i2d_X509_AUX(x, &out);
    ders.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(out);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return ders;
}

// The same for a file that holds text.
inline std::optional<std::vector<std::string>> openSslReadsText(std::string_view text) {
  if (text.empty()) return std::vector<std::string>{};
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (f == nullptr) return std::nullopt;
  auto ders = openSslReads(f);
  std::fclose(f);
  return ders;
}

// X509_V_OK or the error of verifying leaf against store, with chain as the
// certificates the server sent beside it, as libssl verifies a server's
// chain: its purpose and trust settings. A CA verified as the leaf (a
// server's self-signed certificate) goes without, as its key usage would
// fail that purpose before anything else. -1 when it cannot be set up.
inline int verifyAsServer(X509_STORE* store, X509* leaf, const std::vector<X509*>& chain) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* x : chain) sk_X509_push(untrusted, x);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int error = -1;
  if (X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1 &&
      (X509_check_ca(leaf) != 0 || X509_STORE_CTX_set_default(ctx, "ssl_server") == 1)) {
    error = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return error;
}

}  // namespace trvx::testopenssl
