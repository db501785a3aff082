// trvx-notify: sends one monitoring notification to the Tarvoxa relay.
// The run is one straight procedure with early exits. All output goes out
// through write(2) as it is produced, so ending with _exit loses nothing.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/options.hpp"
#include "cli/relay_address.hpp"
#include "http/client.hpp"
#include "http/proxy.hpp"
#include "http/url.hpp"
#include "models/post_message.hpp"
#include "net/deadline.hpp"
#include "net/sys_error.hpp"
#include "util/fdio.hpp"
#include "util/log_line.hpp"

namespace {

// Writes part of the report to standard output. A report that cannot be
// written fails the run, whatever the relay answered.
void writeReport(std::string_view data) {
  if (trvx::writeOut(data)) return;
  const int err = errno;
  trvx::writeErr("write /dev/stdout: " + trvx::net::errnoText(err) + "\n");
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a standard descriptor left closed by the caller would be
  // taken by the connection to the relay, which would then get the report.
  if (const int err = trvx::fillStandardDescriptors(); err != 0) {
    trvx::writeErr("open /dev/null: " + trvx::net::errnoText(err) + "\n");
    _exit(1);
  }

  // The relay URL is settled before any option is read.
  const std::string url = trvx::cli::relayUrl(std::getenv("TRVX_ADDRESS"));

  // argc may be 0 when the process was started without even a program name.
  const std::vector<std::string_view> args(argv, argv + (argc > 0 ? argc : 0));
  trvx::cli::CommandLine commandLine = trvx::cli::parseCommandLine(args);
  if (const auto* end = std::get_if<trvx::cli::Outcome>(&commandLine)) {
    trvx::writeErr(end->text);
    _exit(end->status);
  }
  trvx::cli::Options& opts = std::get<trvx::cli::Options>(commandLine);

  if (opts.userId <= 0) {
    trvx::writeErr(trvx::cli::kUserIdRequired);
    _exit(trvx::cli::kExitUserId);
  }

  // One wall-clock reading, in whole seconds (tv_nsec is never negative, so
  // tv_sec is already the floor of the reading).
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);

  // The texts move from the options into the message: nothing reads them again.
  trvx::models::PostMessage postMsg;
  postMsg.Timestamp = static_cast<int64_t>(now.tv_sec);
  postMsg.UserId = opts.userId;
  postMsg.Type = opts.finalType();
  postMsg.HostUuid = std::move(opts.hostUuid);
  postMsg.ServiceUuid = std::move(opts.serviceUuid);
  postMsg.State = opts.state;
  postMsg.NotificationType = std::move(opts.notificationType);
  postMsg.Output = std::move(opts.output);
  postMsg.AckAuthor = std::move(opts.ackAuthor);
  postMsg.AckComment = std::move(opts.ackComment);

  auto jsonData = trvx::models::marshal(postMsg);
  if (!jsonData.ok()) {
    trvx::writeErr("Failed to marshal JSON: " + jsonData.error().message + "\n");
    _exit(1);
  }

  // Delivery. The relay URL is read before the deadline starts; a URL that
  // cannot be read fails here with nothing sent.
  auto relay = trvx::http::parseUrl(url);
  if (!relay.ok()) {
    trvx::writeErr("HTTP request failed: " + relay.error().message + "\n");
    _exit(1);
  }
  const trvx::http::ProxySettings proxies = trvx::http::readProxySettingsFromEnvironment();
  const auto deadline = trvx::net::Deadline::after(trvx::http::kDeadline);
  auto resp =
      trvx::http::post(relay.value(), jsonData.value(), "application/json", proxies, deadline);
  if (!resp.ok()) {
    trvx::writeErr("HTTP request failed: " + resp.error().message + "\n");
    _exit(1);
  }
  writeReport("Response status: " + resp->response().statusText + "\n");

  auto responseData = resp->readBody();
  if (!responseData.ok()) {
    timespec failedAt{};
    clock_gettime(CLOCK_REALTIME, &failedAt);
    trvx::writeErr(trvx::logLine(responseData.error().message, failedAt.tv_sec));
    _exit(1);
  }
  responseData.value() += '\n';  // readBody left room for it
  writeReport(responseData.value());
  _exit(resp->response().statusCode == 200 ? 0 : 1);
}
