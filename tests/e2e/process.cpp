#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

extern char** environ;

namespace trvx::e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
// After the kill, how long the pipes may take to report end of file.
constexpr std::chrono::milliseconds kDrainAfterKill{2'000};
// How often to look for the child's end once it has closed both pipes.
constexpr std::chrono::milliseconds kReapInterval{5};
constexpr int kExecFailedStatus = 127;

// Owns one descriptor; closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Error systemError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe2", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// NUL-terminated pointer array over strings that outlive it.
std::vector<char*> pointerArray(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// What the child does before execve, prepared in the parent.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int fds[3];  // become descriptors 0, 1 and 2
  bool closed[3];
  bool ignoreSigpipe;
  const rlimit* addressSpace;  // nullptr: unchanged
  int reportFd;
};

[[noreturn]] void reportAndExit(int reportFd) {
  const int err = errno;
  [[maybe_unused]] ssize_t n = ::write(reportFd, &err, sizeof err);
  ::_exit(kExecFailedStatus);
}

// Runs in the child between fork and execve: async-signal-safe calls only.
[[noreturn]] void execChild(const ChildSetup& c) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, c.ignoreSigpipe ? SIG_IGN : SIG_DFL);
  // dup2 leaves the new descriptors without close-on-exec; everything else
  // the test process holds is close-on-exec or not ours to pass on.
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(c.fds[fd], fd) < 0) reportAndExit(c.reportFd);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (c.closed[fd]) ::close(fd);
  }
  if (c.addressSpace != nullptr && ::setrlimit(RLIMIT_AS, c.addressSpace) != 0) {
    reportAndExit(c.reportFd);
  }
  ::execve(c.path, c.argv, c.envp);
  reportAndExit(c.reportFd);
}

// Reads what is available on fd into sink; clears fd at end of file or error.
void drainOnce(Fd& fd, std::string& sink) {
  char buf[kReadChunk];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Polls both pipes until each reports end of file or the deadline passes.
// Returns false when the deadline passed first.
bool pumpUntil(Fd& outFd, Fd& errFd, ProcessResult& result, Clock::time_point deadline) {
  while (outFd.valid() || errFd.valid()) {
    pollfd fds[2] = {{outFd.get(), POLLIN, 0}, {errFd.get(), POLLIN, 0}};
    const int timeout = millisLeft(deadline);
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0) return false;
    if (fds[0].revents != 0) drainOnce(outFd, result.out);
    if (fds[1].revents != 0) drainOnce(errFd, result.err);
  }
  return true;
}

void recordStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
}

// Waits for pid to end. With a deadline it gives up when that passes and
// returns false; the child is then still unreaped.
bool reap(pid_t pid, ProcessResult& result, const Clock::time_point* deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, deadline != nullptr ? WNOHANG : 0);
    if (r == pid) {
      recordStatus(status, result);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // not our child any more: nothing left to wait for
    if (Clock::now() >= *deadline) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kReapInterval).count();
    const timespec pause{0, static_cast<long>(ns)};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> withEnv(std::vector<std::string> env, const std::string& name,
                                 const std::string& value) {
  const std::string prefix = name + "=";
  for (std::string& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) == 0) {
      entry = prefix + value;
      return env;
    }
  }
  env.push_back(prefix + value);
  return env;
}

const std::vector<std::string>& targetEmulator() {
  static const std::vector<std::string> words = {TRVX_TARGET_EMULATOR};
  return words;
}

bool emulated() { return !targetEmulator().empty(); }

std::vector<std::string> targetCommand(const std::string& path,
                                       const std::vector<std::string>& argv) {
  std::vector<std::string> command = {path};
  if (emulated()) {
    // The emulator, then its options; qemu's -0 gives the program its argv[0].
    const std::vector<std::string>& emulator = targetEmulator();
    command = {emulator[0]};
    command.insert(command.end(), emulator.begin(), emulator.end());
    command.insert(command.end(), {"-0", argv.empty() ? path : argv[0], path});
    if (!argv.empty()) command.insert(command.end(), argv.begin() + 1, argv.end());
  } else {
    command.insert(command.end(), argv.begin(), argv.end());
  }
  return command;
}

void setTargetProgram(ProcessSpec& spec, const std::string& path, std::vector<std::string> argv) {
  std::vector<std::string> command = targetCommand(path, argv);
  spec.path = command[0];
  spec.argv.assign(command.begin() + 1, command.end());
}

Result<ProcessResult> runProcess(const ProcessSpec& spec) {
  if (holdsNul(spec.path)) return Error{"path holds a NUL byte"};
  for (const std::string& a : spec.argv) {
    if (holdsNul(a)) return Error{"argument holds a NUL byte"};
  }
  for (const std::string& e : spec.env) {
    if (holdsNul(e)) return Error{"environment entry holds a NUL byte"};
  }

  for (int fd : spec.closedDescriptors) {
    if (fd < 0 || fd > 2) return Error{"only descriptors 0, 1 and 2 can be closed"};
  }
  // qemu takes an emulated program's limit of its address space as a no-op
  // (it would bind the emulator itself): the child would run without it.
  if (spec.addressSpaceLimit && emulated()) {
    return Error{"an address-space limit cannot be set under emulation"};
  }
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.valid()) return systemError("open /dev/null", errno);
  Result<Pipe> out = makePipe();
  if (!out.ok()) return out.takeError();
  Fd stdoutTarget;  // what the child gets as standard output
  if (!spec.stdoutFile.empty()) {
    stdoutTarget = Fd(::open(spec.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC));
    if (!stdoutTarget.valid()) return systemError("open " + spec.stdoutFile, errno);
    out->read.reset();
    out->write.reset();
  } else {
    stdoutTarget = std::move(out->write);
    if (spec.stdoutReaderGone) out->read.reset();
  }
  Result<Pipe> err = makePipe();
  if (!err.ok()) return err.takeError();
  Result<Pipe> report = makePipe();  // carries execve's errno; closes on success
  if (!report.ok()) return report.takeError();

  std::vector<char*> argv = pointerArray(spec.argv);
  std::vector<char*> envp = pointerArray(spec.env);
  rlimit addressSpace{};
  if (spec.addressSpaceLimit) {
    addressSpace.rlim_cur = addressSpace.rlim_max = static_cast<rlim_t>(*spec.addressSpaceLimit);
  }
  ChildSetup setup{spec.path.c_str(),
                   argv.data(),
                   envp.data(),
                   {devNull.get(), stdoutTarget.get(), err->write.get()},
                   {false, false, false},
                   spec.ignoreSigpipe,
                   spec.addressSpaceLimit ? &addressSpace : nullptr,
                   report->write.get()};
  for (int fd : spec.closedDescriptors) setup.closed[fd] = true;

  ProcessResult result;
  const Clock::time_point start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return systemError("fork", errno);
  if (pid == 0) execChild(setup);
  // Also set here so that a kill of the group cannot miss a child that has
  // not run yet; one of the two calls may fail harmlessly.
  ::setpgid(pid, pid);
  devNull.reset();
  stdoutTarget.reset();
  err->write.reset();
  report->write.reset();

  int execErrno = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    reap(pid, result, nullptr);
    return systemError("execve " + spec.path, execErrno);
  }

  const Clock::time_point deadline = start + spec.timeout;
  bool finished = pumpUntil(out->read, err->read, result, deadline);
  if (finished) finished = reap(pid, result, &deadline);
  if (!finished) {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the group was never formed
    pumpUntil(out->read, err->read, result, Clock::now() + kDrainAfterKill);
    reap(pid, result, nullptr);
  }
  result.wallTime = Clock::now() - start;
  return result;
}

Result<ProcessResult> runNotify(std::vector<std::string> argv, std::vector<std::string> env) {
  ProcessSpec spec;
  setTargetProgram(spec, kNotifyBinary, std::move(argv));
  spec.env = std::move(env);
  return runProcess(spec);
}

}  // namespace trvx::e2e
