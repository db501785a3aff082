// The report against the caller's process: a standard output that refuses it
// (a pipe nobody reads with SIGPIPE ignored, /dev/full, a closed descriptor),
// standard descriptors closed at the start, and a reply body larger than the
// address space the caller allows. The relay records everything the run sends
// after its request, so a report or a diagnostic that went down the
// connection shows, and it looks at the run's descriptors while the run waits
// for the reply.
//
// Addresses: 127.77.60.x.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using trvx::e2e::ProcessResult;
using trvx::e2e::ProcessSpec;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::Script;
using trvx::testnet::Step;

constexpr auto kGenerous = 10s;
constexpr size_t kMiB = 1024 * 1024;

// The process this test started (the run under test): the one whose parent
// is this process. 0 when there is none.
pid_t childOfThisProcess() {
  const std::string ppid = "PPid:\t" + std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line == ppid) return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// What descriptors 0, 1 and 2 of the run lead to ("socket:[...]", "/dev/null",
// "pipe:[...]"), or "closed".
using Descriptors = std::array<std::string, 3>;

Descriptors descriptorsOf(pid_t pid) {
  Descriptors d;
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
    d[static_cast<size_t>(fd)] = ec ? "closed" : target.string();
  }
  return d;
}

struct CallerCase {
  const char* name;
  const char* address;
  std::vector<int> closed;  // descriptors closed at the start
  std::string stdoutFile;   // standard output goes here instead of the pipe
  bool stdoutReaderGone;    // standard output is a pipe nobody reads...
  bool ignoreSigpipe;       // ...and SIGPIPE is ignored
  std::string reply;        // the relay's answer to the request
  std::string out;          // what reaches the standard output pipe
  std::string err;          // exactly; a regular expression when errIsPattern
  bool errIsPattern;
  int status;
};

void PrintTo(const CallerCase& c, std::ostream* os) { *os << c.name; }

class OddCallerTest : public testing::TestWithParam<CallerCase> {};

TEST_P(OddCallerTest, ReportGoesToStandardOutputOrFailsTheRun) {
  const CallerCase& c = GetParam();
  Descriptors seen;
  LoopbackServer relay(c.address, {{Step::readRequest(),
                                    Step::call([&] { seen = descriptorsOf(childOfThisProcess()); }),
                                    Step::send(c.reply),
                                    // Whatever the run sends after its request.
                                    Step::readRequest()}});
  ProcessSpec spec;
  trvx::e2e::setTargetProgram(spec, trvx::e2e::kNotifyBinary, trvx::e2e::kUserOneArgs);
  spec.env = {"TRVX_ADDRESS=" + std::string(c.address)};
  spec.closedDescriptors = c.closed;
  spec.stdoutFile = c.stdoutFile;
  spec.stdoutReaderGone = c.stdoutReaderGone;
  spec.ignoreSigpipe = c.ignoreSigpipe;
  const ProcessResult r = trvx::e2e::runExited(spec);

  EXPECT_EQ(r.out, c.out);
  if (c.errIsPattern) {
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(r.exitStatus, c.status);

  // The connection ended with the run: the relay has seen all it will see.
  ASSERT_TRUE(relay.waitForFinished(1, kGenerous));
  const std::vector<std::string> requests = relay.allRequests();
  ASSERT_EQ(requests.size(), 1u) << "sent after the request: " << requests.back();
  EXPECT_TRUE(trvx::e2e::normalized(requests[0]).ends_with(trvx::e2e::kUserOneBody));

  for (int fd = 0; fd < 3; ++fd) {
    const std::string& target = seen[static_cast<size_t>(fd)];
    EXPECT_FALSE(target.starts_with("socket:")) << "the connection took descriptor " << fd;
  }
  for (int fd : c.closed) EXPECT_EQ(seen[static_cast<size_t>(fd)], "/dev/null") << fd;
}

const std::string kAccepted = httpReply("200 OK", "accepted");
const std::string kReport = "Response status: 200 OK\naccepted\n";
// A body that fails to decode while the connection stays open: the dated
// read-failure line is written while the relay still listens.
const std::string kDamagedGzip = httpReply("200 OK", "not gzip", {"Content-Encoding: gzip"});

INSTANTIATE_TEST_SUITE_P(
    Table, OddCallerTest,
    testing::Values(
        CallerCase{"broken_pipe_with_sigpipe_ignored",
                   "127.77.60.1",
                   {},
                   "",
                   true,
                   true,
                   kAccepted,
                   "",
                   "write /dev/stdout: broken pipe\n",
                   false,
                   1},
        CallerCase{"stdout_is_dev_full",
                   "127.77.60.2",
                   {},
                   "/dev/full",
                   false,
                   false,
                   kAccepted,
                   "",
                   "write /dev/stdout: no space left on device\n",
                   false,
                   1},
        CallerCase{
            "stdin_closed", "127.77.60.3", {0}, "", false, false, kAccepted, kReport, "", false, 0},
        CallerCase{"stdout_closed",
                   "127.77.60.4",
                   {1},
                   "",
                   false,
                   false,
                   kAccepted,
                   "",
                   "write /dev/stdout: bad file descriptor\n",
                   false,
                   1},
        // The read-failure line has nowhere to go, but the status says it all.
        CallerCase{"stderr_closed",
                   "127.77.60.5",
                   {2},
                   "",
                   false,
                   false,
                   kDamagedGzip,
                   "Response status: 200 OK\n",
                   "",
                   false,
                   1},
        CallerCase{"all_three_closed",
                   "127.77.60.6",
                   {0, 1, 2},
                   "",
                   false,
                   false,
                   kAccepted,
                   "",
                   "",
                   false,
                   1},
        // A refusal with nowhere to print it: still status 1, and the relay
        // hears nothing of it.
        CallerCase{"stdout_closed_and_relay_refuses",
                   "127.77.60.7",
                   {1},
                   "",
                   false,
                   false,
                   httpReply("503 Service Unavailable", "busy"),
                   "",
                   "write /dev/stdout: bad file descriptor\n",
                   false,
                   1},
        // With stdout fine and stderr a pipe, the same damaged body shows the
        // read-failure line that stderr_closed loses.
        CallerCase{"damaged_body_for_comparison",
                   "127.77.60.8",
                   {},
                   "",
                   false,
                   false,
                   kDamagedGzip,
                   "Response status: 200 OK\n",
                   R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d gzip: .*\n)",
                   true,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that does not fit in the address space the caller allows ends on
// the read-failure path, not in an abort. The sanitizers reserve far more
// address space than any such limit, so their builds skip it; so does a
// cross build, whose emulator would be held to the limit with the program.
TEST(ReportMemory, BodyBeyondTheAddressSpaceLimitIsAReadFailure) {
  if (trvx::e2e::emulated()) {
    GTEST_SKIP() << "under emulation the limit holds the emulator too, whose code buffer "
                    "alone takes 128 MiB of address space";
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
#endif
  constexpr size_t kBody = 100 * kMiB;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  reply.resize(reply.size() + kBody, 'b');
  // Built in place: a braced list of scripts would copy the 100 MiB.
  Script script;
  script.push_back(Step::readRequest());
  script.push_back(Step::send(std::move(reply)));
  std::vector<Script> scripts;
  scripts.push_back(std::move(script));
  LoopbackServer relay("127.77.60.20", std::move(scripts));

  ProcessSpec spec;
  trvx::e2e::setTargetProgram(spec, trvx::e2e::kNotifyBinary, trvx::e2e::kUserOneArgs);
  spec.env = {"TRVX_ADDRESS=127.77.60.20"};
  spec.addressSpaceLimit = 64 * kMiB;
  const ProcessResult r = trvx::e2e::runExited(spec);
  EXPECT_EQ(r.out, "Response status: 200 OK\n");
  EXPECT_TRUE(std::regex_match(trvx::e2e::logLineCause(r.err),
                               std::regex(R"(out of memory after \d+ bytes of the reply body)")))
      << r.err;
  EXPECT_EQ(r.exitStatus, 1);
}

}  // namespace
