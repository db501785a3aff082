// Helpers the end-to-end tests share: running the built binary against a
// relay address (under strace, to see what it opens), the requests it must
// send, the read-failure log line and recorded requests with the clock
// reading masked.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_server.hpp"
#include "process.hpp"

namespace trvx::e2e {

// The arguments of a run given nothing but a user id, and the body they give
// with the clock reading masked as normalized() masks it.
inline const std::vector<std::string> kUserOneArgs = {"trvx-notify", "-user-id", "1"};
inline const std::string kUserOneBody =
    R"({"timestamp":TTTTTTTTTT,"userId":1,"type":"","hostUuid":"","serviceUuid":"","icon":"",)"
    R"("state":0,"notificationtype":"","output":"","ackauthor":"","ackcomment":""})";

// The User-Agent value of every request the binary sends.
inline const std::string kUserAgent = "trvx-notify/" TRVX_VERSION;

// One request exactly as the sender puts it on the wire: the request line,
// then Host, User-Agent, Content-Length, Authorization, Content-Type,
// Referer, Accept-Encoding and Proxy-Authorization where they apply, then the
// body. A request with a body carries it as JSON.
struct Wire {
  std::string method = "POST";
  std::string target;                    // origin form, or the whole URL through a proxy
  std::string host;                      // the Host value
  std::string authorization = {};        // empty: no field
  std::string referer = {};              // empty: no field
  std::string proxyAuthorization = {};   // empty: no field
  std::optional<std::string> body = {};  // with Content-Length and Content-Type
};
std::string wireBytes(const Wire& w);

// Runs spec. Fails the current test when the program could not be started or
// did not exit on its own; then the result is empty.
ProcessResult runExited(const ProcessSpec& spec);

// runExited for the built binary with args and exactly env.
ProcessResult runExited(std::vector<std::string> args, std::vector<std::string> env);

// runExited with TRVX_ADDRESS=address appended to env.
ProcessResult runAt(const std::string& address, std::vector<std::string> args,
                    std::vector<std::string> env = {});

// A run of the built binary under tests/helpers/rss_probe, and its peak
// resident memory in KiB (-1 when the probe reported none).
struct Measured {
  ProcessResult result;
  long peakKb = -1;
};

// Runs the built binary with args and exactly env under rss_probe (both under
// the emulator in a cross build). Fails the current test when the program
// could not be started or did not exit on its own.
Measured runMeasured(const std::vector<std::string>& args, std::vector<std::string> env);

// A run of the built binary under strace, and every path it passed to open
// or openat (opened or not), in order.
struct TracedRun {
  ProcessResult result;
  std::vector<std::string> opened;
};

// Where strace is expected; a test that needs it is skipped without it.
inline constexpr const char* kStrace = "/usr/bin/strace";

// Why traced() cannot run here ("strace is not installed"), or empty when it
// can. Under emulation it needs no strace: the emulator traces the program.
std::string traceUnavailable();

// Runs the built binary with "-user-id 7" and exactly env under strace (under
// emulation, with the emulator's trace of its system calls).
TracedRun traced(const std::vector<std::string>& env);

// One path a line, for a failure message.
std::string joined(const std::vector<std::string>& paths);

// The read-failure line: local date and time, the cause (group 1), newline.
const std::regex& readFailureLogLine();

// The cause in a read-failure line, or "not a log line: " and err.
std::string logLineCause(const std::string& err);

// A request with the ten digits of the clock reading at the start of its JSON
// body replaced by "T", so that it can be compared byte for byte; a request
// without them is returned as it is.
std::string normalized(std::string request);
std::vector<std::string> normalized(std::vector<std::string> requests);

// One kept-alive connection that answers each request with the next reply.
testnet::Script answers(const std::vector<std::string>& replies);

}  // namespace trvx::e2e
