// The roles a LoopbackServer plays on a connection: scripted replies, a
// forwarding front, an HTTP CONNECT proxy and a SOCKS5 proxy.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "text/ascii.hpp"

namespace trvx::testnet {

namespace {

// A declared body longer than this is not believed: the request never completes.
constexpr size_t kMaxBody = size_t{1} << 30;
// A CONNECT request head longer than this is not believed.
constexpr size_t kMaxHead = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The endpoint for a target, or nullopt (with the reason in error).
std::optional<LoopbackEndpoint> route(const Routes& routes, const std::string& target,
                                      std::string& error) {
  // The target must match a key exactly, so a SOCKS5 route is keyed the way readSocks5Handshake
  // spells it: "localhost:443", with brackets around an IPv6 address.
  const auto it = routes.find(target);
  if (it == routes.end()) {
    error = "no route for " + target;
    return std::nullopt;
  }
  return it->second;
}

// The cast keeps high bytes positive: where char is signed, a length byte of 200 would otherwise
// read as -56.
uint8_t byteAt(const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

// ---- scripted replies ----

Script answerWith(std::string reply) {
  return {Step::readRequest(), Step::send(std::move(reply)), Step::holdOpen()};
}

// extraFields are whole header lines without their CRLF. Content-Length is added from the body in
// every case, so a caller that passes its own sends the field twice.
std::string httpReply(std::string_view statusText, std::string_view body,
                      const std::vector<std::string>& extraFields) {
  std::string reply = "HTTP/1.1 ";
  reply += statusText;
  reply += "\r\n";
  for (const std::string& field : extraFields) reply += field + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

// Adds the declared body length to the length of the head. nullopt means "not complete yet" and
// makes runScript read on; a request without Content-Length has no body. A 40-byte head declaring
// 5 gives 45 once 45 bytes are there, even when more follow.
std::optional<size_t> completeRequestLength(std::string_view buffer) {
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const size_t headLength = end + 4;
  // Keeps the CRLF of the last header line but not the blank line, so each search for an end of
  // line below finds one.
  std::string_view rest = buffer.substr(0, end + 2);
  size_t body = 0;
  rest.remove_prefix(rest.find("\r\n") + 2);  // the request line
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !text::equalsIgnoreCase(line.substr(0, colon), "content-length")) {
      continue;
    }
    // A repeated field starts over, so the last one counts.
    body = 0;
    for (char c : trim(line.substr(colon + 1))) {
      // Digits are read up to the first other character: "12, 12" gives 12, and an empty value
      // gives 0.
      if (c < '0' || c > '9') break;
      body = body * 10 + static_cast<size_t>(c - '0');
      if (body > kMaxBody) return std::nullopt;
    }
  }
  if (buffer.size() < headLength + body) return std::nullopt;
  return headLength + body;
}

void LoopbackServer::runScript(Connection& c, const Scripted& scripted) {
  static const Script kNothing;
  // The last script serves all further connections: with two scripts, connections 0, 1 and 2 get
  // scripts 0, 1 and 1.
  const Script& script = scripted.scripts.empty()
                             ? kNothing
                             : scripted.scripts[std::min(c.index(), scripted.scripts.size() - 1)];
  std::string pending;  // bytes received and not yet taken by a kReadRequest
  bool open = true;
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::kReadRequest: {
        std::optional<size_t> length;
        // pending is tested before anything is read, since an earlier read may have brought this
        // request along; waiting for more bytes would then hang.
        while (!(length = completeRequestLength(pending))) {
          if (c.readSome(pending) <= 0) break;
        }
        if (!length) {  // the client went away (or the server stops) mid-request
          // The part that did arrive is recorded like a request.
          if (!pending.empty()) record(c.index(), std::move(pending));
          open = false;
          break;
        }
        record(c.index(), pending.substr(0, *length));
        pending.erase(0, *length);
        break;
      }
      case Step::Kind::kSend:
        open = c.writeAll(step.bytes);
        break;
      case Step::Kind::kSleep:
        open = c.pause(step.interval);
        break;
      case Step::Kind::kSendSlowly:
        for (size_t i = 0; open && i < step.bytes.size(); ++i) {
          // The pause goes between bytes, so 5 bytes take 4 intervals.
          if (i > 0) open = c.pause(step.interval);
          if (open) open = c.writeAll(std::string_view(step.bytes).substr(i, 1));
        }
        break;
      case Step::Kind::kReset:
        c.resetOnClose();
        open = false;
        break;
      case Step::Kind::kClose:
        open = false;
        break;
      case Step::Kind::kCall:
        // The action runs on the connection's worker thread, not on the test's own.
        step.action();
        break;
      case Step::Kind::kHoldOpen:
        c.drainUntilEnd();
        open = false;
        break;
    }
    // The breaks inside the switch leave only the switch; this one ends the script.
    if (!open) break;
  }
}

// ---- forwarding ----

void LoopbackServer::runForward(Connection& c, const Forward& forward) {
  std::string error;
  const std::unique_ptr<Connection> backend = c.connectTo(forward.backend, error);
  // A backend that cannot be reached fails the test, while the proxies below only record an
  // unreachable target.
  if (!backend) {
    recordError(error);
    ADD_FAILURE() << "loopback server, forwarding: " << error;
    return;
  }
  c.pump(*backend);
}

// ---- an HTTP CONNECT proxy ----

void LoopbackServer::runHttpConnect(Connection& c, const HttpConnect& proxy) {
  std::string received;
  size_t end;
  while ((end = received.find("\r\n\r\n")) == std::string::npos) {
    // A head that stays unfinished or grows past kMaxHead is recorded as far as it came and gets
    // no reply.
    if (received.size() > kMaxHead || c.readSome(received) <= 0) {
      if (!received.empty()) record(c.index(), received);
      return;
    }
  }
  const std::string head = received.substr(0, end + 4);
  record(c.index(), head);
  // The reply goes out before the request line is checked or the target dialled. A client may thus
  // see a granted tunnel close at once; the cause is then in errors().
  if (!c.writeAll(proxy.reply)) return;
  if (proxy.then == HttpConnect::Then::kClose) return;
  if (proxy.then == HttpConnect::Then::kHoldOpen) {
    c.drainUntilEnd();
    return;
  }
  // "CONNECT <target> HTTP/1.1"
  const size_t space = head.find(' ');
  // In "CONNECT example.test:443 HTTP/1.1" the spaces are at 7 and 24, so the target is the 16
  // characters from 8. Without any space, space + 1 wraps to 0, secondSpace is npos too, and the
  // request is refused.
  const size_t secondSpace = head.find(' ', space + 1);
  if (head.compare(0, space, "CONNECT") != 0 || secondSpace == std::string::npos) {
    recordError("not a CONNECT request");
    return;
  }
  std::string error;
  const std::optional<LoopbackEndpoint> to =
      route(proxy.routes, head.substr(space + 1, secondSpace - space - 1), error);
  const std::unique_ptr<Connection> target = to ? c.connectTo(*to, error) : nullptr;
  if (!target) {
    recordError(error);
    return;
  }
  // Bytes the client sent right behind its head belong to the tunnel.
  if (target->writeAll(std::string_view(received).substr(end + 4))) c.pump(*target);
}

// ---- a SOCKS5 proxy ----

namespace {

// With byteByByte the pauses let the client receive a reply in pieces, so it has to cope with
// short reads.
bool sendReply(Connection& c, const Socks5& socks, std::string_view bytes) {
  if (!socks.byteByByte) return c.writeAll(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && !c.pause(std::chrono::milliseconds(1))) return false;
    if (!c.writeAll(bytes.substr(i, 1))) return false;
  }
  return true;
}

}  // namespace

// Each message is appended to its string in exchange as it arrives, so a false return still leaves
// the bytes read so far for runSocks5 to record. The indices below count from the start of a
// message. target is complete only when the result is true.
bool LoopbackServer::readSocks5Handshake(Connection& c, const Socks5& socks,
                                         Socks5Exchange& exchange, std::string& target) {
  std::string& greeting = exchange.greeting;
  // The second byte counts the method bytes that follow.
  if (!c.readExactly(2, greeting) || !c.readExactly(byteAt(greeting, 1), greeting)) return false;
  if (socks.afterGreeting == Socks5::AfterGreeting::kClose) return false;
  if (socks.afterGreeting == Socks5::AfterGreeting::kSilent) {
    c.drainUntilEnd();
    return false;
  }
  const char methodReply[] = {0x05, static_cast<char>(socks.method)};
  if (!sendReply(c, socks, std::string_view(methodReply, 2))) return false;
  if (socks.method == 0x02) {
    std::string& auth = exchange.auth;
    // The + 1 reads the password's length byte together with the user name. A name of 3 bytes
    // makes auth 6 bytes long, and its last byte, at index 5, says how long the password is.
    if (!c.readExactly(2, auth) || !c.readExactly(byteAt(auth, 1) + 1u, auth) ||
        !c.readExactly(byteAt(auth, auth.size() - 1), auth)) {
      return false;
    }
    const char authReply[] = {0x01, static_cast<char>(socks.authStatus)};
    if (!sendReply(c, socks, std::string_view(authReply, 2))) return false;
    if (socks.authStatus != 0) return false;
  } else if (socks.method != 0x00) {
    return false;  // 0xFF refuses; other methods are not spoken here
  }

  std::string& request = exchange.request;
  if (!c.readExactly(4, request)) return false;
  switch (byteAt(request, 3)) {
    case 0x01: {
      if (!c.readExactly(4, request)) return false;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, request.data() + 4, text, sizeof text);
      target = text;
      break;
    }
    case 0x03:
      // The name's length is at index 4 and its text starts at index 5.
      if (!c.readExactly(1, request) || !c.readExactly(byteAt(request, 4), request)) return false;
      target = request.substr(5);
      break;
    case 0x04: {
      if (!c.readExactly(16, request)) return false;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, request.data() + 4, text, sizeof text);
      target = "[" + std::string(text) + "]";
      break;
    }
    default:
      recordError("unknown address type");
      return false;
  }
  if (!c.readExactly(2, request)) return false;
  const size_t n = request.size();
  // The port is the last two bytes, high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  target += ":" + std::to_string(byteAt(request, n - 2) * 256u + byteAt(request, n - 1));
  return true;
}

void LoopbackServer::runSocks5(Connection& c, const Socks5& socks) {
  Socks5Exchange exchange;
  std::string target;
  const bool complete = readSocks5Handshake(c, socks, exchange, target);
  {
    // The exchange is recorded before the reply to the request is sent, so a client that has this
    // reply can already find it in exchanges().
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.push_back(exchange);
    changed_.notify_all();
  }
  if (!complete) return;

  // VER REP RSV, then a bound address of 0.0.0.0:0.
  std::string reply = {0x05, static_cast<char>(socks.reply), 0x00, 0x01};
  reply.append(6, '\0');
  if (socks.connectReply) reply = *socks.connectReply;
  // A connectReply is judged by its own second byte, and one shorter than two bytes grants
  // nothing. The size test also makes reply[1] valid further down.
  const bool grants = reply.size() >= 2 && reply[1] == 0 && !socks.closeAfterReply;
  if (!grants) {
    sendReply(c, socks, reply);
    return;
  }
  if (socks.tunnel) {
    if (sendReply(c, socks, reply)) socks.tunnel(c);
    return;
  }
  std::string error;
  const std::optional<LoopbackEndpoint> to = route(socks.routes, target, error);
  // Unlike in runHttpConnect, the target is dialled before the reply goes out, so a failure can
  // still be reported in it.
  const std::unique_ptr<Connection> tunnel = to ? c.connectTo(*to, error) : nullptr;
  if (!tunnel) {
    recordError(error);
    reply[1] = 0x04;  // host unreachable
    sendReply(c, socks, reply);
    return;
  }
  if (sendReply(c, socks, reply)) c.pump(*tunnel);
}

}  // namespace trvx::testnet
