// The default trust store read when chain building needs it, against the
// way OpenSSL's default verify paths read it (X509_STORE_set_default_paths):
// each case lays out a bundle file and hashed directories, points
// SSL_CERT_FILE and SSL_CERT_DIR at them (or at nothing), and verifies one
// certificate both ways, as a TLS client verifies a server. The outcome is
// the same code, in every case; the table gives it by what it means (the
// failure line certificateErrorText makes of it), which is the same with
// every OpenSSL 3.0.x, and says how far the file was read.
#include "tls/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_certs.hpp"
#include "tls/openssl_loader.hpp"
#include "tls/tls.hpp"
#include "tls/trust_file_reader.hpp"
#include "trust_layout.hpp"

namespace {

using namespace std::chrono_literals;
using trvx::testcerts::Identity;
using trvx::testcerts::IssuerKeyId;
using trvx::testcerts::Validity;
using trvx::testcerts::withAuxTrust;
using trvx::testtrust::Layout;
using trvx::testtrust::pemOf;
using trvx::tls::DefaultTrust;
using FileRead = DefaultTrust::FileRead;

constexpr int kOk = X509_V_OK;
constexpr int kNoLocalIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
constexpr int kNoIssuer = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT;
constexpr int kSignature = X509_V_ERR_CERT_SIGNATURE_FAILURE;
constexpr int kExpired = X509_V_ERR_CERT_HAS_EXPIRED;
constexpr int kSelfSigned = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
constexpr int kRejected = X509_V_ERR_CERT_REJECTED;
constexpr int kPurpose = X509_V_ERR_INVALID_PURPOSE;
constexpr int kPathLength = X509_V_ERR_PATH_LENGTH_EXCEEDED;
constexpr int kNameConstraint = X509_V_ERR_PERMITTED_VIOLATION;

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

// A CA certificate for subject, signed by issuer (itself when issuer is null),
// with key's key (a new one when key is null) and the extensions given in
// OpenSSL's configuration form on top of key usage and key identifiers.
using Extensions = std::vector<std::pair<int, const char*>>;
Identity makeCaNamed(const X509_NAME* subject, const Identity* issuer,
                     const Identity* key = nullptr,
                     const Extensions& extensions = {{NID_basic_constraints, "critical,CA:TRUE"}}) {
  Identity made;
  if (key != nullptr) {
    EVP_PKEY_up_ref(key->key.get());
    made.key.reset(key->key.get());
  } else {
    made.key.reset(EVP_EC_gen("P-256"));
  }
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
  bool ok = true;
  for (const auto& [nid, value] : extensions) ok = ok && addExtension(c, authority, nid, value);
  ok = ok && addExtension(c, authority, NID_key_usage, "critical,keyCertSign,cRLSign") &&
       addExtension(c, authority, NID_subject_key_identifier, "hash") &&
       addExtension(c, authority, NID_authority_key_identifier, "keyid:always") &&
       X509_sign(c, issuer != nullptr ? issuer->key.get() : made.key.get(), EVP_sha256()) != 0;
  if (!ok) {
    ADD_FAILURE() << "cannot make a CA: " << trvx::testcerts::drainErrors();
    return {};
  }
  return made;
}

Identity makeCaNamed(const std::string& commonName, const Identity* issuer,
                     const Identity* key = nullptr,
                     const Extensions& extensions = {{NID_basic_constraints, "critical,CA:TRUE"}}) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  Identity made = makeCaNamed(name, issuer, key, extensions);
  X509_NAME_free(name);
  return made;
}

// ca's self-signed certificate again, with the same subject and key, and the
// extensions given: a restricted form an admin puts in the bundle.
Identity restricted(const Identity& ca, const Extensions& extensions) {
  return makeCaNamed(X509_get_subject_name(ca.cert.get()), nullptr, &ca, extensions);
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
  // kCaK1 as an admin restricts it: "TRUSTED CERTIFICATE" forms rejecting
  // serverAuth, or trusted for clientAuth only; re-issued (same subject and
  // key) with name constraints that leave out relay.test, with
  // extendedKeyUsage clientAuth, with pathlen:0.
  kCaK1Rejecting,
  kCaK1ClientTrusted,
  kCaK1NameConstrained,
  kCaK1ClientEku,
  kCaK1PathLen0,
  kCrossK1,  // kCaK1's subject and key, signed by kCaOther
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
    ids_[kCaK1Rejecting] = withAuxTrust(ids_[kCaK1], NID_undef, NID_server_auth);
    ids_[kCaK1ClientTrusted] = withAuxTrust(ids_[kCaK1], NID_client_auth, NID_undef);
    ids_[kCaK1NameConstrained] =
        restricted(ids_[kCaK1], {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_name_constraints, "critical,permitted;DNS:other.test"}});
    ids_[kCaK1ClientEku] = restricted(ids_[kCaK1], {{NID_basic_constraints, "critical,CA:TRUE"},
                                                    {NID_ext_key_usage, "clientAuth"}});
    ids_[kCaK1PathLen0] =
        restricted(ids_[kCaK1], {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}});
    ids_[kCrossK1] =
        makeCaNamed(X509_get_subject_name(ids_[kCaK1].cert.get()), &ids_[kCaOther], &ids_[kCaK1]);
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
  return trvx::testopenssl::verifyAsServer(store, leaf, chain);
}

// With OpenSSL's default verify paths.
int verifiedByOpenSsl(X509* leaf, const std::vector<X509*>& chain) {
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

// With DefaultTrust, as the client reads them.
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
  int openSsl;              // the outcome with OpenSSL's default paths
  FileRead read;            // how far the file was read
  // The file's last certificate spoilt after its subject (a character of its
  // base64 that is none): OpenSSL then takes nothing from the file.
  bool spoilLast = false;
  // dir0 laid out by hand: each list one hash file, named by the hash of its
  // first certificate's subject (a file that holds more than its name says).
  std::vector<std::vector<Cert>> dir0Files = {};
};

// What a verification's outcome means to the user: the failure line it gives,
// which is the same with every OpenSSL 3.0.x for codes that mean the same.
std::string meaning(int error) {
  return error == X509_V_OK ? "ok" : trvx::tls::certificateErrorText(error, "relay.test", {});
}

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
  if (!c.dir0Files.empty()) {
    std::vector<std::vector<X509*>> files;
    for (const std::vector<Cert>& f : c.dir0Files) files.push_back(resolve(f));
    paths["{dir0}"] = layout.dirOfFiles("dir0", files);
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

  const int openSsl = verifiedByOpenSsl(certs[c.leaf], chain);
  EXPECT_EQ(meaning(openSsl), meaning(c.openSsl)) << "OpenSSL's code " << openSsl;
  const Now now = verifiedNow(certs[c.leaf], chain);
  EXPECT_EQ(now.error, openSsl) << "now: " << X509_verify_cert_error_string(now.error);
  EXPECT_EQ(static_cast<int>(now.read), static_cast<int>(c.read)) << "how the file was read";
}

const std::optional<std::string> kFile = "{file}";
const std::optional<std::string> kDir0 = "{dir0}";

INSTANTIATE_TEST_SUITE_P(
    WhereTheCaIs, TrustTableTest,
    testing::Values(
        TrustCase{
            "only_in_the_file", {kCaK1}, {{}}, kFile, kDir0, kLeafK1, {}, kOk, FileRead::kIndexed},
        TrustCase{"only_in_the_directory",
                  {kCaOther},
                  {{kCaK1}},
                  kFile,
                  kDir0,
                  kLeafK1,
                  {},
                  kOk,
                  FileRead::kSubjects},
        TrustCase{
            "in_both", {kCaK1}, {{kCaK1}}, kFile, kDir0, kLeafK1, {}, kOk, FileRead::kIndexed},
        TrustCase{"in_neither",
                  {kCaOther},
                  {{kCaOther}},
                  kFile,
                  kDir0,
                  kLeafK1,
                  {},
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
                  FileRead::kSubjects},
        TrustCase{"own_certificate_in_the_file",
                  {kCaK1},
                  {{}},
                  kFile,
                  kDir0,
                  kCaK1,
                  {},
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
                  FileRead::kIndexed}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(OneSubjectTwoKeys, TrustTableTest,
                         testing::Values(
                             // Key 1 in the file, key 2 in the directory: the file's CA hides the
                             // directory's, so a certificate of key 2 fails.
                             TrustCase{"file_key1_dir_key2_leaf_key1",
                                       {kCaK1},
                                       {{kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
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
                                       FileRead::kIndexed},
                             TrustCase{"file_key1_dir_key2_leaf_key2",
                                       {kCaK1},
                                       {{kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK2,
                                       {},
                                       kNoLocalIssuer,
                                       FileRead::kIndexed},
                             TrustCase{"file_key1_dir_key2_leaf_key2_unnamed",
                                       {kCaK1},
                                       {{kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK2NoKeyId,
                                       {},
                                       kSignature,
                                       FileRead::kIndexed},
                             // Both keys in the file: OpenSSL takes the first CA of the subject
                             // when the certificate does not name its key.
                             TrustCase{"both_in_the_file_leaf_key2",
                                       {kCaK1, kCaK2},
                                       {{}},
                                       kFile,
                                       kDir0,
                                       kLeafK2,
                                       {},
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
                                       FileRead::kIndexed},
                             // Both keys in the directory: the first (.0) likewise.
                             TrustCase{"both_in_the_directory_leaf_key2_unnamed",
                                       {},
                                       {{kCaK1, kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK2NoKeyId,
                                       {},
                                       kSignature,
                                       FileRead::kSubjects},
                             TrustCase{"both_in_the_directory_leaf_key1_unnamed",
                                       {},
                                       {{kCaK1, kCaK2}},
                                       kFile,
                                       kDir0,
                                       kLeafK1NoKeyId,
                                       {},
                                       kOk,
                                       FileRead::kSubjects}),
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
                                       FileRead::kIndexed},
                             TrustCase{"valid_in_the_file_expired_in_the_directory",
                                       {kCaK1},
                                       {{kCaK1Expired}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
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
                                       FileRead::kIndexed},
                             TrustCase{"expired_then_valid_in_the_directory",
                                       {},
                                       {{kCaK1Expired, kCaK1}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kOk,
                                       FileRead::kSubjects},
                             TrustCase{"only_expired",
                                       {kCaK1Expired},
                                       {{kCaK1Expired}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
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
                  FileRead::kSubjects},
        TrustCase{"file_names_nothing_ca_only_there",
                  {kCaK1},
                  {{}},
                  "{missing}",
                  kDir0,
                  kLeafK1,
                  {},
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
                  FileRead::kSubjects},
        TrustCase{"directory_names_nothing",
                  {kCaK1},
                  {{}},
                  kFile,
                  "{missing}",
                  kLeafK1,
                  {},
                  kOk,
                  FileRead::kIndexed},
        TrustCase{
            "directory_empty", {kCaK1}, {{}}, kFile, "", kLeafK1, {}, kOk, FileRead::kIndexed},
        TrustCase{"directory_empty_ca_only_there",
                  {},
                  {{kCaK1}},
                  kFile,
                  "",
                  kLeafK1,
                  {},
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
                  FileRead::kSubjects},
        TrustCase{"directories_listed_ca_in_neither",
                  {},
                  {{kCaOther}, {}},
                  kFile,
                  "{dir0}:{dir1}",
                  kLeafK1,
                  {},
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
                  FileRead::kSubjects}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Chains, TrustTableTest,
    testing::Values(
        // The server sends its intermediate CA: the leaf's issuer is looked up in
        // the trust store first, and the file's subjects tell it is not there.
        TrustCase{"intermediate_sent_root_in_the_directory",
                  {kCaOther},
                  {{kCaK1}},
                  kFile,
                  kDir0,
                  kLeafViaIntermediate,
                  {kIntermediate},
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
                  FileRead::kIndexed},
        TrustCase{"intermediate_not_sent",
                  {kCaK1},
                  {{kCaK1}},
                  kFile,
                  kDir0,
                  kLeafViaIntermediate,
                  {},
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
                  FileRead::kIndexed},
        TrustCase{"intermediate_and_root_in_the_file",
                  {kIntermediate, kCaK1},
                  {{}},
                  kFile,
                  kDir0,
                  kLeafViaIntermediate,
                  {},
                  kOk,
                  FileRead::kIndexed}),
    [](const auto& info) { return std::string(info.param.name); });

// A file OpenSSL takes nothing from, for a certificate spoilt after its
// subject: a lookup of another subject answers from the subjects alone, one
// of that subject leaves the file to OpenSSL, which takes none of it, and the
// directories answer.
INSTANTIATE_TEST_SUITE_P(SpoiltFile, TrustTableTest,
                         testing::Values(TrustCase{"issuer_of_another_subject",
                                                   {kCaOther},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafViaIntermediate,
                                                   {kIntermediate},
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
                                                   FileRead::kWhole,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

// kCaK1 restricted by an admin in one place, plain in the other. OpenSSL
// never asks the directories for a subject the file holds: the file's
// restrictions hold whatever the directory has, and the directory's never
// apply.
INSTANTIATE_TEST_SUITE_P(AdminRestrictions, TrustTableTest,
                         testing::Values(TrustCase{"file_rejects_server_auth",
                                                   {kCaK1Rejecting},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kRejected,
                                                   FileRead::kWhole},
                                         TrustCase{"directory_rejects_server_auth",
                                                   {kCaK1},
                                                   {{kCaK1Rejecting}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kOk,
                                                   FileRead::kIndexed},
                                         TrustCase{"file_trusts_client_auth_only",
                                                   {kCaK1ClientTrusted},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kRejected,
                                                   FileRead::kWhole},
                                         TrustCase{"directory_trusts_client_auth_only",
                                                   {kCaK1},
                                                   {{kCaK1ClientTrusted}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kOk,
                                                   FileRead::kIndexed},
                                         TrustCase{"file_name_constrained",
                                                   {kCaK1NameConstrained},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kNameConstraint,
                                                   FileRead::kIndexed},
                                         TrustCase{"directory_name_constrained",
                                                   {kCaK1},
                                                   {{kCaK1NameConstrained}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kOk,
                                                   FileRead::kIndexed},
                                         TrustCase{"file_client_auth_key_usage",
                                                   {kCaK1ClientEku},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kPurpose,
                                                   FileRead::kIndexed},
                                         TrustCase{"directory_client_auth_key_usage",
                                                   {kCaK1},
                                                   {{kCaK1ClientEku}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kOk,
                                                   FileRead::kIndexed},
                                         TrustCase{"file_path_length_0",
                                                   {kCaK1PathLen0},
                                                   {{kCaK1}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafViaIntermediate,
                                                   {kIntermediate},
                                                   kPathLength,
                                                   FileRead::kIndexed},
                                         TrustCase{"directory_path_length_0",
                                                   {kCaK1},
                                                   {{kCaK1PathLen0}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafViaIntermediate,
                                                   {kIntermediate},
                                                   kOk,
                                                   FileRead::kIndexed},
                                         // A plain copy after the restricted one in the file:
                                         // OpenSSL keeps the first of two equal certificates.
                                         TrustCase{"restricted_twins_in_the_file",
                                                   {kCaK1Rejecting, kCaK1},
                                                   {{}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kRejected,
                                                   FileRead::kWhole},
                                         TrustCase{"plain_twin_first_in_the_file",
                                                   {kCaK1, kCaK1Rejecting},
                                                   {{}},
                                                   kFile,
                                                   kDir0,
                                                   kLeafK1,
                                                   {},
                                                   kOk,
                                                   FileRead::kWhole}),
                         [](const auto& info) { return std::string(info.param.name); });

// What OpenSSL's store holds besides the file, and the order it tries them in.
INSTANTIATE_TEST_SUITE_P(WhatTheStoreHolds, TrustTableTest,
                         testing::Values(
                             // A cross certificate of the CA in the file (its subject and key,
                             // another issuer) hides the directory's self-signed root.
                             TrustCase{"cross_certificate_in_the_file_hides_the_root",
                                       {kCrossK1},
                                       {{kCaK1}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kNoIssuer,
                                       FileRead::kIndexed},
                             TrustCase{"cross_certificate_in_the_file_its_issuer_in_the_directory",
                                       {kCrossK1},
                                       {{kCaK1, kCaOther}},
                                       kFile,
                                       kDir0,
                                       kLeafK1,
                                       {},
                                       kOk,
                                       FileRead::kIndexed},
                             // Key 2 in the file; key 1 in the directory, in the hash file of the
                             // intermediate CA that the lookup of the leaf's issuer reads:
                             // OpenSSL's store then holds it after the file's, and it verifies.
                             TrustCase{"directory_copy_read_with_another_subject",
                                       {kCaK2},
                                       {},
                                       kFile,
                                       kDir0,
                                       kLeafViaIntermediate,
                                       {},
                                       kOk,
                                       FileRead::kIndexed,
                                       false,
                                       {{kIntermediate, kCaK1}}},
                             // The same with key 1 in its own hash file, which is never read.
                             TrustCase{"directory_copy_in_its_own_hash_file",
                                       {kCaK2},
                                       {{kIntermediate, kCaK1}},
                                       kFile,
                                       kDir0,
                                       kLeafViaIntermediate,
                                       {},
                                       kNoIssuer,
                                       FileRead::kIndexed}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a file that cannot be read ----

// The file is read within the deadline set for the handshake: a FIFO no one
// writes to fails the verification as a time-out, not as a certificate.
TEST_F(TrustStoreTest, FileNotReadInTimeFailsAsATimeOut) {
  const Certificates& certs = certificates();
  Layout layout;
  const std::string fifo = layout.missing() + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TrustEnvironment environment(fifo, layout.dir("certs", {certs[kCaK1]}));
  DefaultTrust trust;
  trust.setDeadline(trvx::net::Deadline::after(300ms));
  X509_STORE* store = X509_STORE_new();
  ASSERT_TRUE(trust.attachTo(store));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(verify(store, certs[kLeafK1], {}), kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(trust.readFailure(), DefaultTrust::ReadFailure::kTimedOut);
  X509_STORE_free(store);
}

// A file whose blocks hold more than the limit fails every verification,
// even one the directory could answer: what OpenSSL would take from it is
// not known.
TEST_F(TrustStoreTest, FileTooLargeFailsTheVerification) {
  const Certificates& certs = certificates();
  Layout layout;
  const std::string one = pemOf({certs[kCaOther]});
  std::string text;
  while (text.size() <= trvx::tls::kMaxTrustFileBlocks) text += one;
  TrustEnvironment environment(layout.text("big.pem", text), layout.dir("certs", {certs[kCaK1]}));
  const Now now = verifiedNow(certs[kLeafK1], {});
  EXPECT_NE(now.error, kOk);
  DefaultTrust trust;
  X509_STORE* store = X509_STORE_new();
  ASSERT_TRUE(trust.attachTo(store));
  EXPECT_NE(verify(store, certs[kLeafK1], {}), kOk);
  EXPECT_EQ(trust.readFailure(), DefaultTrust::ReadFailure::kTooLarge);
  X509_STORE_free(store);
}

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
    EXPECT_EQ(verifiedByOpenSsl(root, {}), kOk);
    EXPECT_EQ(verifiedNow(root, {}).error, kOk);
    const int mimicBefore = verifiedByOpenSsl(mimic.cert.get(), {});
    EXPECT_NE(mimicBefore, kOk);
    EXPECT_EQ(verifiedNow(mimic.cert.get(), {}).error, mimicBefore);
  }
  X509_free(root);
}

}  // namespace
