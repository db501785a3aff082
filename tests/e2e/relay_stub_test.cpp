// The trvx-relay-stub tool, run as a process: what it prints, what it answers,
// and that it keeps serving and stops cleanly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "net/resolver.hpp"
#include "process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using trvx::net::UniqueFd;
using trvx::testnet::connectClient;
using trvx::testnet::receive;
using trvx::testnet::sendAll;

constexpr int kGenerousMs = 10000;

std::string stubPath() { return TRVX_RELAY_STUB_BIN; }

// A running trvx-relay-stub with its stdout and stderr on pipes. With
// ownProcessGroup it leads a process group of its own, as a job started from
// an interactive shell does, so a signal can go to the group as Ctrl-C sends it.
class Stub {
 public:
  explicit Stub(std::vector<std::string> args, bool ownProcessGroup = false) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), stubPath());
    args = trvx::e2e::targetCommand(stubPath(), args);
    const std::string path = args[0];
    args.erase(args.begin());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownProcessGroup) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (posix_spawn(&pid_, path.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Stub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool started() const { return pid_ > 0; }

  // Sends sig and returns the exit status, or -1 if it did not exit normally.
  int stop(int sig) {
    ::kill(pid_, sig);
    return waitExit();
  }
  // Sends sig to the stub's process group, as a terminal sends Ctrl-C.
  int stopGroup(int sig) {
    ::kill(-pid_, sig);
    return waitExit();
  }
  int waitExit() {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reaped < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // The next line of stdout without its newline; empty on time-out.
  std::string nextLine() { return readLine(out_, outBuffer_); }
  std::string nextErrorLine() { return readLine(err_, errBuffer_); }
  // Everything up to the end of the stream.
  std::string rest(bool fromStdout) {
    std::string& buffer = fromStdout ? outBuffer_ : errBuffer_;
    const int fd = fromStdout ? out_ : err_;
    char chunk[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kGenerousMs) != 1) break;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return std::exchange(buffer, {});
  }

 private:
  static std::string readLine(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
      const size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kGenerousMs) != 1) return {};
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
};

// Connects to ip:8083, retrying while the stub is still starting; -1 when it
// never listens. The test closes the descriptor.
int connectWhenReady(const char* ip) {
  const auto address = trvx::net::parseIpLiteral(ip, 8083);
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (address && std::chrono::steady_clock::now() < giveUp) {
    UniqueFd fd = connectClient(*address);
    if (fd.valid()) return fd.release();
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

std::string post(std::string_view body) {
  return "POST /message HTTP/1.1\r\nHost: 127.0.0.1:8083\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" +
         std::string(body);
}

// The local date and time the line starts with, then a space.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string withoutStamp(const std::string& line) {
  EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
  return line.size() > 20 ? line.substr(20) : line;
}

// The eleven member lines the stub prints after the request line of a JSON
// body, in the sender's order: the values given, "-" (missing) for the rest.
std::vector<std::string> memberLines(
    const std::vector<std::pair<std::string, std::string>>& given) {
  const char* const keys[] = {"timestamp",   "userId",    "type",      "hostUuid",
                              "serviceUuid", "icon",      "state",     "notificationtype",
                              "output",      "ackauthor", "ackcomment"};
  std::vector<std::string> lines;
  for (const char* key : keys) {
    std::string value = "-";
    for (const auto& [k, v] : given) {
      if (k == key) value = v;
    }
    std::string line = std::string("  ") + key + ":";
    line.resize(20, ' ');
    lines.push_back(line + value);
  }
  return lines;
}

// The next n lines of the stub's standard output.
std::vector<std::string> nextLines(Stub& stub, size_t n) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back(stub.nextLine());
  return lines;
}

// A timestamp as the stub shows it, with the local time of the test's time
// zone (the stub runs with the same environment).
std::string shownTimestamp(time_t t) {
  tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  const size_t n = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::to_string(t) + " (" + std::string(buf, n) + ")";
}

TEST(RelayStub, PrintsEveryMemberAndAnswersTheChosenStatus) {
  Stub stub({"--address", "127.77.251.1", "--status", "503"});
  ASSERT_TRUE(stub.started()) << "cannot run " << stubPath();
  const int fd = connectWhenReady("127.77.251.1");
  ASSERT_GE(fd, 0) << "trvx-relay-stub did not listen; stderr: " << stub.nextErrorLine();
  // Escapes of every kind, a surrogate pair, a lone surrogate, keys in another order.
  const std::string body =
      R"({"timestamp":1700000000,"output":"a\n\"b\/\\ \b\f\r\t","userId":7,"type":"host",)"
      R"("hostUuid":"u\u00e9\ud83d\ude00\ud800x","serviceUuid":"","icon":"","state":-1,)"
      R"("notificationtype":"ACKNOWLEDGEMENT","ackauthor":"O'Brien \u003cops\u003e",)"
      R"("ackcomment":"on it; \"rebooting\" $HOME \u0026 `x`"})";
  const std::string request = post(body);
  // The head a byte at a time: the stub must wait for the whole request.
  const size_t headEnd = request.find("\r\n\r\n") + 4;
  for (size_t i = 0; i < headEnd; ++i) sendAll(fd, request.substr(i, 1));
  sendAll(fd, request.substr(headEnd));

  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n\r\n"
      "Service Unavailable";
  EXPECT_EQ(receive(fd, answer.size()), answer);
  EXPECT_EQ(withoutStamp(stub.nextLine()), "POST /message HTTP/1.1");
  EXPECT_EQ(nextLines(stub, 11),
            memberLines({{"timestamp", shownTimestamp(1700000000)},
                         {"userId", "7"},
                         {"type", "\"host\""},
                         {"hostUuid", "\"u\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\""},
                         {"serviceUuid", "\"\""},
                         {"icon", "\"\""},
                         {"state", "-1"},
                         {"notificationtype", "\"ACKNOWLEDGEMENT\""},
                         {"output", "\"a\\n\\\"b/\\\\ \\b\\f\\r\\t\""},
                         {"ackauthor", "\"O'Brien <ops>\""},
                         {"ackcomment", "\"on it; \\\"rebooting\\\" $HOME & `x`\""}}));
  ::close(fd);
  EXPECT_EQ(stub.stop(SIGTERM), 0);
}

// Members beyond the eleven follow them in the order they came, a key that is
// no plain word quoted; a repeated key shows its last value; a timestamp that
// is no whole number is shown as it came.
TEST(RelayStub, OtherMembersFollowTheMessage) {
  Stub stub({"--address", "127.77.251.5"});
  ASSERT_TRUE(stub.started()) << "cannot run " << stubPath();
  const int fd = connectWhenReady("127.77.251.5");
  ASSERT_GE(fd, 0);
  sendAll(fd, post(R"({"zeta":true,"userId":1,"timestamp":"soon","bad key\n":null,)"
                   R"("userId":2,"alpha":1.5})"));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
  EXPECT_EQ(receive(fd, answer.size()), answer);
  EXPECT_EQ(withoutStamp(stub.nextLine()), "POST /message HTTP/1.1");
  std::vector<std::string> expected = memberLines({{"timestamp", "\"soon\""}, {"userId", "2"}});
  expected.insert(expected.end(), {"  zeta:             true", "  \"bad key\\n\":      null",
                                   "  alpha:            1.5"});
  EXPECT_EQ(nextLines(stub, 14), expected);
  ::close(fd);
  EXPECT_EQ(stub.stop(SIGTERM), 0);
}

TEST(RelayStub, KeepsServingOnTheSameAndOnNewConnections) {
  Stub stub({"--address=127.77.251.2"});
  ASSERT_TRUE(stub.started()) << "cannot run " << stubPath();
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
  const int first = connectWhenReady("127.77.251.2");
  ASSERT_GE(first, 0);
  // Two requests in one send, then one more later on the same connection.
  sendAll(first, post(R"({"userId":1})") + "GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(receive(first, 2 * answer.size()), answer + answer);
  sendAll(first, post("plain text\nsecond line"));
  EXPECT_EQ(receive(first, answer.size()), answer);
  // A second client while the first stays connected.
  const int second = connectWhenReady("127.77.251.2");
  ASSERT_GE(second, 0);
  sendAll(second, post("{}"));
  EXPECT_EQ(receive(second, answer.size()), answer);

  EXPECT_EQ(withoutStamp(stub.nextLine()), "POST /message HTTP/1.1");
  EXPECT_EQ(nextLines(stub, 11), memberLines({{"userId", "1"}}));
  EXPECT_EQ(withoutStamp(stub.nextLine()), "GET /again HTTP/1.1 (no body)");
  EXPECT_EQ(withoutStamp(stub.nextLine()),
            "POST /message HTTP/1.1 body (not JSON, 22 bytes): plain text");
  EXPECT_EQ(stub.nextLine(), "second line");
  EXPECT_EQ(withoutStamp(stub.nextLine()), "POST /message HTTP/1.1");
  EXPECT_EQ(nextLines(stub, 11), memberLines({}));
  ::close(first);
  ::close(second);
  EXPECT_EQ(stub.stop(SIGINT), 0);
}

TEST(RelayStub, BodiesThatAreNotFlatJsonArePrintedRaw) {
  Stub stub({"--address", "127.77.251.3", "--status", "404"});
  ASSERT_TRUE(stub.started()) << "cannot run " << stubPath();
  const int fd = connectWhenReady("127.77.251.3");
  ASSERT_GE(fd, 0);
  const std::vector<std::string> bodies = {R"({"a":{"nested":1}})", R"({"a":"unterminated)",
                                           R"({"a":"bad \x escape"})", R"({"a":1} trailing)",
                                           R"(["array"])"};
  for (const std::string& body : bodies) sendAll(fd, post(body));
  const std::string answer =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nNot Found";
  EXPECT_EQ(receive(fd, bodies.size() * answer.size()), [&] {
    std::string all;
    for (size_t i = 0; i < bodies.size(); ++i) all += answer;
    return all;
  }());
  for (const std::string& body : bodies) {
    EXPECT_EQ(withoutStamp(stub.nextLine()), "POST /message HTTP/1.1 body (not JSON, " +
                                                 std::to_string(body.size()) + " bytes): " + body);
  }
  ::close(fd);
  EXPECT_EQ(stub.stop(SIGTERM), 0);
}

TEST(RelayStub, NoContentCarriesNoBody) {
  Stub stub({"--address", "127.77.251.4", "--port", "8083", "--status", "204"});
  ASSERT_TRUE(stub.started()) << "cannot run " << stubPath();
  const int fd = connectWhenReady("127.77.251.4");
  ASSERT_GE(fd, 0);
  sendAll(fd, post("{}"));
  const std::string answer =
      "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(receive(fd, answer.size()), answer);
  ::close(fd);
  EXPECT_EQ(stub.stop(SIGTERM), 0);
}

// Ctrl-C in the terminal the stub runs in: SIGINT to its whole process group,
// while it waits for connections and while a request is half received. It
// must end with status 0 and its last line, and give the address up.
TEST(RelayStub, CtrlCEndsItCleanly) {
  struct Case {
    const char* name;
    const char* address;
    bool midRequest;
  };
  for (const Case c :
       {Case{"idle", "127.77.45.1", false}, Case{"mid-request", "127.77.45.2", true}}) {
    SCOPED_TRACE(c.name);
    Stub stub({"--address", c.address}, /*ownProcessGroup=*/true);
    ASSERT_TRUE(stub.started()) << "cannot run " << stubPath();
    const int fd = connectWhenReady(c.address);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(stub.nextErrorLine(), std::string("trvx-relay-stub: listening on ") + c.address +
                                        ":8083, answering 200 OK");
    if (c.midRequest) {
      sendAll(fd, "POST /message HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"us");
    }
    // The stub has accepted the connection once it answers a complete request
    // on another one; only then is the signal sure to meet a busy stub.
    const int probe = connectWhenReady(c.address);
    ASSERT_GE(probe, 0);
    sendAll(probe, post("{}"));
    EXPECT_FALSE(receive(probe, 1).empty());
    ::close(probe);

    EXPECT_EQ(stub.stopGroup(SIGINT), 0);
    EXPECT_EQ(stub.rest(false), "trvx-relay-stub: stopped\n");
    // Nothing listens there any more.
    const UniqueFd after = connectClient(*trvx::net::parseIpLiteral(c.address, 8083));
    const int connectErrno = errno;
    EXPECT_FALSE(after.valid());
    EXPECT_EQ(connectErrno, ECONNREFUSED);
    ::close(fd);
  }
}

// Options take one or two dashes and a value as the next argument or after
// '=', as trvx-notify's do; the stub says where it listens and what it answers.
TEST(RelayStub, TakesOptionsWithOneOrTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    std::string listening;
  };
  const std::vector<Case> cases = {
      {{"-address", "127.77.251.6", "-status", "503"},
       "127.77.251.6:8083, answering 503 Service Unavailable"},
      {{"--address=127.77.251.7", "-status=404"}, "127.77.251.7:8083, answering 404 Not Found"},
      {{"-address=127.77.251.8", "--status", "204", "-port", "8083"},
       "127.77.251.8:8083, answering 204 No Content"},
      {{"-port=9083", "--address", "127.77.251.9", "--status=201"},
       "127.77.251.9:9083, answering 201 Created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listening);
    Stub stub(c.args);
    ASSERT_TRUE(stub.started()) << "cannot run " << stubPath();
    EXPECT_EQ(stub.nextErrorLine(), "trvx-relay-stub: listening on " + c.listening);
    EXPECT_EQ(stub.stop(SIGTERM), 0);
  }
}

TEST(RelayStub, HelpAndBadCommandLines) {
  for (const char* form : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(form);
    Stub help({form});
    ASSERT_TRUE(help.started()) << "cannot run " << stubPath();
    EXPECT_EQ(help.waitExit(), 0);
    EXPECT_EQ(help.rest(true).rfind("usage: trvx-relay-stub [--address ADDR]", 0), 0u);
  }
  struct Bad {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const std::vector<Bad> bad = {
      {{"--status", "99"}, "trvx-relay-stub: bad status code 99 (200 to 599)"},
      {{"-status", "600"}, "trvx-relay-stub: bad status code 600 (200 to 599)"},
      {{"--status=1000"}, "trvx-relay-stub: bad status code 1000 (200 to 599)"},
      {{"--port", "0"}, "trvx-relay-stub: bad port 0"},
      {{"-port=65536"}, "trvx-relay-stub: bad port 65536"},
      {{"--port"}, "trvx-relay-stub: option --port needs a value"},
      {{"-address"}, "trvx-relay-stub: option -address needs a value"},
      {{"--verbose"}, "trvx-relay-stub: unknown option --verbose"},
      {{"---status", "503"}, "trvx-relay-stub: unknown option ---status"},
      {{"status", "503"}, "trvx-relay-stub: unknown option status"},
      {{"-"}, "trvx-relay-stub: unknown option -"},
      {{"--"}, "trvx-relay-stub: unknown option --"},
      {{"-=503"}, "trvx-relay-stub: unknown option -=503"},
      {{"-h=1"}, "trvx-relay-stub: unknown option -h=1"},
  };
  for (const Bad& b : bad) {
    Stub stub(b.args);
    ASSERT_TRUE(stub.started());
    EXPECT_EQ(stub.waitExit(), 2) << b.firstLine;
    EXPECT_EQ(stub.nextErrorLine(), b.firstLine);
    EXPECT_EQ(stub.nextErrorLine(),
              "usage: trvx-relay-stub [--address ADDR] [--port N] [--status CODE]")
        << b.firstLine;
  }
  Stub notAnAddress({"--address", "relayhost"});
  ASSERT_TRUE(notAnAddress.started());
  EXPECT_EQ(notAnAddress.waitExit(), 1);
  EXPECT_EQ(notAnAddress.nextErrorLine(),
            "trvx-relay-stub: cannot listen on relayhost: Invalid argument");
}

}  // namespace
