#pragma once

// OpenSSL is needed only for https relays and https proxies, which few runs
// use, so the binary does not link it: its start-up code would run on every
// run. The functions tls.cpp and trust_store.cpp call are looked up in
// libssl.so.3 and libcrypto.so.3 on the first TLS handshake instead.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/stack.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "util/result.hpp"
#include "util/shared_library.hpp"

namespace trvx::tls {

// The sonames of OpenSSL 3, whose ABI the headers describe.
inline constexpr const char* kLibSsl = "libssl.so.3";
inline constexpr const char* kLibCrypto = "libcrypto.so.3";

// Everything tls.cpp calls, by library. Macros (SSL_set_tlsext_host_name,
// SSL_CTX_set_mode, BIO_shutdown_wr ...) are spelled out through the *_ctrl
// entries, the stack accessors through OPENSSL_sk_*. The packages'
// dependencies on OpenSSL are derived from these lists
// (packaging/bound_functions.cpp).
#define TRVX_LIBSSL_FUNCTIONS(X)                                                           \
  X(TLS_client_method)                                                                     \
  X(SSL_CTX_new)                                                                           \
  X(SSL_CTX_free)                                                                          \
  X(SSL_CTX_set_options)                                                                   \
  X(SSL_CTX_ctrl)                                                                          \
  X(SSL_CTX_get_cert_store)                                                                \
  X(SSL_CTX_set_alpn_protos)                                                               \
  X(SSL_CTX_set_verify) X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_bio) X(SSL_get_rbio)  \
      X(SSL_get0_param) X(SSL_set_hostflags) X(SSL_set1_host) X(SSL_set_connect_state)     \
          X(SSL_do_handshake) X(SSL_read) X(SSL_write) X(SSL_get_error) X(SSL_has_pending) \
              X(SSL_get_shutdown) X(SSL_get_ex_data) X(SSL_set_ex_data)                    \
                  X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_alert_desc_string_long)
#define TRVX_LIBCRYPTO_FUNCTIONS(X)                                                               \
  X(ERR_clear_error)                                                                              \
  X(ERR_peek_error)                                                                               \
  X(ERR_reason_error_string)                                                                      \
  X(ERR_set_mark)                                                                                 \
  X(ERR_pop_to_mark)                                                                              \
  X(BIO_free)                                                                                     \
  X(BIO_ctrl)                                                                                     \
  X(BIO_ctrl_pending) X(BIO_new_bio_pair) X(BIO_nread0) X(BIO_nread) X(BIO_nwrite0) X(BIO_nwrite) \
      X(X509_STORE_CTX_get_ex_data) X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get0_cert)       \
          X(X509_get_ext_d2i) X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string)   \
              X(GENERAL_NAMES_free) X(OPENSSL_sk_num) X(OPENSSL_sk_value) X(OPENSSL_sk_free)      \
                  X(ASN1_STRING_get0_data) X(ASN1_STRING_length) TRVX_TRUST_FUNCTIONS(X)

// What src/tls/trust_store.cpp calls: OpenSSL's directory lookups, the
// issuer lookup and the store's objects, certificates and names, and reading
// the file's text as OpenSSL's file lookup reads a file.
#define TRVX_TRUST_FUNCTIONS(X)                                                                   \
  X(OPENSSL_issetugid)                                                                            \
  X(X509_get_default_cert_file)                                                                   \
  X(X509_get_default_cert_file_env)                                                               \
  X(X509_STORE_add_lookup)                                                                        \
  X(X509_LOOKUP_hash_dir)                                                                         \
  X(X509_LOOKUP_store)                                                                            \
  X(X509_LOOKUP_ctrl)                                                                             \
  X(X509_STORE_set_get_issuer) X(X509_STORE_set_ex_data) X(X509_STORE_get_ex_data)                \
      X(X509_STORE_lock) X(X509_STORE_unlock) X(X509_STORE_get0_objects) X(X509_OBJECT_get0_X509) \
          X(X509_STORE_CTX_get0_store) X(X509_STORE_CTX_get1_issuer)                              \
              X(X509_STORE_CTX_get_check_issued) X(X509_STORE_CTX_get0_param)                     \
                  X(X509_VERIFY_PARAM_get_flags) X(X509_VERIFY_PARAM_get_time) X(X509_cmp_time)   \
                      X(X509_get0_notBefore) X(X509_get0_notAfter) X(ASN1_TIME_compare)           \
                          X(X509_up_ref) X(X509_free) X(X509_get_issuer_name)                     \
                              X(X509_get_subject_name) X(X509_NAME_cmp) X(i2d_X509_NAME)          \
                                  X(d2i_X509) X(BIO_new_fp) X(PEM_X509_INFO_read_bio)             \
                                      X(X509_INFO_free)

// Pointers to the functions of the same names, with the headers' types.
struct OpenSslApi {
  TRVX_LIBSSL_FUNCTIONS(TRVX_LIBRARY_FUNCTION)
  TRVX_LIBCRYPTO_FUNCTIONS(TRVX_LIBRARY_FUNCTION)
};

// Loads both libraries and resolves every entry on the first call (which is
// thread-safe); later calls give the same outcome without trying again. The
// error is "tls: cannot load OpenSSL: " and the dynamic linker's reason.
Result<const OpenSslApi*> loadOpenSsl();

}  // namespace trvx::tls
