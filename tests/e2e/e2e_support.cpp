/*
 * Runs programs as child processes and hands back what tests compare: the result, the peak memory,
 * the paths a program tried to open. The run helpers all end in runExited(spec), which turns a
 * failed start or a death by signal into a test failure. The measured and traced runs pass a
 * temporary file to an outer program, read it after the exit and remove it. The other helpers are
 * text work on requests and log output, plus a builder for server scripts.
 */
#include "e2e_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace trvx::e2e {

std::string wireBytes(const Wire& w) {
  std::string out = w.method + " " + w.target + " HTTP/1.1\r\n";
  out += "Host: " + w.host + "\r\n";
  out += "User-Agent: " + kUserAgent + "\r\n";
  // A present but empty body still gets Content-Length: 0 and a Content-Type; only nullopt leaves
  // both fields out.
  if (w.body) out += "Content-Length: " + std::to_string(w.body->size()) + "\r\n";
  if (!w.authorization.empty()) out += "Authorization: " + w.authorization + "\r\n";
  if (w.body) out += "Content-Type: application/json\r\n";
  if (!w.referer.empty()) out += "Referer: " + w.referer + "\r\n";
  out += "Accept-Encoding: gzip\r\n";
  if (!w.proxyAuthorization.empty()) {
    out += "Proxy-Authorization: " + w.proxyAuthorization + "\r\n";
  }
  out += "\r\n";
  if (w.body) out += *w.body;
  return out;
}

ProcessResult runExited(const ProcessSpec& spec) {
  auto r = runProcess(spec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return {};
  // A program killed by a signal fails the test too, yet its result is still returned; a failed
  // start gives a default one.
  EXPECT_TRUE(r->exited) << "killed by signal " << r->termSignal;
  return std::move(r.value());
}

ProcessResult runExited(std::vector<std::string> args, std::vector<std::string> env) {
  ProcessSpec spec;
  setTargetProgram(spec, kNotifyBinary, std::move(args));
  spec.env = std::move(env);
  return runExited(spec);
}

ProcessResult runAt(const std::string& address, std::vector<std::string> args,
                    std::vector<std::string> env) {
  env.push_back("TRVX_ADDRESS=" + address);
  return runExited(std::move(args), std::move(env));
}

Measured runMeasured(const std::vector<std::string>& args, std::vector<std::string> env) {
  char report[] = "/tmp/trvx-rss-XXXXXX";
  const int fd = mkstemp(report);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  ProcessSpec spec;
  // rss_probe REPORT-FILE PROGRAM ARGV0 ARGS...
  std::vector<std::string> probeArgs = {"rss_probe", report};
  const std::vector<std::string> run = targetCommand(kNotifyBinary, args);
  probeArgs.insert(probeArgs.end(), run.begin(), run.end());
  setTargetProgram(spec, TRVX_RSS_PROBE_BIN, std::move(probeArgs));
  spec.env = std::move(env);
  Measured m;
  m.result = runExited(spec);
  if (FILE* f = std::fopen(report, "r")) {
    // An empty report makes fscanf return EOF, which fails the test and leaves peakKb at -1.
    EXPECT_EQ(std::fscanf(f, "%ld", &m.peakKb), 1);
    std::fclose(f);
  }
  unlink(report);
  return m;
}

std::string traceUnavailable() {
  if (emulated()) return "";
  return access(kStrace, X_OK) == 0 ? "" : "strace is not installed";
}

TracedRun traced(const std::vector<std::string>& env) {
  char logPath[] = "/tmp/trvx-strace-XXXXXX";
  const int fd = mkstemp(logPath);
  EXPECT_GE(fd, 0);
  close(fd);
  ProcessSpec spec;
  if (emulated()) {
    // strace would see the emulator's opens; qemu's own trace has the
    // program's system calls, with their arguments as the program gave them.
    std::vector<std::string> command =
        targetCommand(kNotifyBinary, {"trvx-notify", "-user-id", "7"});
    // The trace options must stand before "-0", five places from the end; another program argument
    // would change that count.
    const auto program = command.end() - 5;  // "-0", argv[0], path, "-user-id", "7"
    command.insert(program, {"-strace", "-D", logPath});
    spec.path = command[0];
    spec.argv.assign(command.begin() + 1, command.end());
  } else {
    spec.path = kStrace;
    spec.argv = {"strace", "-f",    "-qq",         "-e",       "trace=open,openat",
                 "-o",     logPath, kNotifyBinary, "-user-id", "7"};
  }
  spec.env = env;
  TracedRun run;
  run.result = runExited(spec);
  // strace writes "openat(AT_FDCWD, "PATH", ...", qemu "openat(AT_FDCWD,"PATH",...".
  static const std::regex kOpen(R"re(open(?:at)?\((?:[^,"]*, ?)?"([^"]*)")re");
  std::ifstream log(logPath);
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    // The optional first part of the pattern skips the directory argument: both open("/a", ...)
    // and openat(AT_FDCWD, "/a", ...) give /a. Lines of other system calls do not match and are
    // passed over.
    if (std::regex_search(line, m, kOpen)) run.opened.push_back(m[1]);
  }
  unlink(logPath);
  return run;
}

std::string joined(const std::vector<std::string>& paths) {
  std::string all;
  for (const std::string& p : paths) all += p + "\n";
  return all;
}

const std::regex& readFailureLogLine() {
  static const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  return kLogLine;
}

std::string logLineCause(const std::string& err) {
  std::smatch m;
  // The whole of err must be one line: the dot takes no newline, so a second line of output breaks
  // the match.
  if (!std::regex_match(err, m, readFailureLogLine())) return "not a log line: " + err;
  return m[1];
}

std::string normalized(std::string request) {
  const std::string stamp = "\r\n\r\n{\"timestamp\":";
  const size_t at = request.find(stamp);
  if (at == std::string::npos) return request;
  // The stamp is 17 bytes long, so the first digit stands at at + 17. Ten digits become ten Ts,
  // which keeps the length in step with Content-Length. A nine-digit reading ends up as nine Ts
  // and so still differs from a ten-digit one.
  const size_t digits = at + stamp.size();
  for (size_t i = digits; i < digits + 10 && i < request.size(); ++i) {
    if (request[i] < '0' || request[i] > '9') return request;
    request[i] = 'T';
  }
  return request;
}

std::vector<std::string> normalized(std::vector<std::string> requests) {
  for (std::string& r : requests) r = normalized(std::move(r));
  return requests;
}

testnet::Script answers(const std::vector<std::string>& replies) {
  using testnet::Step;
  // Two replies give read, send, read, send, hold: 2n + 1 steps.
  testnet::Script script;
  for (const std::string& reply : replies) {
    script.push_back(Step::readRequest());
    script.push_back(Step::send(reply));
  }
  script.push_back(Step::holdOpen());
  return script;
}

}  // namespace trvx::e2e
