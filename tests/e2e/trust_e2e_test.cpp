// The built binary with trust stores laid out as a system's (a bundle file and
// a hashed directory), over a redirect to an https target and over an https
// proxy: it trusts what OpenSSL's default verify paths trust (the file's
// certificates of a subject before the directory's, with the restrictions an
// admin put on them), and says why when it does not, with lines that read
// the same with every OpenSSL 3.0.x. Addresses: 127.77.53.x.
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../unit/test_certs.hpp"
#include "e2e_support.hpp"
#include "loopback_server.hpp"
#include "tls_fixtures.hpp"
#include "trust_layout.hpp"

namespace {

using namespace std::chrono_literals;
using trvx::testcerts::Identity;
using trvx::testcerts::IssuerKeyId;
using trvx::testcerts::withAuxTrust;
using trvx::testnet::answerWith;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Scripted;
using trvx::testnet::Tls;
using trvx::testtrust::Layout;

constexpr auto kSettle = 5s;
const std::string kVerify = "tls: failed to verify certificate: x509: ";

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << trvx::testcerts::drainErrors();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// ca re-issued by itself (same subject and key, another serial) with the
// extensions given in place of its basic constraints.
Identity restricted(const Identity& ca,
                    const std::vector<std::pair<int, const char*>>& extensions) {
  Identity copy;
  copy.cert.reset(X509_new());
  EVP_PKEY_up_ref(ca.key.get());
  copy.key.reset(ca.key.get());
  X509* c = copy.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 777);
  X509_set_subject_name(c, X509_get_subject_name(ca.cert.get()));
  X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get()));
  X509_set1_notBefore(c, X509_get0_notBefore(ca.cert.get()));
  X509_set1_notAfter(c, X509_get0_notAfter(ca.cert.get()));
  X509_set_pubkey(c, copy.key.get());
  for (const auto& [nid, value] : extensions) addExtension(c, nid, value);
  addExtension(c, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(c, NID_subject_key_identifier, "hash");
  addExtension(c, NID_authority_key_identifier, "keyid:always");
  EXPECT_NE(X509_sign(c, copy.key.get(), EVP_sha256()), 0);
  return copy;
}

// CAs of one subject with two keys, another CA, key 1's CA in the forms an
// admin restricts it to, and an intermediate CA that key 1 signs.
struct Cas {
  Identity key1 = trvx::testcerts::makeCa("trvx e2e trust CA");
  Identity key2 = trvx::testcerts::makeCa("trvx e2e trust CA");
  Identity other = trvx::testcerts::makeCa("trvx e2e other CA");
  Identity rejecting = withAuxTrust(key1, NID_undef, NID_server_auth);
  Identity clientTrusted = withAuxTrust(key1, NID_client_auth, NID_undef);
  // Servers here are named by their 127.77.53.x address alone.
  Identity nameConstrained =
      restricted(key1, {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_name_constraints, "critical,permitted;IP:10.0.0.0/255.0.0.0"}});
  Identity clientEku = restricted(
      key1, {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_ext_key_usage, "clientAuth"}});
  Identity pathLen0 = restricted(key1, {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"}});
  Identity intermediate = issueIntermediate();

 private:
  Identity issueIntermediate() const {
    Identity made;
    made.key.reset(EVP_EC_gen("P-256"));
    made.cert.reset(X509_new());
    X509* c = made.cert.get();
    X509_set_version(c, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 778);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("trvx e2e intermediate CA"),
                               -1, -1, 0);
    X509_set_subject_name(c, name);
    X509_NAME_free(name);
    X509_set_issuer_name(c, X509_get_subject_name(key1.cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, made.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, key1.cert.get(), c, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                  {NID_subject_key_identifier, "hash"},
                                                  {NID_authority_key_identifier, "keyid:always"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    EXPECT_NE(X509_sign(c, key1.key.get(), EVP_sha256()), 0);
    return made;
  }
};

const Cas& cas() {
  static const Cas* made = new Cas();  // for the whole run
  return *made;
}

enum class Ca {
  kKey1,
  kKey2,
  kOther,
  kRejecting,
  kClientTrusted,
  kNameConstrained,
  kClientEku,
  kPathLen0,
  kIntermediate,  // signs the server's certificate, which then sends it too
};

const Identity& caIdentity(Ca ca) {
  const Cas& c = cas();
  switch (ca) {
    case Ca::kKey1:
      return c.key1;
    case Ca::kKey2:
      return c.key2;
    case Ca::kOther:
      return c.other;
    case Ca::kRejecting:
      return c.rejecting;
    case Ca::kClientTrusted:
      return c.clientTrusted;
    case Ca::kNameConstrained:
      return c.nameConstrained;
    case Ca::kClientEku:
      return c.clientEku;
    case Ca::kPathLen0:
      return c.pathLen0;
    case Ca::kIntermediate:
      break;
  }
  return c.intermediate;
}

// The way to the server whose certificate is checked.
enum class Route {
  kRedirect,  // the relay redirects the run to https://ADDRESS:8443/secure
  kProxy,     // HTTP_PROXY=https://ADDRESS:8443, which answers the POST itself
};

struct TrustCase {
  const char* name;
  std::string ip;
  Route route;
  std::vector<Ca> file;  // the bundle, in order
  std::vector<Ca> dir;   // the hashed directory, in order
  Ca signer;             // of the server's certificate
  IssuerKeyId keyId;     // whether the server's certificate names its CA's key
  std::string cause;     // after kVerify; empty: delivered
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustE2e : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustE2e, TrustsWhatThePlatformTrusts) {
  const TrustCase& c = GetParam();
  std::vector<X509*> file, dir;
  for (const Ca ca : c.file) file.push_back(caIdentity(ca).cert.get());
  for (const Ca ca : c.dir) dir.push_back(caIdentity(ca).cert.get());
  Layout layout;
  const std::string bundle = layout.file("ca-certificates.crt", file);
  const std::string certs = layout.dir("certs", dir);
  const Identity server =
      trvx::testcerts::issueServerCert(caIdentity(c.signer), "IP:" + c.ip, {}, c.keyId);
  trvx::testcerts::SslCtxPtr context = trvx::testcerts::serverContext(server);
  ASSERT_NE(context, nullptr);
  if (c.signer == Ca::kIntermediate) {
    ASSERT_EQ(SSL_CTX_add1_chain_cert(context.get(), cas().intermediate.cert.get()), 1);
  }

  // The server answers behind TLS: the https target of a redirect, or the
  // https proxy, which answers the POST itself.
  LoopbackServer server443(c.ip, 8443, Scripted{{answerWith(httpReply("200 OK", "trusted"))}},
                           Tls(context.get()));
  std::optional<LoopbackServer> relay;
  std::vector<std::string> env = {"SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + certs};
  std::string url;
  if (c.route == Route::kRedirect) {
    url = "https://" + c.ip + ":8443/secure";
    relay.emplace(c.ip, std::vector<trvx::testnet::Script>{{answerWith(
                            httpReply("307 Temporary Redirect", "", {"Location: " + url}))}});
    env.push_back("TRVX_ADDRESS=" + c.ip);
  } else {
    url = "http://relay.test:8083/message";
    env.push_back("TRVX_ADDRESS=relay.test");
    env.push_back("HTTP_PROXY=https://" + c.ip + ":8443");
  }

  const trvx::e2e::ProcessResult r = trvx::e2e::runExited({"trvx-notify", "-user-id", "7"}, env);
  if (c.cause.empty()) {
    EXPECT_EQ(r.out, "Response status: 200 OK\ntrusted\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  } else {
    const std::string where = c.route == Route::kProxy ? "proxyconnect tcp: " : "";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "HTTP request failed: Post \"" + url + "\": " + where + kVerify + c.cause + "\n");
    EXPECT_EQ(r.exitStatus, 1);
  }
  ASSERT_TRUE(server443.waitForHandshakes(1, kSettle));
  // A request reaches the server only over a handshake the run trusted.
  EXPECT_EQ(server443.allRequests().size(), c.cause.empty() ? 1u : 0u);
}

const std::string kUnknown = "certificate signed by unknown authority";

INSTANTIATE_TEST_SUITE_P(
    WhereTheCaIs, TrustE2e,
    testing::Values(TrustCase{"ca_in_the_directory",
                              "127.77.53.1",
                              Route::kRedirect,
                              {Ca::kOther},
                              {Ca::kKey1},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              ""},
                    TrustCase{"ca_in_both",
                              "127.77.53.2",
                              Route::kRedirect,
                              {Ca::kKey1},
                              {Ca::kKey1},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              ""},
                    TrustCase{"ca_only_in_the_file",
                              "127.77.53.3",
                              Route::kRedirect,
                              {Ca::kKey1},
                              {Ca::kOther},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              ""},
                    TrustCase{"ca_nowhere",
                              "127.77.53.4",
                              Route::kRedirect,
                              {Ca::kOther},
                              {Ca::kOther},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              kUnknown},
                    // One subject, key 1 in the file, key 2 in the directory: the file's CA
                    // hides the directory's, so a server of key 2 is refused (with OpenSSL's
                    // code for the key identifier mismatch before 3.0.6, or for no issuer
                    // since: one line).
                    TrustCase{"key2_in_the_directory_server_of_key2",
                              "127.77.53.5",
                              Route::kRedirect,
                              {Ca::kKey1},
                              {Ca::kKey2},
                              Ca::kKey2,
                              IssuerKeyId::kNamed,
                              kUnknown},
                    TrustCase{"key2_in_the_directory_server_of_key1",
                              "127.77.53.6",
                              Route::kRedirect,
                              {Ca::kKey1},
                              {Ca::kKey2},
                              Ca::kKey1,
                              IssuerKeyId::kOmitted,
                              ""},
                    // Both keys in the file, the server's certificate not naming its CA's
                    // key: OpenSSL tries the first CA of the subject.
                    TrustCase{"both_keys_in_the_file",
                              "127.77.53.7",
                              Route::kRedirect,
                              {Ca::kKey1, Ca::kKey2},
                              {},
                              Ca::kKey2,
                              IssuerKeyId::kOmitted,
                              "certificate signature failure"}),
    [](const auto& info) { return std::string(info.param.name); });

// Key 1's CA restricted by an admin in the bundle, a plain copy in the hashed
// directory (as on every Debian system, where /etc/ssl/certs holds every
// root): the restriction holds. And the other way round: a restriction on
// the directory's copy does not apply. Over a redirect and over a proxy.
INSTANTIATE_TEST_SUITE_P(AdminRestrictions, TrustE2e,
                         testing::Values(TrustCase{"file_rejects_server_auth_redirect",
                                                   "127.77.53.10",
                                                   Route::kRedirect,
                                                   {Ca::kRejecting},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "certificate rejected"},
                                         TrustCase{"file_rejects_server_auth_proxy",
                                                   "127.77.53.11",
                                                   Route::kProxy,
                                                   {Ca::kRejecting},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "certificate rejected"},
                                         TrustCase{"file_trusts_client_auth_only_redirect",
                                                   "127.77.53.12",
                                                   Route::kRedirect,
                                                   {Ca::kClientTrusted},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "certificate rejected"},
                                         TrustCase{"file_trusts_client_auth_only_proxy",
                                                   "127.77.53.13",
                                                   Route::kProxy,
                                                   {Ca::kClientTrusted},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "certificate rejected"},
                                         TrustCase{"file_name_constrained_redirect",
                                                   "127.77.53.14",
                                                   Route::kRedirect,
                                                   {Ca::kNameConstrained},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "permitted subtree violation"},
                                         TrustCase{"file_name_constrained_proxy",
                                                   "127.77.53.15",
                                                   Route::kProxy,
                                                   {Ca::kNameConstrained},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "permitted subtree violation"},
                                         TrustCase{"file_client_auth_key_usage_redirect",
                                                   "127.77.53.16",
                                                   Route::kRedirect,
                                                   {Ca::kClientEku},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "unsuitable certificate purpose"},
                                         TrustCase{"file_client_auth_key_usage_proxy",
                                                   "127.77.53.17",
                                                   Route::kProxy,
                                                   {Ca::kClientEku},
                                                   {Ca::kKey1},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   "unsuitable certificate purpose"},
                                         TrustCase{"file_path_length_0_redirect",
                                                   "127.77.53.18",
                                                   Route::kRedirect,
                                                   {Ca::kPathLen0},
                                                   {Ca::kKey1},
                                                   Ca::kIntermediate,
                                                   IssuerKeyId::kNamed,
                                                   "path length constraint exceeded"},
                                         TrustCase{"file_path_length_0_proxy",
                                                   "127.77.53.19",
                                                   Route::kProxy,
                                                   {Ca::kPathLen0},
                                                   {Ca::kKey1},
                                                   Ca::kIntermediate,
                                                   IssuerKeyId::kNamed,
                                                   "path length constraint exceeded"},
                                         TrustCase{"directory_rejects_server_auth_redirect",
                                                   "127.77.53.20",
                                                   Route::kRedirect,
                                                   {Ca::kKey1},
                                                   {Ca::kRejecting},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   ""},
                                         TrustCase{"directory_rejects_server_auth_proxy",
                                                   "127.77.53.21",
                                                   Route::kProxy,
                                                   {Ca::kKey1},
                                                   {Ca::kRejecting},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   ""},
                                         TrustCase{"directory_trusts_client_auth_only_redirect",
                                                   "127.77.53.22",
                                                   Route::kRedirect,
                                                   {Ca::kKey1},
                                                   {Ca::kClientTrusted},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   ""},
                                         TrustCase{"directory_name_constrained_proxy",
                                                   "127.77.53.23",
                                                   Route::kProxy,
                                                   {Ca::kKey1},
                                                   {Ca::kNameConstrained},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   ""},
                                         TrustCase{"directory_client_auth_key_usage_redirect",
                                                   "127.77.53.24",
                                                   Route::kRedirect,
                                                   {Ca::kKey1},
                                                   {Ca::kClientEku},
                                                   Ca::kKey1,
                                                   IssuerKeyId::kNamed,
                                                   ""},
                                         TrustCase{"directory_path_length_0_proxy",
                                                   "127.77.53.25",
                                                   Route::kProxy,
                                                   {Ca::kKey1},
                                                   {Ca::kPathLen0},
                                                   Ca::kIntermediate,
                                                   IssuerKeyId::kNamed,
                                                   ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- whatever SSL_CERT_FILE names ----
// The bundle file is read within the run's deadline and in bounded memory,
// and gives OpenSSL's outcome when OpenSSL would take or skip it. Each case
// is a test of its own; the one that waits for the deadline takes ten
// seconds.

// The binary under tests/helpers/rss_probe, redirected to an https target of
// key 1's CA, with SSL_CERT_FILE=file and a hashed directory that holds
// dirCa's certificate: what it printed, and its peak resident memory in KiB.
using trvx::e2e::Measured;

class TrustFileE2e : public testing::Test {
 protected:
  Measured run(const std::string& ip, const std::string& file, Ca dirCa) {
    const std::string certs = layout.dir("certs-" + ip, {caIdentity(dirCa).cert.get()});
    const Identity server = trvx::testcerts::issueServerCert(cas().key1, "IP:" + ip);
    LoopbackServer target(ip, 8443, Scripted{{answerWith(httpReply("200 OK", "trusted"))}},
                          Tls(server));
    location = "https://" + ip + ":8443/secure";
    LoopbackServer relay(ip, std::vector<trvx::testnet::Script>{{answerWith(httpReply(
                                 "307 Temporary Redirect", "", {"Location: " + location}))}});
    return trvx::e2e::runMeasured(
        {"trvx-notify", "-user-id", "7"},
        {"TRVX_ADDRESS=" + ip, "SSL_CERT_FILE=" + file, "SSL_CERT_DIR=" + certs});
  }

  void expectDelivered(const Measured& m) {
    EXPECT_EQ(m.result.out, "Response status: 200 OK\ntrusted\n");
    EXPECT_EQ(m.result.err, "");
    EXPECT_EQ(m.result.exitStatus, 0);
  }

  Layout layout;
  std::string location;
};

// Generous bounds around the 10-second deadline.
constexpr auto kAtLeast = 9500ms;
constexpr auto kAtMost = 15000ms;

// OpenSSL would wait for a writer for ever; the run ends at its deadline, as
// any other wait does.
TEST_F(TrustFileE2e, FifoNobodyWritesToEndsAtTheDeadline) {
  const std::string fifo = layout.missing() + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Measured m = run("127.77.53.40", fifo, Ca::kKey1);
  EXPECT_EQ(m.result.out, "");
  EXPECT_EQ(m.result.err, "HTTP request failed: Post \"" + location +
                              "\": tls: handshake: i/o timeout (client time limit exceeded while "
                              "awaiting the reply headers)\n");
  EXPECT_EQ(m.result.exitStatus, 1);
  EXPECT_GE(m.result.wallTime, kAtLeast);
  EXPECT_LE(m.result.wallTime, kAtMost);
}

// OpenSSL's first piece of /dev/zero is empty: the file gives nothing, and
// the directory answers, at once.
TEST_F(TrustFileE2e, DeviceOfZerosGivesNothing) {
  const Measured m = run("127.77.53.41", "/dev/zero", Ca::kKey1);
  expectDelivered(m);
  EXPECT_LT(m.result.wallTime, 5s);
}

// A bundle of 64 MiB of comment lines and, at its end, key 1's CA rejecting
// serverAuth: read to its end, its restriction holds, and its comments cost
// no memory (a run with a one-certificate bundle is the yardstick; 16 MiB of
// room only catches a file held whole).
TEST_F(TrustFileE2e, LongBundleReadToItsEndInBoundedMemory) {
  const std::string small = layout.file("small.pem", {cas().rejecting.cert.get()});
  const std::string big = layout.missing() + ".big.pem";
  {
    FILE* f = std::fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string line = "# " + std::string(76, 'c') + "\n";
    std::string chunk;
    while (chunk.size() < 1024 * 1024) chunk += line;
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(std::fwrite(chunk.data(), 1, chunk.size(), f), chunk.size());
    const std::string pem = trvx::testtrust::pemOf({cas().rejecting.cert.get()});
    ASSERT_EQ(std::fwrite(pem.data(), 1, pem.size(), f), pem.size());
    std::fclose(f);
  }
  const std::string refused =
      "HTTP request failed: Post \"https://127.77.53.42:8443/secure\": " + kVerify +
      "certificate rejected\n";
  const Measured yardstick = run("127.77.53.42", small, Ca::kKey1);
  EXPECT_EQ(yardstick.result.err, refused);
  const Measured m = run("127.77.53.42", big, Ca::kKey1);
  EXPECT_EQ(m.result.err, refused);
  EXPECT_EQ(m.result.exitStatus, 1);
  EXPECT_LT(m.result.wallTime, kAtLeast);
  std::printf("peak RSS: %ld KiB with a one-certificate bundle, %ld KiB with 64 MiB of comments\n",
              yardstick.peakKb, m.peakKb);
  EXPECT_LT(m.peakKb, yardstick.peakKb + 16 * 1024);
}

}  // namespace
