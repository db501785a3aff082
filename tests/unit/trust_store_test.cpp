// The default trust store read when chain building needs it, against the
// way OpenSSL's default verify paths read it (X509_STORE_set_default_paths,
// what the client used before): each case lays out a bundle file and hashed
// directories, points SSL_CERT_FILE and SSL_CERT_DIR at them (or at nothing),
// and verifies one certificate both ways. The outcome is the same, except
// where the directories and the file hold different certificates of one
// subject and a directory's root verifies: the table says so case by case.
// It also says whether the file had to be read.
#include "tls/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tls/openssl_loader.hpp"
#include "test_certs.hpp"
#include "trust_layout.hpp"

namespace {

using namespace std::chrono_literals;
using trvx::tls::DefaultTrust;
using trvx::testcerts::Identity;
using trvx::testcerts::IssuerKeyId;
using trvx::testcerts::Validity;
using trvx::testtrust::Layout;
using trvx::testtrust::pemOf;
using FileRead = DefaultTrust::FileRead;

constexpr int kOk = X509_V_OK;
constexpr int kNoLocalIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
constexpr int kNoIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
constexpr int kSignature = X509_V_ERR_CERT_SIGNATURE_FAILURE;
constexpr int kExpired = X509_V_ERR_CERT_HAS_EXPIRED;
constexpr int kSelfSigned = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;

// ---- certificates ----

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  const bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A CA certificate for subject with a new key, signed by issuer (itself when
// issuer is null).
Identity makeCaNamed(const X509_NAME* subject, const Identity* issuer) {
  Identity made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* c = made.cert.get();
  static long serial = 1000;
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, made.key.get());
  X509_set_subject_name(c, subject);
  X509* authority = issuer != nullptr ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(authority));
  const bool ok =
      addExtension(c, authority, NID_basic_constraints, "critical,CA:TRUE") &&
      addExtension(c, authority, NID_key_usage, "critical,keyCertSign,cRLSign") &&
      addExtension(c, authority, NID_subject_key_identifier, "hash") &&
      addExtension(c, authority, NID_authority_key_identifier, "keyid:always") &&
      X509_sign(c, issuer != nullptr ? issuer->key.get() : made.key.get(), EVP_sha256()) != 0;
  if (!ok) {
    ADD_FAILURE() << "cannot make a CA: " << trvx::testcerts::drainErrors();
    return {};
  }
  return made;
}

Identity makeCaNamed(const std::string& commonName, const Identity* issuer) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  Identity made = makeCaNamed(name, issuer);
  X509_NAME_free(name);
  return made;
}

// ca's certificate again, with the same key and other dates.
Identity reissued(const Identity& ca, const Validity& validity) {
  Identity copy;
  copy.cert.reset(X509_dup(ca.cert.get()));
  EVP_PKEY_up_ref(ca.key.get());
  copy.key.reset(ca.key.get());
  X509_gmtime_adj(X509_getm_notBefore(copy.cert.get()),
                  static_cast<long>(validity.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(copy.cert.get()),
                  static_cast<long>(validity.notAfter.count()));
  ASN1_INTEGER_set(X509_get_serialNumber(copy.cert.get()), 4242);
  if (X509_sign(copy.cert.get(), copy.key.get(), EVP_sha256()) == 0) ADD_FAILURE() << "cannot sign";
  return copy;
}

enum Cert {
  kCaK1,           // "trvx trust CA", key 1
  kCaK2,           // the same subject, key 2
  kCaK1Expired,    // kCaK1 again, key 1, expired yesterday
  kCaOther,        // another subject
  kLeafK1,         // signed with key 1, naming it (authority key identifier)
  kLeafK1NoKeyId,  // signed with key 1, not naming it
  kLeafK2,
  kLeafK2NoKeyId,
  kIntermediate,  // a CA signed by kCaK1
  kLeafViaIntermediate,
};

class Certificates {
 public:
  Certificates() {
    ids_[kCaK1] = trvx::testcerts::makeCa("trvx trust CA");
    ids_[kCaK2] = trvx::testcerts::makeCa("trvx trust CA");
    ids_[kCaK1Expired] = reissued(ids_[kCaK1], Validity{-48h, -24h});
    ids_[kCaOther] = trvx::testcerts::makeCa("trvx other CA");
    ids_[kLeafK1] = trvx::testcerts::issueServerCert(ids_[kCaK1], "DNS:relay.test");
    ids_[kLeafK1NoKeyId] =
        trvx::testcerts::issueServerCert(ids_[kCaK1], "DNS:relay.test", {}, IssuerKeyId::kOmitted);
    ids_[kLeafK2] = trvx::testcerts::issueServerCert(ids_[kCaK2], "DNS:relay.test");
    ids_[kLeafK2NoKeyId] =
        trvx::testcerts::issueServerCert(ids_[kCaK2], "DNS:relay.test", {}, IssuerKeyId::kOmitted);
    ids_[kIntermediate] = makeCaNamed("trvx intermediate CA", &ids_[kCaK1]);
    ids_[kLeafViaIntermediate] =
        trvx::testcerts::issueServerCert(ids_[kIntermediate], "DNS:relay.test");
  }
  X509* operator[](Cert c) const { return ids_.at(c).cert.get(); }

 private:
  std::map<Cert, Identity> ids_;
};

const Certificates& certificates() {
  static const Certificates* made = new Certificates();  // for the whole run
  return *made;
}

// ---- files and the environment ----

// SSL_CERT_FILE and SSL_CERT_DIR as given (nullopt: unset) for a scope; the
// values from before come back after it.
class TrustEnvironment {
 public:
  TrustEnvironment(const std::optional<std::string>& file, const std::optional<std::string>& dir) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* value = getenv(name);
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    set("SSL_CERT_FILE", file);
    set("SSL_CERT_DIR", dir);
  }
  ~TrustEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  TrustEnvironment(const TrustEnvironment&) = delete;
  TrustEnvironment& operator=(const TrustEnvironment&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// ---- verification both ways ----

int verify(X509_STORE* store, X509* leaf, const std::vector<X509*>& chain) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* x : chain) sk_X509_push(untrusted, x);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int error = -1;
  if (X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
    error = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return error;
}

// With OpenSSL's default verify paths, as the client read them before.
int verifiedAsBefore(X509* leaf, const std::vector<X509*>& chain) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_default_paths(store);
  const int error = verify(store, leaf, chain);
  X509_STORE_free(store);
  return error;
}

struct Now {
  int error;
  FileRead read;
};

// With DefaultTrust, as the client reads them now.
Now verifiedNow(X509* leaf, const std::vector<X509*>& chain) {
  DefaultTrust trust;
  X509_STORE* store = X509_STORE_new();
  EXPECT_TRUE(trust.attachTo(store));
  const int error = verify(store, leaf, chain);
  X509_STORE_free(store);
  return {error, trust.fileRead()};
}

class TrustStoreTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(trvx::tls::loadOpenSsl().ok()); }
};

// ---- the table ----

struct TrustCase {
  const char* name;
  std::vector<Cert> file;               // the bundle file's certificates, in order
  std::vector<std::vector<Cert>> dirs;  // hashed directories {dir0}, {dir1} ...
  // SSL_CERT_FILE and SSL_CERT_DIR; {file}, {dir0}, {dir1} ... and {missing}
  // stand for the paths; nullopt leaves the variable unset.
  std::optional<std::string> certFile;
  std::optional<std::string> certDir;
  Cert leaf;
  std::vector<Cert> chain;  // what a server sends after its certificate
  int before;               // the outcome with OpenSSL's default paths
  int now;                  // the outcome now
  FileRead read;            // how far the file was read now
  // The file's last certificate spoilt after its subject (a character of its
  // base64 that is none): OpenSSL then takes nothing from the file.
  bool spoilLast = false;
};

// text with a character of the base64 of its last certificate, after the
// certificate's subject, made '*'.
std::string spoiltLast(std::string text) {
  const size_t end = text.rfind("\n-----END CERTIFICATE-----");
  const size_t lineBefore = text.rfind('\n', end - 1);
  text[lineBefore + 1] = '*';
  return text;
}

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustTableTest : public TrustStoreTest, public testing::WithParamInterface<TrustCase> {};

TEST_P(TrustTableTest, VerifiesAsTheTableSays) {
  const TrustCase& c = GetParam();
  const Certificates& certs = certificates();
  const auto resolve = [&](const std::vector<Cert>& ids) {
    std::vector<X509*> out;
    for (const Cert id : ids) out.push_back(certs[id]);
    return out;
  };
  Layout layout;
  std::map<std::string, std::string> paths = {
      {"{file}", c.spoilLast ? layout.text("bundle.pem", spoiltLast(pemOf(resolve(c.file))))
                             : layout.file("bundle.pem", resolve(c.file))},
      {"{missing}", layout.missing()}};
  for (size_t i = 0; i < c.dirs.size(); ++i) {
    const std::string name = "dir" + std::to_string(i);
    paths["{" + name + "}"] = layout.dir(name, resolve(c.dirs[i]));
  }
  const auto expand = [&](std::optional<std::string> value) {
    if (!value) return value;
    for (const auto& [placeholder, path] : paths) {
      *value = std::regex_replace(
          *value, std::regex(std::regex_replace(placeholder, std::regex("[{}]"), "\\$&")), path);
    }
    return value;
  };
  TrustEnvironment environment(expand(c.certFile), expand(c.certDir));
  const std::vector<X509*> chain = resolve(c.chain);

  EXPECT_EQ(verifiedAsBefore(certs[c.leaf], chain), c.before)
      << "before: " << X509_verify_cert_error_string(verifiedAsBefore(certs[c.leaf], chain));
  const Now now = verifiedNow(certs[c.leaf], chain);
  EXPECT_EQ(now.error, c.now) << "now: " << X509_verify_cert_error_string(now.error);
  EXPECT_EQ(static_cast<int>(now.read), static_cast<int>(c.read)) << "how the file was read";
}

const std::optional<std::string> kFile = "{file}";
const std::optional<std::string> kDir0 = "{dir0}";

INSTANTIATE_TEST_SUITE_P(
    WhereTheCaIs, TrustTableTest,
    testing::Values(
        TrustCase{"only_in_the_file",
                  {kCaK1},
                  {{}},
                  kFile,
                  kDir0,
                  kLeafK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kIndexed},
        TrustCase{"only_in_the_directory",
                  {kCaOther},
                  {{kCaK1}},
                  kFile,
                  kDir0,
                  kLeafK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kNotYet},
        TrustCase{
            "in_both", {kCaK1}, {{kCaK1}}, kFile, kDir0, kLeafK1, {}, kOk, kOk, FileRead::kNotYet},
        TrustCase{"in_neither",
                  {kCaOther},
                  {{kCaOther}},
                  kFile,
                  kDir0,
                  kLeafK1,
                  {},
                  kNoLocalIssuer,
                  kNoLocalIssuer,
                  FileRead::kSubjects},
        TrustCase{"own_certificate_in_the_directory",
                  {},
                  {{kCaK1}},
                  kFile,
                  kDir0,
                  kCaK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kNotYet},
        TrustCase{"own_certificate_in_the_file",
                  {kCaK1},
                  {{}},
                  kFile,
                  kDir0,
                  kCaK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kIndexed},
        // A self-signed certificate with a trusted CA's subject but another
        // key is no match, wherever that CA is.
        TrustCase{"own_certificate_mimicked",
                  {kCaK1},
                  {{kCaK1}},
                  kFile,
                  kDir0,
                  kCaK2,
                  {},
                  kSelfSigned,
                  kSelfSigned,
                  FileRead::kIndexed}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(OneSubjectTwoKeys, TrustTableTest,
                         testing::Values(
                             // Key 1 in the file, key 2 in the directory. Before, the file's CA hid
                             // the directory's: a certificate of key 2 failed. Now the directory's
                             // root that verifies is taken, and one of key 1 is found in the file.
                             TrustCase{"file_key1_dir_key2_leaf_key1",
                                       {kCaK1},
                                       {{kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kIndexed},
                             TrustCase{"file_key1_dir_key2_leaf_key1_unnamed",
                                       {kCaK1},
                                       {{kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK1NoKeyId,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kIndexed},
                             TrustCase{"file_key1_dir_key2_leaf_key2",
                                       {kCaK1},
                                       {{kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK2,
                                       {},
                                       kNoLocalIssuer,
                                       kOk,
                                       FileRead::kNotYet},
                             TrustCase{"file_key1_dir_key2_leaf_key2_unnamed",
                                       {kCaK1},
                                       {{kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK2NoKeyId,
                                       {},
                                       kSignature,
                                       kOk,
                                       FileRead::kNotYet},
                             // Both keys in the file: OpenSSL's choice as before, which takes the
                             // first CA of the subject when the certificate does not name its key.
                             TrustCase{"both_in_the_file_leaf_key2",
                                       {kCaK1, kCaK2},
                                       {{}},
                                       kFile,
                                       kDir0,
                                       kLeafK2,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kIndexed},
                             TrustCase{"both_in_the_file_leaf_key2_unnamed",
                                       {kCaK1, kCaK2},
                                       {{}},
                                       kFile,
                                       kDir0,
                                       kLeafK2NoKeyId,
                                       {},
                                       kSignature,
                                       kSignature,
                                       FileRead::kIndexed},
                             // Both keys in the directory: before, OpenSSL took the first (.0);
                             // now the root that verifies.
                             TrustCase{"both_in_the_directory_leaf_key2_unnamed",
                                       {},
                                       {{kCaK1, kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK2NoKeyId,
                                       {},
                                       kSignature,
                                       kOk,
                                       FileRead::kNotYet},
                             TrustCase{"both_in_the_directory_leaf_key1_unnamed",
                                       {},
                                       {{kCaK1, kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK1NoKeyId,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kNotYet}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(ExpiredAndValidRoot, TrustTableTest,
                         testing::Values(
                             // The same CA (subject and key) once expired and once valid.
                             TrustCase{"expired_in_the_file_valid_in_the_directory",
                                       {kCaK1Expired},
                                       {{kCaK1}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kExpired,
                                       kOk,
                                       FileRead::kNotYet},
                             TrustCase{"valid_in_the_file_expired_in_the_directory",
                                       {kCaK1},
                                       {{kCaK1Expired}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kIndexed},
                             TrustCase{"expired_then_valid_in_the_file",
                                       {kCaK1Expired, kCaK1},
                                       {{}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kIndexed},
                             TrustCase{"expired_then_valid_in_the_directory",
                                       {},
                                       {{kCaK1Expired, kCaK1}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kNotYet},
                             TrustCase{"only_expired",
                                       {kCaK1Expired},
                                       {{kCaK1Expired}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kExpired,
                                       kExpired,
                                       FileRead::kIndexed}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Environment, TrustTableTest,
    testing::Values(
        TrustCase{"file_names_nothing",
                  {kCaK1},
                  {{kCaK1}},
                  "{missing}",
                  kDir0,
                  kLeafK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kNotYet},
        TrustCase{"file_names_nothing_ca_only_there",
                  {kCaK1},
                  {{}},
                  "{missing}",
                  kDir0,
                  kLeafK1,
                  {},
                  kNoLocalIssuer,
                  kNoLocalIssuer,
                  FileRead::kSubjects},
        TrustCase{"file_empty",
                  {kCaK1},
                  {{}},
                  "",
                  kDir0,
                  kLeafK1,
                  {},
                  kNoLocalIssuer,
                  kNoLocalIssuer,
                  FileRead::kSubjects},
        // A directory as the file: OpenSSL opens it and reads nothing.
        TrustCase{"file_names_a_directory",
                  {},
                  {{kCaK1}},
                  kDir0,
                  "{missing}",
                  kLeafK1,
                  {},
                  kNoLocalIssuer,
                  kNoLocalIssuer,
                  FileRead::kWhole},
        TrustCase{"directory_names_nothing",
                  {kCaK1},
                  {{}},
                  kFile,
                  "{missing}",
                  kLeafK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kIndexed},
        TrustCase{
            "directory_empty", {kCaK1}, {{}}, kFile, "", kLeafK1, {}, kOk, kOk, FileRead::kIndexed},
        TrustCase{"directory_empty_ca_only_there",
                  {},
                  {{kCaK1}},
                  kFile,
                  "",
                  kLeafK1,
                  {},
                  kNoLocalIssuer,
                  kNoLocalIssuer,
                  FileRead::kSubjects},
        TrustCase{"directories_listed_ca_in_the_second",
                  {},
                  {{kCaOther}, {kCaK1}},
                  kFile,
                  "{dir0}:{dir1}",
                  kLeafK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kNotYet},
        TrustCase{"directories_listed_ca_in_neither",
                  {},
                  {{kCaOther}, {}},
                  kFile,
                  "{dir0}:{dir1}",
                  kLeafK1,
                  {},
                  kNoLocalIssuer,
                  kNoLocalIssuer,
                  FileRead::kSubjects},
        // OpenSSL also opens SSL_CERT_DIR as an OSSL_STORE, which reads a
        // file named there whole.
        TrustCase{"directory_names_a_bundle_file",
                  {kCaK1},
                  {},
                  "{missing}",
                  kFile,
                  kLeafK1,
                  {},
                  kOk,
                  kOk,
                  FileRead::kNotYet}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Chains, TrustTableTest,
                         testing::Values(
                             // The server sends its intermediate CA: the leaf's issuer is in no
                             // directory, so the file's subjects are read to see that it is not
                             // there either.
                             TrustCase{"intermediate_sent_root_in_the_directory",
                                       {kCaOther},
                                       {{kCaK1}},
                                       kFile,
                                       kDir0,
                                       kLeafViaIntermediate,
                                       {kIntermediate},
                                       kOk,
                                       kOk,
                                       FileRead::kSubjects},
                             TrustCase{"intermediate_sent_root_in_the_file",
                                       {kCaK1},
                                       {{}},
                                       kFile,
                                       kDir0,
                                       kLeafViaIntermediate,
                                       {kIntermediate},
                                       kOk,
                                       kOk,
                                       FileRead::kIndexed},
                             TrustCase{"intermediate_not_sent",
                                       {kCaK1},
                                       {{kCaK1}},
                                       kFile,
                                       kDir0,
                                       kLeafViaIntermediate,
                                       {},
                                       kNoLocalIssuer,
                                       kNoLocalIssuer,
                                       FileRead::kSubjects},
                             TrustCase{"intermediate_trusted_root_missing",
                                       {kIntermediate},
                                       {{}},
                                       kFile,
                                       kDir0,
                                       kLeafViaIntermediate,
                                       {},
                                       kNoIssuer,
                                       kNoIssuer,
                                       FileRead::kIndexed},
                             TrustCase{"intermediate_and_root_in_the_file",
                                       {kIntermediate, kCaK1},
                                       {{}},
                                       kFile,
                                       kDir0,
                                       kLeafViaIntermediate,
                                       {},
                                       kOk,
                                       kOk,
                                       FileRead::kIndexed}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file OpenSSL takes nothing from, for a certificate spoilt after its
// subject: a lookup of another subject answers from the subjects alone, one
// of that subject leaves the file to OpenSSL, which takes none of it.
INSTANTIATE_TEST_SUITE_P(SpoiltFile, TrustTableTest,
                         testing::Values(TrustCase{"issuer_of_another_subject",
                                                   {kCaOther},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafViaIntermediate,
                                                   {kIntermediate},
                                                   kOk,
                                                   kOk,
                                                   FileRead::kSubjects,
                                                   true},
                                         TrustCase{"issuer_in_the_file",
                                                   {kCaK1, kCaOther},
                                                   {{}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kNoLocalIssuer,
                                                   kNoLocalIssuer,
                                                   FileRead::kWhole,
                                                   true},
                                         TrustCase{"issuer_in_the_file_and_the_directory",
                                                   {kCaK1, kCaOther},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kOk,
                                                   kOk,
                                                   FileRead::kNotYet,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the system's trust store ----

// SSL_CERT_FILE and SSL_CERT_DIR unset: OpenSSL's default file and directory,
// the system's, which a test must not change. A root of the default file
// verifies both ways; a certificate that only mimics it fails both ways.
TEST_F(TrustStoreTest, DefaultsAreTheSystemsTrustStore) {
  FILE* f = std::fopen(X509_get_default_cert_file(), "r");
  if (f == nullptr) GTEST_SKIP() << "no default CA file here: " << X509_get_default_cert_file();
  X509* root = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ERR_clear_error();
  if (root == nullptr) GTEST_SKIP() << "the default CA file holds no certificate";
  const Identity mimic = makeCaNamed(X509_get_subject_name(root), nullptr);
  Layout layout;
  const std::string emptyFile = layout.file("empty.pem", {});
  const std::string emptyDir = layout.dir("empty", {});

  struct Setting {
    const char* name;
    std::optional<std::string> file, dir;
  };
  for (const Setting& s : {Setting{"both_unset", std::nullopt, std::nullopt},
                           Setting{"file_unset", std::nullopt, emptyDir},
                           Setting{"directory_unset", emptyFile, std::nullopt}}) {
    SCOPED_TRACE(s.name);
    TrustEnvironment environment(s.file, s.dir);
    EXPECT_EQ(verifiedAsBefore(root, {}), kOk);
    EXPECT_EQ(verifiedNow(root, {}).error, kOk);
    const int mimicBefore = verifiedAsBefore(mimic.cert.get(), {});
    EXPECT_NE(mimicBefore, kOk);
    EXPECT_EQ(verifiedNow(mimic.cert.get(), {}).error, mimicBefore);
  }
  X509_free(root);
}

}  // namespace
