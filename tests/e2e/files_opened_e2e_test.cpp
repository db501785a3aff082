// What a run opens, as strace sees it. A notification to an IP-literal relay
// with no proxy must not load OpenSSL, libidn2 (with libunistring) or zlib,
// read a locale or consult the name service files; a run to a named relay must
// read them (which shows the trace sees the opens at all), and each library
// is loaded by the run that needs it: libssl for https, libidn2 for a name
// written in Unicode, zlib for a gzip reply. When such a library cannot be
// loaded, the run says so.
//
// Addresses: 127.77.51.x.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "encoded_bodies.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace {

using trvx::e2e::answers;
using trvx::e2e::joined;
using trvx::e2e::ProcessResult;
using trvx::e2e::traced;
using trvx::e2e::TracedRun;
using trvx::testbodies::gzip;
using trvx::testnet::LoopbackServer;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// "ok" as a gzip body.
const std::string kGzipOk = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(gzip("ok").size()) + "\r\n\r\n" + gzip("ok");
// The relay named in Unicode (bücher.test).
const std::string kUnicodeRelay =
    "TRVX_ADDRESS=b\xc3\xbc"
    "cher.test";

bool anyMatches(const std::vector<std::string>& paths, const std::regex& pattern) {
  for (const std::string& p : paths) {
    if (std::regex_search(p, pattern)) return true;
  }
  return false;
}

// Libraries and files the plain path has no use for.
const std::regex kUnneeded(R"(libssl|libcrypto|libidn2|libunistring|libz\.|locale|gconv|)"
                           R"(/etc/(hosts|nsswitch\.conf|resolv\.conf|host\.conf|gai\.conf|ssl/))");

class FilesOpened : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = trvx::e2e::traceUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(FilesOpened, PlainRunLoadsNoTlsIdnaLocaleOrNameService) {
  LoopbackServer relay("127.77.51.1", {answers({kOk})});
  const TracedRun run = traced({"TRVX_ADDRESS=127.77.51.1", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
  ASSERT_EQ(run.result.exitStatus, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "Response status: 200 OK\nok\n");
  EXPECT_FALSE(anyMatches(run.opened, kUnneeded)) << joined(run.opened);
}

TEST_F(FilesOpened, NamedRelayReadsTheNameServiceFiles) {
  // localhost resolves through /etc/hosts to 127.0.0.1 (this test has the
  // loopback interface of its network namespace to itself).
  LoopbackServer relay("127.0.0.1", {answers({kOk})});
  const TracedRun run = traced({"TRVX_ADDRESS=localhost", "LANG=C.UTF-8"});
  ASSERT_EQ(run.result.exitStatus, 0) << run.result.err;
  EXPECT_TRUE(anyMatches(run.opened, std::regex("^/etc/nsswitch\\.conf$"))) << joined(run.opened);
  EXPECT_TRUE(anyMatches(run.opened, std::regex("^/etc/hosts$"))) << joined(run.opened);
  EXPECT_FALSE(anyMatches(run.opened, std::regex("libssl|libcrypto"))) << joined(run.opened);
}

TEST_F(FilesOpened, HttpsTargetLoadsOpenSsl) {
  // The relay sends the run on to an https address whose server hangs up at
  // once: OpenSSL is loaded for the handshake, which then fails.
  LoopbackServer relay("127.77.51.3",
                       {answers({"HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                                 "https://127.77.51.4:8443/\r\nContent-Length: 0\r\n\r\n"})});
  LoopbackServer hangsUp("127.77.51.4", {{trvx::testnet::Step::close()}}, 8443);
  const TracedRun run = traced({"TRVX_ADDRESS=127.77.51.3"});
  EXPECT_EQ(run.result.exitStatus, 1);
  EXPECT_NE(run.result.err.find("https://127.77.51.4:8443/"), std::string::npos) << run.result.err;
  EXPECT_EQ(hangsUp.connectionCount(), 1u);
  EXPECT_TRUE(anyMatches(run.opened, std::regex("libssl\\.so\\.3"))) << joined(run.opened);
}

TEST_F(FilesOpened, UnicodeRelayNameLoadsLibidn2) {
  // The relay is named in Unicode and reached through a proxy, which answers.
  LoopbackServer proxy("127.77.51.5", {answers({kOk})}, 3128);
  const TracedRun run = traced({kUnicodeRelay, "HTTP_PROXY=http://127.77.51.5:3128"});
  ASSERT_EQ(run.result.exitStatus, 0) << run.result.err;
  EXPECT_TRUE(anyMatches(run.opened, std::regex("libidn2\\.so\\.0"))) << joined(run.opened);
  EXPECT_FALSE(anyMatches(run.opened, std::regex("libssl|libz\\."))) << joined(run.opened);
}

TEST_F(FilesOpened, GzipReplyLoadsZlib) {
  LoopbackServer relay("127.77.51.6", {answers({kGzipOk})});
  const TracedRun run = traced({"TRVX_ADDRESS=127.77.51.6"});
  ASSERT_EQ(run.result.exitStatus, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "Response status: 200 OK\nok\n");
  EXPECT_TRUE(anyMatches(run.opened, std::regex("libz\\.so\\.1"))) << joined(run.opened);
  EXPECT_FALSE(anyMatches(run.opened, std::regex("libssl|libidn2"))) << joined(run.opened);
}

// A library that cannot be loaded is named in the run's error, with the
// dynamic linker's reason. LD_LIBRARY_PATH puts a file that is no library at
// all first in line for the soname.
class LibraryLoadFailure : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    for (const char* soname : {"libz.so.1", "libidn2.so.0"}) {
      std::ofstream(std::string(dir_) + "/" + soname) << "not a library\n";
    }
  }
  void TearDown() override {
    for (const char* soname : {"libz.so.1", "libidn2.so.0"}) {
      unlink((std::string(dir_) + "/" + soname).c_str());
    }
    rmdir(dir_);
  }
  std::string libraryPath() const { return std::string("LD_LIBRARY_PATH=") + dir_; }
  std::string fake(const char* soname) const { return std::string(dir_) + "/" + soname; }

 private:
  char dir_[32] = "/tmp/trvx-libs-XXXXXX";
};

TEST_F(LibraryLoadFailure, GzipReplyWithoutZlib) {
  LoopbackServer relay("127.77.51.7", {answers({kGzipOk})});
  const ProcessResult r =
      trvx::e2e::runAt("127.77.51.7", {"trvx-notify", "-user-id", "7"}, {libraryPath()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "Response status: 200 OK\n");
  // The reason after the path is the dynamic linker's ("file too short").
  EXPECT_EQ(trvx::e2e::logLineCause(r.err).rfind(
                "gzip: cannot load zlib: " + fake("libz.so.1") + ": ", 0),
            0u)
      << r.err;
}

TEST_F(LibraryLoadFailure, UnicodeRelayNameWithoutLibidn2) {
  LoopbackServer proxy("127.77.51.8", {answers({kOk})}, 3128);
  const ProcessResult r =
      trvx::e2e::runExited({"trvx-notify", "-user-id", "7"},
                           {kUnicodeRelay, "HTTP_PROXY=http://127.77.51.8:3128", libraryPath()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err.rfind("HTTP request failed: Post \"http://b\xc3\xbc"
                        "cher.test:8083/message\": "
                        "idna: cannot load libidn2: " +
                            fake("libidn2.so.0") + ": ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(proxy.connectionCount(), 0u);  // nothing was sent
}

}  // namespace
