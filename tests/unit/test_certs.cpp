/*
 * Assembles EC keys and X.509 certificates in memory through OpenSSL and wraps them in owning
 * pointers. makeCa and issueServerCert both go through makeCert, which treats a null issuer as a
 * request for a self-signed CA. On failure these two record a test failure with the drained error
 * queue and return an empty Identity, so callers check ok(). trustedTestCa keeps one CA for the
 * process in a static object whose constructor writes the PEM file and sets the environment
 * variables; it must run before OpenSSL loads its default trust store.
 */
#include "test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace trvx::testcerts {

namespace {

// Serial numbers only need to differ between certificates of one process.
std::atomic<long> nextSerial{1};

KeyPtr makeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// Parses value in OpenSSL's configuration syntax and appends the extension to cert. False when the
// text cannot be parsed or the extension cannot be added.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so a value cannot refer to a section of a configuration
  // file.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, hence the free below on success and failure alike; -1 appends at
  // the end.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for key, named commonName, signed by signerKey; issuer is
// nullptr for a self-signed CA. subjectAltNames is left out when empty.
X509Ptr makeCert(EVP_PKEY* key, std::string_view commonName, X509* issuer, EVP_PKEY* signerKey,
                 std::string_view subjectAltNames, const Validity& validity,
                 IssuerKeyId keyId = IssuerKeyId::kNamed) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), nextSerial++);
  // Both offsets are seconds from now: the default Validity gives -3600 and 86400.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(validity.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(validity.notAfter.count()));
  // The key must be in place before the extensions, as "hash" computes the subject key identifier
  // from it.
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  // A string_view need not end in a NUL, but the length of -1 below makes OpenSSL look for one.
  const std::string cn(commonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* authority = issuer != nullptr ? issuer : c;
  const bool isCa = issuer == nullptr;
  // The order matters for a CA: its authority key identifier is copied from its own subject key
  // identifier, which has to exist by then.
  bool ok = addExtension(c, authority, NID_basic_constraints,
                         isCa ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            addExtension(c, authority, NID_key_usage,
                         isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            addExtension(c, authority, NID_subject_key_identifier, "hash");
  if (keyId == IssuerKeyId::kNamed) {
    ok = ok && addExtension(c, authority, NID_authority_key_identifier, "keyid:always");
  }
  if (!isCa) ok = ok && addExtension(c, authority, NID_ext_key_usage, "serverAuth");
  if (!subjectAltNames.empty()) {
    ok = ok && addExtension(c, authority, NID_subject_alt_name, std::string(subjectAltNames));
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!ok || X509_sign(c, signerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Owns the CA and its file on disk. Each path is stored only once it is in use, so after an early
// return the destructor removes just what was recorded.
class TrustedCaFile {
 public:
  TrustedCaFile() {
    identity_ = makeCa("trvx test CA");
    if (!identity_.ok()) return;
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trvx-test-ca-XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern holds the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    file_ = dir_ + "/ca.pem";
    FILE* f = std::fopen(file_.c_str(), "w");
    const bool written = f != nullptr && PEM_write_X509(f, identity_.cert.get()) == 1;
    if (f != nullptr) std::fclose(f);
    if (!written) {
      ADD_FAILURE() << "cannot write " << file_;
      return;
    }
    setenv("SSL_CERT_FILE", file_.c_str(), 1);
    setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  }
  ~TrustedCaFile() {
    // The file goes first, since rmdir removes only an empty directory.
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const Identity& identity() const { return identity_; }

 private:
  Identity identity_;
  std::string dir_;
  std::string file_;
};

}  // namespace

std::string drainErrors() {
  std::string text;
  // ERR_get_error takes the oldest entry off the queue and returns 0 once it is empty.
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

Identity makeCa(std::string_view commonName, const Validity& validity) {
  Identity ca;
  ca.key = makeKey();
  if (ca.key) ca.cert = makeCert(ca.key.get(), commonName, nullptr, ca.key.get(), "", validity);
  if (!ca.ok()) {
    ADD_FAILURE() << "cannot make a CA: " << drainErrors();
    return {};
  }
  return ca;
}

Identity issueServerCert(const Identity& ca, std::string_view subjectAltNames,
                         const Validity& validity, IssuerKeyId keyId) {
  Identity server;
  server.key = makeKey();
  if (server.key && ca.ok()) {
    server.cert = makeCert(server.key.get(), "trvx test server", ca.cert.get(), ca.key.get(),
                           subjectAltNames, validity, keyId);
  }
  if (!server.ok()) {
    ADD_FAILURE() << "cannot issue a server certificate: " << drainErrors();
    return {};
  }
  return server;
}

const Identity& trustedTestCa() {
  // Never destroyed before exit; its destructor removes the file.
  static const TrustedCaFile file;
  return file.identity();
}

SslCtxPtr serverContext(const Identity& identity) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to the certificate and key, so identity may be destroyed
  // after the call.
  if (!ctx || !identity.ok() || SSL_CTX_use_certificate(ctx.get(), identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get()) != 1 ||
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    ADD_FAILURE() << "cannot make a server context: " << drainErrors();
    return nullptr;
  }
  return ctx;
}

Identity withAuxTrust(const Identity& ca, int trustedFor, int rejectedFor) {
  Identity copy;
  // A deep copy keeps the trust settings added below off ca's own certificate. ca must be ok().
  copy.cert.reset(X509_dup(ca.cert.get()));
  // The key is shared, not copied: the extra reference is the one copy.key releases.
  EVP_PKEY_up_ref(ca.key.get());
  copy.key.reset(ca.key.get());
  if (trustedFor != NID_undef) X509_add1_trust_object(copy.cert.get(), OBJ_nid2obj(trustedFor));
  if (rejectedFor != NID_undef) X509_add1_reject_object(copy.cert.get(), OBJ_nid2obj(rejectedFor));
  return copy;
}

}  // namespace trvx::testcerts
