// Certificates made at test time with OpenSSL: a certificate authority, server
// certificates it signs, and server contexts presenting them. Nothing is read
// from disk; the only file is the trusted CA that the client's default trust
// store picks up through SSL_CERT_FILE.
//
// The client's TLS context reads the trust store once per process, on the
// first handshake, so every test that makes a handshake must call
// trustedTestCa() first (a fixture's SetUp is the place).
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace trvx::testcerts {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A certificate and its private key (EC P-256).
struct Identity {
  X509Ptr cert;
  KeyPtr key;
  bool ok() const { return cert != nullptr && key != nullptr; }
};

// When a certificate is valid, relative to now.
struct Validity {
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

// A self-signed CA certificate with the given common name. !ok() on failure,
// with the reason reported as a test failure.
Identity makeCa(std::string_view commonName, const Validity& validity = {});

// Whether a certificate names its issuer's key (authorityKeyIdentifier).
enum class IssuerKeyId { kNamed, kOmitted };

// A server certificate signed by ca, for the subjectAltName entries given in
// OpenSSL's configuration form ("DNS:relay.test,IP:127.0.0.1").
Identity issueServerCert(const Identity& ca, std::string_view subjectAltNames,
                         const Validity& validity = {}, IssuerKeyId keyId = IssuerKeyId::kNamed);

// ca's certificate with aux trust settings, as `openssl x509 -trustout`
// writes it ("TRUSTED CERTIFICATE"): trusted for trustedFor only, or
// rejected for rejectedFor (NIDs; NID_undef for none). Same key.
Identity withAuxTrust(const Identity& ca, int trustedFor, int rejectedFor);

// The CA the client trusts in this process: made on the first call, written
// to a temporary file (removed at exit) that SSL_CERT_FILE names;
// SSL_CERT_DIR names its otherwise empty directory so that no system CA
// takes part. Call before the first client handshake of the process.
const Identity& trustedTestCa();

// A server context presenting identity, TLS 1.2 at least unless the caller
// changes it. nullptr on failure, reported as a test failure.
SslCtxPtr serverContext(const Identity& identity);

// OpenSSL's error queue as text, emptied ("" when empty).
std::string drainErrors();

}  // namespace trvx::testcerts
