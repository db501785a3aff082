// Runs a program as a child process for end-to-end tests and collects what it
// did: standard output and standard error as bytes, how it ended and how long
// it took. The child starts from an explicit environment (empty unless the
// caller fills it), reads standard input from /dev/null and runs in a process
// group of its own, which is killed as a whole when the time limit passes.
// A ProcessSpec can start it as an odd caller would: with standard descriptors
// closed, output to a file, SIGPIPE ignored, a limit on its address space.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace trvx::e2e {

// Path of the built trvx-notify binary.
inline constexpr const char* kNotifyBinary = TRVX_NOTIFY_BIN;

inline constexpr std::chrono::milliseconds kDefaultProcessTimeout{30'000};

// In a cross build, the emulator's command line (qemu user mode, with its
// options), through which every program of the build is started: this
// machine cannot run them itself. Empty in a native build. A function, so
// that other files' constants can be made with it whatever the order of
// their initialisation.
const std::vector<std::string>& targetEmulator();

// True when the programs of the build run under the emulator.
bool emulated();

// How to start a program of the build at path with argv (argv[0] included):
// the file to execute, then the whole argv to give it. In a native build that
// is path and argv; in a cross build the emulator, with an argv that has it
// run path with the same argv[0].
std::vector<std::string> targetCommand(const std::string& path,
                                       const std::vector<std::string>& argv);

struct ProcessSpec {
  std::string path;               // executable, used as is (no PATH search)
  std::vector<std::string> argv;  // argv[0] included and chosen freely; may be empty
  std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
  std::chrono::milliseconds timeout = kDefaultProcessTimeout;  // then SIGKILL to the group

  // Of descriptors 0, 1 and 2: closed when the program starts.
  std::vector<int> closedDescriptors = {};
  // Standard output goes to this file (opened for writing) instead of a pipe.
  std::string stdoutFile = {};
  // Standard output is a pipe whose read end was closed before the start.
  bool stdoutReaderGone = false;
  // The program starts with SIGPIPE ignored, as some parents leave it.
  bool ignoreSigpipe = false;
  // RLIMIT_AS of the program, in bytes. Refused under emulation, where the
  // test process cannot set it (emulated()).
  std::optional<std::uint64_t> addressSpaceLimit = {};
};

struct ProcessResult {
  std::string out;                       // everything written to standard output (to the pipe)
  std::string err;                       // everything written to standard error
  bool exited = false;                   // ended through exit/_exit; exitStatus is valid
  int exitStatus = -1;                   // 0..255 when exited
  int termSignal = 0;                    // the signal that ended the child when !exited
  bool timedOut = false;                 // the time limit passed and the child was killed
  std::chrono::nanoseconds wallTime{0};  // from fork to reaping the child
};

// The parent process's own environment as "NAME=value" entries, for a ProcessSpec that
// should inherit it (add or override entries with withEnv).
std::vector<std::string> inheritedEnvironment();

// Returns env with NAME set to value: an existing NAME entry is replaced,
// otherwise one is appended.
std::vector<std::string> withEnv(std::vector<std::string> env, const std::string& name,
                                 const std::string& value);

// Sets spec's path and argv to run a program of the build (targetCommand).
void setTargetProgram(ProcessSpec& spec, const std::string& path, std::vector<std::string> argv);

// Runs the ProcessSpec to completion (or until its timeout). Arguments and environment
// entries may hold any bytes but NUL, which execve cannot carry: such a ProcessSpec is
// refused. An Error means the child could not be started (fork, pipes, execve
// failing); once the program runs, every ending is a ProcessResult.
Result<ProcessResult> runProcess(const ProcessSpec& spec);

// Convenience: runs the trvx-notify binary with the given argv and environment.
Result<ProcessResult> runNotify(std::vector<std::string> argv, std::vector<std::string> env = {});

}  // namespace trvx::e2e
