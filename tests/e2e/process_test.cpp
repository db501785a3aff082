// The process runner itself: the end-to-end suites rely on it to report the
// child's bytes and ending faithfully.
#include "process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

using trvx::e2e::ProcessResult;
using trvx::e2e::ProcessSpec;
using trvx::e2e::runProcess;

constexpr const char* kShell = "/bin/sh";

// If the child can't be started, the expectation records the failure and the caller gets a default
// ProcessResult, with exited false and exitStatus -1, because an error holds no value to move out.
ProcessResult runShell(const std::string& script, std::vector<std::string> env = {}) {
  ProcessSpec spec;
  spec.path = kShell;
  spec.argv = {"sh", "-c", script};
  spec.env = std::move(env);
  trvx::Result<ProcessResult> r = runProcess(spec);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(r).value() : ProcessResult{};
}

TEST(ProcessRunner, SeparatesStreamsAndReportsStatus) {
  const ProcessResult r = runShell("printf 'o1\\n'; printf 'e1' >&2; printf 'o2'; exit 3");
  EXPECT_EQ(r.out, "o1\no2");
  EXPECT_EQ(r.err, "e1");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_FALSE(r.timedOut);
  EXPECT_GT(r.wallTime.count(), 0);
}

TEST(ProcessRunner, KeepsArbitraryBytesAndLargeOutputOnBothStreams) {
  // Large enough to fill both pipe buffers, so a runner that reads one
  // stream at a time would deadlock.
  const ProcessResult r = runShell(
      "i=0; while [ $i -lt 3000 ]; do printf '\\377\\001%0100d\\n' $i; "
      "printf '%0100d\\n' $i >&2; i=$((i+1)); done");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitStatus, 0);
  // Each stdout line is two raw bytes, 100 padded digits and a newline, so 103 bytes; stderr lacks
  // the raw bytes, so 101.
  EXPECT_EQ(r.out.size(), 3000u * 103u);
  EXPECT_EQ(r.err.size(), 3000u * 101u);
  // The literal is split because a hex escape takes every hex digit after it: joined, the 0 would
  // become part of \x01.
  EXPECT_EQ(r.out.substr(0, 3),
            "\xff\x01"
            "0");
}

TEST(ProcessRunner, EnvironmentIsExactlyTheGivenOne) {
  ProcessSpec spec;
  // env runs directly, since a shell may add variables of its own, such as PWD, to what it passes
  // on.
  spec.path = "/usr/bin/env";
  spec.argv = {"env"};
  trvx::Result<ProcessResult> r = runProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "");

  spec.env = {"A=x y\xff", "B="};
  r = runProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "A=x y\xff\nB=\n");
}

TEST(ProcessRunner, InheritedEnvironmentCanBeExtended) {
  ::setenv("TRVX_PROCESS_TEST_PARENT", "from-parent", 1);
  std::vector<std::string> env = trvx::e2e::inheritedEnvironment();
  // The name is already in the copied environment, so this takes withEnv's replacing path; the
  // next call appends.
  env = trvx::e2e::withEnv(std::move(env), "TRVX_PROCESS_TEST_PARENT", "replaced");
  env = trvx::e2e::withEnv(std::move(env), "TRVX_PROCESS_TEST_NEW", "added");
  const ProcessResult r =
      runShell("printf '%s,%s' \"$TRVX_PROCESS_TEST_PARENT\" \"$TRVX_PROCESS_TEST_NEW\"", env);
  EXPECT_EQ(r.out, "replaced,added");
  ::unsetenv("TRVX_PROCESS_TEST_PARENT");
}

TEST(ProcessRunner, ArgvZeroIsChosenFreely) {
  ProcessSpec spec;
  spec.path = kShell;
  // With -c, sh takes the word after the script as $0, so the printed text is spec.argv[3].
  spec.argv = {"sh", "-c", "printf '%s' \"$0\"", "chosen name\x01"};
  const trvx::Result<ProcessResult> r = runProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "chosen name\x01");
}

TEST(ProcessRunner, ReportsTheKillingSignal) {
  const ProcessResult r = runShell("kill -TERM $$");
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.termSignal, SIGTERM);
  EXPECT_FALSE(r.timedOut);
}

TEST(ProcessRunner, KillsTheGroupAfterTheTimeout) {
  ProcessSpec spec;
  spec.path = kShell;
  // The background sleep keeps the pipes open after the shell is gone; only a
  // kill of the whole group ends it.
  spec.argv = {"sh", "-c", "printf started; sleep 60 & sleep 60"};
  spec.timeout = std::chrono::milliseconds(300);
  const trvx::Result<ProcessResult> r = runProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->termSignal, SIGKILL);
  // Output read before the deadline stays in the result; the drain after the kill only appends to
  // it.
  EXPECT_EQ(r->out, "started");
}

// The odd callers a ProcessSpec can play, each seen from inside the child.
// Under emulation this test process cannot limit a child's address space,
// and a spec that asks for it is refused.
TEST(ProcessRunner, StartsTheChildAsAnOddCallerWould) {
  ProcessSpec spec;
  spec.path = kShell;
  // The report goes to stderr because stdout has no reader here. $$ stays the shell's own pid, so
  // grep reads the shell's signal state and not its own.
  spec.argv = {"sh", "-c",
               "for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] && printf $fd >&2; done; "
               "printf ' %s ' \"$(ulimit -v)\" >&2; grep SigIgn /proc/$$/status >&2"};
  spec.closedDescriptors = {0};
  spec.stdoutReaderGone = true;
  spec.ignoreSigpipe = true;
  // 512 << 20 is 536870912 bytes; ulimit -v counts in KiB, hence 524288 below.
  spec.addressSpaceLimit = 512u << 20;
  trvx::Result<ProcessResult> r = runProcess(spec);
  if (trvx::e2e::emulated()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "an address-space limit cannot be set under emulation");
    // The limit stays off for the later run that reuses this spec, which would otherwise be
    // refused too.
    spec.addressSpaceLimit.reset();
    r = runProcess(spec);
  }
  ASSERT_TRUE(r.ok()) << r.error().message;
  // 0 closed; SIGPIPE (13) is bit 12 of the ignored set; 524288 KiB.
  const std::string limit = trvx::e2e::emulated() ? "unlimited" : "524288";
  EXPECT_TRUE(r->err.starts_with("12 " + limit + " SigIgn:")) << r->err;
  // The mask is hexadecimal text after the first colon; stoull skips the tab before it and stops
  // at the newline.
  EXPECT_EQ(std::stoull(r->err.substr(r->err.find(':') + 1), nullptr, 16) & (1u << 12), 1u << 12)
      << r->err;

  // The other settings carry over from the first run. With SIGPIPE ignored the write fails with an
  // error and the shell lives to print the status; by default the signal would end it first.
  spec.argv = {"sh", "-c", "printf lost; echo \" $?\" >&2"};
  r = runProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "");
  EXPECT_NE(r->err, " 0\n") << "printf into a pipe nobody reads did not fail";

  // A fresh spec drops the closed descriptor, the ignored signal and the limit.
  spec = ProcessSpec{};
  spec.path = kShell;
  spec.argv = {"sh", "-c", "printf to-the-file; [ -e /proc/$$/fd/1 ] || printf no-stdout >&2"};
  char path[] = "/tmp/trvx-process-test-XXXXXX";
  // The file must exist beforehand: runProcess opens stdoutFile without O_CREAT.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  spec.stdoutFile = path;
  r = runProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message;
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  ::unlink(path);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "to-the-file");
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");

  // The file is unlinked by now, so keeping its path would make the next start fail.
  spec.stdoutFile.clear();
  spec.closedDescriptors = {1, 2};
  // With both output streams closed, the exit status is the only channel left. Either descriptor
  // being open ends the list with 0, so 7 means both are closed.
  spec.argv = {"sh", "-c", "[ -e /proc/$$/fd/1 ] || [ -e /proc/$$/fd/2 ] || exit 7"};
  r = runProcess(spec);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->exitStatus, 7);
}

TEST(ProcessRunner, RefusesWhatExecveCannotCarry) {
  ProcessSpec spec;
  spec.path = kShell;
  // The explicit length keeps the bytes after the NUL; built from the pointer alone, the string
  // would be just "a".
  spec.argv = {"sh", std::string("a\0b", 3)};
  const trvx::Result<ProcessResult> r = runProcess(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "argument holds a NUL byte");
}

TEST(ProcessRunner, ReportsAFailedExec) {
  ProcessSpec spec;
  spec.path = "/nonexistent/trvx-no-such-binary";
  spec.argv = {"x"};
  const trvx::Result<ProcessResult> r = runProcess(spec);
  // The child sends execve's errno back through the report pipe, so this is an Error and not a
  // result with exit status 127.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "execve /nonexistent/trvx-no-such-binary: No such file or directory");
}

}  // namespace
