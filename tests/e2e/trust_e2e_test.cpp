// The built binary with trust stores laid out as a system's (a bundle file and
// a hashed directory): redirected to an https target, it trusts what the
// file and the directories hold, says why when it does not with the lines it
// always said, and opens the bundle file only when the directory does not
// hold the issuer (as strace sees the run). Addresses: 127.77.53.x.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../unit/test_certs.hpp"
#include "e2e_support.hpp"
#include "loopback_server.hpp"
#include "tls_fixtures.hpp"
#include "trust_layout.hpp"

namespace {

using namespace std::chrono_literals;
using trvx::e2e::joined;
using trvx::e2e::traced;
using trvx::e2e::TracedRun;
using trvx::testcerts::Identity;
using trvx::testcerts::IssuerKeyId;
using trvx::testnet::answerWith;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Scripted;
using trvx::testnet::Tls;
using trvx::testtrust::Layout;

constexpr auto kSettle = 5s;
const std::string kVerify = "tls: failed to verify certificate: x509: ";

bool opened(const TracedRun& run, const std::string& path) {
  for (const std::string& p : run.opened) {
    if (p == path) return true;
  }
  return false;
}

// CAs of one subject with two keys, and another CA.
struct Cas {
  Identity key1 = trvx::testcerts::makeCa("trvx e2e trust CA");
  Identity key2 = trvx::testcerts::makeCa("trvx e2e trust CA");
  Identity other = trvx::testcerts::makeCa("trvx e2e other CA");
};

const Cas& cas() {
  static const Cas* made = new Cas();  // for the whole run
  return *made;
}

enum class Ca { kKey1, kKey2, kOther };

X509* caCert(Ca ca) {
  switch (ca) {
    case Ca::kKey1:
      return cas().key1.cert.get();
    case Ca::kKey2:
      return cas().key2.cert.get();
    case Ca::kOther:
      break;
  }
  return cas().other.cert.get();
}

const Identity& caIdentity(Ca ca) {
  return ca == Ca::kKey1 ? cas().key1 : ca == Ca::kKey2 ? cas().key2 : cas().other;
}

struct TrustCase {
  const char* name;
  std::string ip;
  std::vector<Ca> file;  // the bundle, in order
  std::vector<Ca> dir;   // the hashed directory, in order
  Ca signer;             // of the server's certificate
  IssuerKeyId keyId;     // whether the server's certificate names its CA's key
  std::string cause;     // after kVerify; empty: delivered
  bool fileOpened;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustE2e : public testing::TestWithParam<TrustCase> {
 protected:
  void SetUp() override {
    if (const std::string why = trvx::e2e::traceUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const trvx::Status isolated = trvx::e2e::enterLoopbackOnlyNetwork();
    ASSERT_TRUE(isolated.ok()) << isolated.error().message;
  }
};

TEST_P(TrustE2e, TrustsWhatTheStoreHolds) {
  const TrustCase& c = GetParam();
  std::vector<X509*> file, dir;
  for (const Ca ca : c.file) file.push_back(caCert(ca));
  for (const Ca ca : c.dir) dir.push_back(caCert(ca));
  Layout layout;
  const std::string bundle = layout.file("ca-certificates.crt", file);
  const std::string certs = layout.dir("certs", dir);
  const Identity server =
      trvx::testcerts::issueServerCert(caIdentity(c.signer), "IP:" + c.ip, {}, c.keyId);

  // The https target answers behind TLS; the relay sends the run there.
  LoopbackServer target(c.ip, 8443, Scripted{{answerWith(httpReply("200 OK", "trusted"))}},
                        Tls(server));
  const std::string location = "https://" + c.ip + ":8443/secure";
  LoopbackServer relay(
      c.ip, {answerWith(httpReply("307 Temporary Redirect", "", {"Location: " + location}))});

  const TracedRun run =
      traced({"TRVX_ADDRESS=" + c.ip, "SSL_CERT_FILE=" + bundle, "SSL_CERT_DIR=" + certs});
  if (c.cause.empty()) {
    EXPECT_EQ(run.result.out, "Response status: 200 OK\ntrusted\n");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exitStatus, 0);
  } else {
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err,
              "HTTP request failed: Post \"" + location + "\": " + kVerify + c.cause + "\n");
    EXPECT_EQ(run.result.exitStatus, 1);
  }
  ASSERT_TRUE(target.waitForHandshakes(1, kSettle));
  // A request reaches the target only over a handshake the run trusted.
  EXPECT_EQ(target.allRequests().size(), c.cause.empty() ? 1u : 0u);
  EXPECT_EQ(opened(run, bundle), c.fileOpened) << "opened:\n" << joined(run.opened);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrustE2e,
    testing::Values(TrustCase{"ca_in_the_directory",
                              "127.77.53.1",
                              {Ca::kOther},
                              {Ca::kKey1},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              "",
                              false},
                    TrustCase{"ca_in_both",
                              "127.77.53.2",
                              {Ca::kKey1},
                              {Ca::kKey1},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              "",
                              false},
                    TrustCase{"ca_only_in_the_file",
                              "127.77.53.3",
                              {Ca::kKey1},
                              {Ca::kOther},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              "",
                              true},
                    TrustCase{"ca_nowhere",
                              "127.77.53.4",
                              {Ca::kOther},
                              {Ca::kOther},
                              Ca::kKey1,
                              IssuerKeyId::kNamed,
                              "certificate signed by unknown authority",
                              true},
                    // One subject, key 1 in the file, key 2 in the directory: a server of
                    // key 2 was refused before ("signed by unknown authority"); now the
                    // directory's CA verifies it. A server of key 1 is found in the file.
                    TrustCase{"key2_in_the_directory_server_of_key2",
                              "127.77.53.5",
                              {Ca::kKey1},
                              {Ca::kKey2},
                              Ca::kKey2,
                              IssuerKeyId::kNamed,
                              "",
                              false},
                    TrustCase{"key2_in_the_directory_server_of_key1",
                              "127.77.53.6",
                              {Ca::kKey1},
                              {Ca::kKey2},
                              Ca::kKey1,
                              IssuerKeyId::kOmitted,
                              "",
                              true},
                    // Both keys in the file, the server's certificate not naming its
                    // CA's key: OpenSSL tries the first CA of the subject, as before.
                    TrustCase{"both_keys_in_the_file",
                              "127.77.53.7",
                              {Ca::kKey1, Ca::kKey2},
                              {},
                              Ca::kKey2,
                              IssuerKeyId::kOmitted,
                              "certificate signature failure",
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
