// trvx-relay-stub: a stand-in notification relay for trying trvx-notify by hand.
// It listens on 127.0.0.1:8083 (or where told), prints each request (a line
// with the time and the request line, then one line per member of the JSON
// body), and answers every request with the status chosen on the command
// line, keeping connections open for more requests.
// Ends with status 0 on SIGINT or SIGTERM.
//
//   trvx-relay-stub [--address ADDR] [--port N] [--status CODE]
// Options take one or two dashes, as trvx-notify's do: -status 503,
// --status 503, -status=503 and --status=503 are the same.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/resolver.hpp"
#include "text/ascii.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"
#include "util/fdio.hpp"
#include "util/log_line.hpp"

namespace {

constexpr std::string_view kDefaultAddress = "127.0.0.1";
constexpr uint16_t kDefaultPort = 8083;
constexpr int kDefaultStatus = 200;
constexpr int kMinStatus = 200;  // 1xx would be an interim reply: the sender would wait for more
constexpr int kMaxStatus = 599;
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// The name it is installed under, in its usage and on every line it writes to
// standard error.
constexpr std::string_view kProgram = "trvx-relay-stub";

constexpr std::string_view kUsage =
    "usage: trvx-relay-stub [--address ADDR] [--port N] [--status CODE]\n"
    "  --address ADDR  IPv4 or IPv6 address to listen on (default 127.0.0.1)\n"
    "  --port N        port to listen on (default 8083)\n"
    "  --status CODE   status code of every answer, 200 to 599 (default 200)\n"
    "  -h, --help      show this help\n"
    "Each option takes one or two dashes; its value follows as the next argument\n"
    "or after '='.\n";

int gStopWrite = -1;  // the handler's end of the self-pipe

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 's';
  (void)!::write(gStopWrite, &byte, 1);
  errno = saved;
}

std::string_view reasonFor(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown Status";
  }
}

// The whole answer to every request. 204 and 304 carry no body by rule.
std::string buildAnswer(int code) {
  const std::string_view reason = reasonFor(code);
  const std::string_view text = (code == 204 || code == 304) ? std::string_view() : reason;
  std::string answer = "HTTP/1.1 " + std::to_string(code) + " ";
  answer += reason;
  answer +=
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  answer += text;
  return answer;
}

// ---- a tolerant reader for a flat JSON object ----

// Members of the object in the order they came: strings decoded to UTF-8,
// other scalars (integers, and for tolerance true/false/null and other
// numbers) kept as written.
struct JsonValue {
  bool isString = false;
  std::string text;
};
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class FlatJsonReader {
 public:
  explicit FlatJsonReader(std::string_view in) : in_(in) {}

  std::optional<JsonObject> read() {
    JsonObject object;
    skipSpace();
    if (!take('{')) return std::nullopt;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        skipSpace();
        std::optional<std::string> key = readString();
        skipSpace();
        if (!key || !take(':')) return std::nullopt;
        skipSpace();
        std::optional<JsonValue> value = readValue();
        if (!value) return std::nullopt;
        object.emplace_back(std::move(*key), std::move(*value));
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    skipSpace();
    if (pos_ != in_.size()) return std::nullopt;
    return object;
  }

 private:
  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  std::optional<JsonValue> readValue() {
    if (pos_ < in_.size() && in_[pos_] == '"') {
      std::optional<std::string> s = readString();
      if (!s) return std::nullopt;
      return JsonValue{true, std::move(*s)};
    }
    // A bare scalar runs up to the next separator; objects and arrays are not flat.
    const size_t start = pos_;
    while (pos_ < in_.size() &&
           std::string_view(",} \t\r\n").find(in_[pos_]) == std::string_view::npos) {
      if (in_[pos_] == '{' || in_[pos_] == '[' || in_[pos_] == '"') return std::nullopt;
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return JsonValue{false, std::string(in_.substr(start, pos_ - start))};
  }

  std::optional<unsigned> readHex4() {
    if (in_.size() - pos_ < 4) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  // A \uXXXX escape (the "\u" already taken), joining a surrogate pair;
  // a surrogate without its partner becomes U+FFFD.
  bool readUnicodeEscape(std::string& out) {
    constexpr unsigned kReplacement = 0xFFFD;
    std::optional<unsigned> first = readHex4();
    if (!first) return false;
    unsigned cp = *first;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const size_t save = pos_;
      std::optional<unsigned> second;
      if (take('\\') && take('u')) second = readHex4();
      if (second && *second >= 0xDC00 && *second <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
      } else {
        pos_ = save;  // whatever follows is read on its own
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    trvx::text::appendUtf8(out, cp);
    return true;
  }

  std::optional<std::string> readString() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;  // tolerated even when it is a raw control byte
        continue;
      }
      if (pos_ == in_.size()) return std::nullopt;
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!readUnicodeEscape(out)) return std::nullopt;
          break;
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// ---- requests ----

// A line of the stub's record: the local date and time, then text.
std::string stamped(std::string_view text) { return trvx::logLine(text, ::time(nullptr)); }

// The declared body length of a head (through its final CRLF CRLF); 0 when
// none is declared, nullopt when the value is no number or too large.
std::optional<size_t> contentLength(std::string_view head) {
  size_t length = 0;
  size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    const size_t start = lineStart + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    lineStart = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !trvx::text::equalsIgnoreCase(line.substr(0, colon), "content-length")) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    length = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<size_t>(c - '0');
      if (length > kMaxBodyBytes) return std::nullopt;
    }
  }
  return length;
}

// The members of a notification, in the order the sender writes them.
constexpr std::string_view kMessageFields[] = {
    "timestamp", "userId",           "type",   "hostUuid",  "serviceUuid", "icon",
    "state",     "notificationtype", "output", "ackauthor", "ackcomment"};

// The value a member shows: a string quoted, a timestamp that is a whole
// number of seconds with its local date and time, anything else as written.
std::string shown(std::string_view key, const JsonValue& value) {
  if (value.isString) return trvx::text::quote(value.text);
  if (key == "timestamp") {
    const char* begin = value.text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(begin, &end, 10);
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    char buf[32];
    if (errno == 0 && end != begin && *end == '\0' && ::localtime_r(&t, &local) != nullptr) {
      const size_t n = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
      return value.text + " (" + std::string(buf, n) + ")";
    }
  }
  return value.text;
}

// "  key:" padded so that the values line up, then the value.
std::string memberLine(std::string_view key, std::string_view value) {
  constexpr size_t kKeyWidth = 18;  // "notificationtype:" and one space
  std::string line = "  ";
  line += key;
  line += ':';
  line.append(key.size() + 1 < kKeyWidth ? kKeyWidth - key.size() - 1 : 1, ' ');
  line += value;
  line += '\n';
  return line;
}

// When, what was asked, then the message: every member of the notification
// in the sender's order ("-" for one that is missing; a repeated key shows its
// last value), then any other members in the order they came.
std::string describe(std::string_view head, std::string_view body) {
  std::string text(head.substr(0, head.find("\r\n")));  // the request line
  if (std::optional<JsonObject> object = FlatJsonReader(body).read()) {
    text = stamped(text);
    for (std::string_view key : kMessageFields) {
      const JsonValue* found = nullptr;
      for (const auto& [name, value] : *object) {
        if (name == key) found = &value;
      }
      text += memberLine(key, found ? shown(key, *found) : "-");
    }
    for (const auto& [name, value] : *object) {
      const std::string_view* end = std::end(kMessageFields);
      if (std::find(std::begin(kMessageFields), end, name) != end) continue;
      // A key that is not a plain word is quoted, so it cannot break the lines.
      const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
      });
      text += memberLine(plain ? name : trvx::text::quote(name), shown(name, value));
    }
    return text;
  }
  if (body.empty()) {
    text += " (no body)";
  } else {
    text += " body (not JSON, " + std::to_string(body.size()) + " bytes): ";
    text += body;
  }
  return stamped(text);
}

struct Client {
  int fd;
  std::string pending;
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      constexpr int kSendWaitMs = 10000;
      if (::poll(&p, 1, kSendWaitMs) <= 0) return false;
      continue;
    }
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Answers every complete request in the buffer. False when the connection
// should be closed (too large, malformed, or the client is gone).
bool serveRequests(Client& client, const std::string& answer) {
  for (;;) {
    const size_t headEnd = client.pending.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      if (client.pending.size() <= kMaxHeadBytes) return true;
      trvx::writeOut(stamped("request head too large; connection closed"));
      return false;
    }
    const std::string_view head = std::string_view(client.pending).substr(0, headEnd + 4);
    const std::optional<size_t> bodyLength = contentLength(head);
    if (!bodyLength) {
      trvx::writeOut(stamped("bad Content-Length; connection closed"));
      return false;
    }
    if (client.pending.size() < head.size() + *bodyLength) return true;
    const std::string_view body = std::string_view(client.pending).substr(head.size(), *bodyLength);
    trvx::writeOut(describe(head, body));
    if (!sendAll(client.fd, answer)) return false;
    client.pending.erase(0, head.size() + *bodyLength);
  }
}

struct Options {
  std::string address{kDefaultAddress};
  uint16_t port = kDefaultPort;
  int status = kDefaultStatus;
};

std::optional<long> readNumber(std::string_view s, long min, long max) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

// The option an argument names, without its one or two dashes, and the value
// attached with '='; nullopt for an argument that names no option ("x",
// "-", "--", "---x", "-=1").
struct Named {
  std::string_view name;
  std::optional<std::string_view> value;
};
std::optional<Named> nameOf(std::string_view arg) {
  if (arg.substr(0, 2) == "--") {
    arg.remove_prefix(2);
  } else if (arg.substr(0, 1) == "-") {
    arg.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  Named named{arg, std::nullopt};
  if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
    named = {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  if (named.name.empty() || named.name.front() == '-') return std::nullopt;
  return named;
}

// Exits on help (0) and on a bad command line (2).
Options parseOptions(int argc, char** argv) {
  Options o;
  auto fail = [](const std::string& why) {
    trvx::writeErr(std::string(kProgram) + ": " + why + "\n");
    trvx::writeErr(kUsage);
    ::_exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::optional<Named> named = nameOf(arg);
    if (named && !named->value && (named->name == "h" || named->name == "help")) {
      trvx::writeOut(kUsage);
      ::_exit(0);
    }
    if (!named || (named->name != "address" && named->name != "port" && named->name != "status"))
      fail("unknown option " + std::string(arg));
    // Diagnostics name the option as it was written, with its dashes.
    const std::string written(arg.substr(0, arg.find('=')));
    std::string_view value;
    if (named->value) {
      value = *named->value;
    } else {
      if (i + 1 >= argc) fail("option " + written + " needs a value");
      value = argv[++i];
    }
    if (named->name == "address") {
      o.address = std::string(value);
    } else if (named->name == "port") {
      const auto port = readNumber(value, 1, UINT16_MAX);
      if (!port) fail("bad port " + std::string(value));
      o.port = static_cast<uint16_t>(*port);
    } else {
      const auto status = readNumber(value, kMinStatus, kMaxStatus);
      if (!status) fail("bad status code " + std::string(value) + " (200 to 599)");
      o.status = static_cast<int>(*status);
    }
  }
  return o;
}

int listenOn(const Options& o, std::string& shown) {
  // An address as written, without a zone: shown as given.
  const std::optional<trvx::net::Address> a = o.address.find('%') == std::string::npos
                                                  ? trvx::net::parseIpLiteral(o.address, o.port)
                                                  : std::nullopt;
  if (!a) {
    shown = o.address;
    errno = EINVAL;
    return -1;
  }
  const std::string port = ":" + std::to_string(o.port);
  shown = a->family() == AF_INET6 ? "[" + o.address + "]" + port : o.address + port;
  const int fd = ::socket(a->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a->family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, a->sockAddr(), a->length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);

  int stopPipe[2];
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    trvx::writeErr(std::string(kProgram) + ": pipe: " + std::strerror(errno) + "\n");
    return 1;
  }
  gStopWrite = stopPipe[1];
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::string shown;
  const int listenFd = listenOn(options, shown);
  if (listenFd < 0) {
    trvx::writeErr(std::string(kProgram) + ": cannot listen on " + shown + ": " +
                   std::strerror(errno) + "\n");
    return 1;
  }
  const std::string answer = buildAnswer(options.status);
  trvx::writeErr(std::string(kProgram) + ": listening on " + shown + ", answering " +
                 std::to_string(options.status) + " " + std::string(reasonFor(options.status)) +
                 "\n");

  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds = {{stopPipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      trvx::writeErr(std::string(kProgram) + ": poll: " + std::strerror(errno) + "\n");
      return 1;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, {}});
    }
    // Walk the polled clients back to front so erasing keeps indices valid.
    for (size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      Client& client = clients[i - 2];
      char chunk[kReadChunk];
      const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      bool keep = n > 0;
      if (keep) {
        client.pending.append(chunk, static_cast<size_t>(n));
        keep = serveRequests(client, answer);
      }
      if (!keep) {
        ::close(client.fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i - 2));
      }
    }
  }
  trvx::writeErr(std::string(kProgram) + ": stopped\n");
  return 0;
}
