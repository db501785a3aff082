// Relay names are looked up the way the system looks names up: the binary is
// linked statically, glibc included, and its getaddrinfo must still read
// nsswitch.conf, answer from /etc/hosts and load the other modules
// nsswitch.conf names. Each run happens in a mount namespace of its own in
// which /etc/hosts and /etc/nsswitch.conf are replaced by the row's files;
// tests/helpers/nss_trvxtest.c is a module that answers
// "A-B-C-D.trvx-nss.test" with A.B.C.D.
//
// Addresses: 127.77.50.x.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "fake_relay.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using trvx::e2e::answers;
using trvx::e2e::FakeRelay;
using trvx::e2e::ProcessResult;
using trvx::e2e::ProcessSpec;

const char* const kUnshare = "/usr/bin/unshare";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes";

// A directory with the replacement files, removed at the end of the test.
class EtcFiles {
 public:
  EtcFiles(const std::string& hosts, const std::string& nsswitch) {
    char tmpl[] = "/tmp/trvx-nss-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    if (made != nullptr) dir_ = made;
    std::ofstream(hostsPath()) << hosts;
    std::ofstream(nsswitchPath()) << nsswitch;
  }
  ~EtcFiles() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  EtcFiles(const EtcFiles&) = delete;
  EtcFiles& operator=(const EtcFiles&) = delete;

  std::string hostsPath() const { return dir_ + "/hosts"; }
  std::string nsswitchPath() const { return dir_ + "/nsswitch.conf"; }

 private:
  std::string dir_;
};

// Runs program (argv[0] included in args) with env in a new mount namespace in
// which the two files cover /etc/hosts and /etc/nsswitch.conf.
ProcessResult runWithEtc(const EtcFiles& etc, const std::string& program,
                         const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  ProcessSpec spec;
  spec.path = kUnshare;
  spec.argv = {"unshare",
               "--mount",
               "--",
               "/bin/sh",
               "-c",
               "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/nsswitch.conf && "
               "shift 2 && exec \"$@\"",
               "sh",
               etc.hostsPath(),
               etc.nsswitchPath(),
               program};
  spec.argv.insert(spec.argv.end(), args.begin() + 1, args.end());
  spec.env = env;
  return trvx::e2e::runExited(spec);
}

// Whether this machine lets the tests cover files in a mount namespace.
bool canCoverEtc() {
  if (access(kUnshare, X_OK) != 0) return false;
  EtcFiles etc("127.0.0.1 localhost\n", "hosts: files\n");
  const ProcessResult r = runWithEtc(etc, "/bin/true", {"true"}, {});
  return r.exited && r.exitStatus == 0;
}

struct LookupCase {
  const char* name;
  const char* nsswitch;   // the hosts line
  const char* hosts;      // /etc/hosts
  const char* relayHost;  // TRVX_ADDRESS
  const char* relayAt;    // where the relay listens
  bool delivered;         // else the run fails on the lookup
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class LookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, FollowsNsswitch) {
  if (!canCoverEtc()) GTEST_SKIP() << "cannot bind-mount over /etc in a mount namespace here";
  const LookupCase& c = GetParam();
  EtcFiles etc(c.hosts, c.nsswitch);
  FakeRelay relay(c.relayAt, {answers({kOk})});
  const ProcessResult r = runWithEtc(etc, trvx::e2e::kNotifyBinary, trvx::e2e::kUserOneArgs,
                                     {std::string("TRVX_ADDRESS=") + c.relayHost,
                                      std::string("LD_LIBRARY_PATH=") + TRVX_NSS_MODULE_DIR});
  if (c.delivered) {
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "Response status: 200 OK\nyes\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(relay.allRequests().size(), 1u);
    EXPECT_NE(relay.allRequests()[0].find("\r\nHost: " + std::string(c.relayHost) + ":8083\r\n"),
              std::string::npos)
        << relay.allRequests()[0];
  } else {
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("lookup " + std::string(c.relayHost) + ": no such host"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(relay.connectionCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupTest,
    testing::Values(
        LookupCase{"hosts_file", "hosts: files\n", "127.77.50.1 relay.hosts.test\n",
                   "relay.hosts.test", "127.77.50.1", true},
        LookupCase{"module_named_in_nsswitch", "hosts: trvxtest\n", "", "127-77-50-2.trvx-nss.test",
                   "127.77.50.2", true},
        LookupCase{"module_after_files", "hosts: files trvxtest\n", "127.77.50.9 elsewhere.test\n",
                   "127-77-50-3.trvx-nss.test", "127.77.50.3", true},
        LookupCase{"files_after_module", "hosts: trvxtest files\n",
                   "127.77.50.4 relay.hosts.test\n", "relay.hosts.test", "127.77.50.4", true},
        // The module's names mean nothing without the module ...
        LookupCase{"module_not_named", "hosts: files\n", "", "127-77-50-5.trvx-nss.test",
                   "127.77.50.5", false},
        // ... and /etc/hosts counts only when nsswitch.conf says so.
        LookupCase{"hosts_file_not_named", "hosts: trvxtest\n", "127.77.50.6 relay.hosts.test\n",
                   "relay.hosts.test", "127.77.50.6", false}),
    [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

}  // namespace
