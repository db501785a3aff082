#include "http/client.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "http/dial.hpp"
#include "http/request.hpp"
#include "text/quote.hpp"

namespace trvx::http {
namespace {

bool isFollowedRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string describe(std::string_view shownUrl, std::string_view cause,
                     const net::Deadline& deadline) {
  std::string out = "Post ";
  out += text::quote(shownUrl);
  out += ": ";
  out += cause;
  if (deadline.passed()) out += kHeadTimeoutNote;
  return out;
}

// Reads more bytes from conn into conn.pending. Returns the number read; 0 at
// the end of the stream. The buffer is on the heap: on the stack, the stack
// clash protection would touch each of its pages on every call, and a plain
// run would fault in four pages of stack for a reply of a few dozen bytes.
Result<size_t> readMore(Connection& conn, const net::Deadline& deadline) {
  if (!conn.readBuffer) conn.readBuffer = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  auto n = conn.stream->read(conn.readBuffer.get(), kReadChunkBytes, deadline);
  if (!n.ok()) return n.takeError();
  conn.pending.append(conn.readBuffer.get(), n.value());
  return n.value();
}

// How reading one reply head ended.
struct HeadOutcome {
  std::optional<Response> response;
  std::optional<Error> error;
  bool nothingReceived = false;  // the stream ended or failed before any reply byte
};

HeadOutcome readHead(Connection& conn, const net::Deadline& deadline) {
  ResponseHeadParser parser;
  bool received = !conn.pending.empty();
  for (;;) {
    if (!conn.pending.empty()) {
      const auto step = parser.feed(conn.pending);
      if (step.state == ResponseHeadParser::State::kError) return {{}, parser.error(), false};
      if (step.state == ResponseHeadParser::State::kDone) {
        conn.pending.erase(0, step.consumed);
        return {parser.takeResponse(), {}, false};
      }
      conn.pending.clear();
    }
    auto n = readMore(conn, deadline);
    if (!n.ok()) return {{}, n.takeError(), !received};
    if (n.value() == 0) {
      return {{}, Error{received ? "unexpected EOF reading the reply headers" : "EOF"}, !received};
    }
    received = true;
  }
}

// Reads and drops a redirect reply's body, at most kDrainLimit bytes of it,
// when it declares no length or a short one. True when the whole body was read
// and the connection can carry the next request.
bool drainRedirectBody(Connection& conn, Response response, const net::Deadline& deadline) {
  // The drained bytes are never looked at, so they are not decompressed.
  response.removeFields("Content-Encoding");
  auto reader = BodyReader::start(response, "POST");
  if (!reader.ok() || !reader->framing().drainable()) return false;
  std::string sink;
  uint64_t drained = 0;
  for (;;) {
    // A chunked body arrives with its framing, so what was read may hold more
    // than the limit. The reader gets slices no longer than what is left of
    // the limit plus one byte: framing never decodes to more bytes than it
    // takes, so a body past the limit is caught without reading it further.
    while (!conn.pending.empty() && !reader->complete()) {
      const auto slice =
          static_cast<size_t>(std::min<uint64_t>(conn.pending.size(), kDrainLimit + 1 - drained));
      auto used = reader->feed(std::string_view(conn.pending).substr(0, slice), sink);
      if (!used.ok()) return false;
      conn.pending.erase(0, used.value());
      drained += sink.size();
      sink.clear();
      if (drained > kDrainLimit) return false;
    }
    if (reader->complete()) break;
    auto n = readMore(conn, deadline);
    if (!n.ok()) return false;
    if (n.value() == 0) return false;
  }
  if (reader->framing().kind == Framing::kUntilClose) return false;
  return response.keepsConnection();
}

}  // namespace

Result<FinalReply> post(const Url& url, std::string_view body, std::string_view contentType,
                        const ProxySettings& proxies, const net::Deadline& deadline) {
  Url current = url;
  std::string method = "POST";
  bool sendBody = true;
  std::optional<std::string> referer;
  Connection conn;

  for (int count = 1;; ++count) {
    const auto fail = [&](std::string_view cause) {
      return Error{describe(current.redacted(), cause, deadline)};
    };
    if (current.scheme != "http" && current.scheme != "https") {
      return fail("unsupported protocol scheme " + text::quote(current.scheme));
    }
    if (current.host.empty()) return fail("no Host in request URL");
    if (current.portOrDefault() == 0) return fail("invalid port " + text::quote(current.port));

    auto route = chooseProxy(proxies, current);
    if (!route.ok()) return fail(route.error().message);
    const Proxy* proxy = route->proxy;
    const bool viaHttpProxy =
        proxy && (proxy->kind == ProxyKind::kHttp || proxy->kind == ProxyKind::kHttps) &&
        current.scheme == "http";

    Request request;
    request.method = method;
    request.url = current;
    request.absoluteForm = viaHttpProxy;
    if (sendBody) {
      request.contentLength = body.size();
      request.contentType = std::string(contentType);
    }
    request.referer = referer;
    if (viaHttpProxy && proxy->url.hasUserinfo) {
      request.proxyCredentials = BasicCredentials{proxy->url.username, proxy->url.password};
    }
    std::string wire = formatRequestHead(request, sendBody ? body.size() : 0);
    if (sendBody) wire += body;

    const std::string key = connectionKey(proxy, current);
    bool reused = conn.stream && conn.key == key && conn.pending.empty() && conn.stream->reusable();
    std::optional<Response> response;
    for (;;) {
      if (!reused) {
        auto opened = dial(proxy, current, deadline);
        if (!opened.ok()) return fail(opened.error().message);
        conn = Connection{std::move(opened.value()), key, {}, {}};
      }
      const Status written = conn.stream->writeAll(wire, deadline);
      HeadOutcome head;
      if (written.ok()) {
        head = readHead(conn, deadline);
      } else {
        head.error = written.error();
        head.nothingReceived = true;
      }
      // A kept-alive connection the relay closed while idle: send once more on
      // a fresh one. Nothing of a reply has arrived, so nothing is lost.
      if (reused && head.nothingReceived && !deadline.passed()) {
        reused = false;
        continue;
      }
      if (head.error) return fail(head.error->message);
      response = std::move(head.response);
      break;
    }

    const auto location = response->field("Location");
    if (!isFollowedRedirect(response->statusCode) || !location || location->empty()) {
      auto reader = BodyReader::start(*response, method);
      if (!reader.ok()) return fail(reader.error().message);
      return FinalReply(std::move(*response), std::move(reader.value()), std::move(conn), deadline);
    }

    const std::string rawLocation(*location);
    auto next = resolveReference(current, rawLocation);
    if (!next.ok()) {
      return fail("failed to parse Location header " + text::quote(rawLocation) + ": " +
                  next.error().message);
    }
    if (count >= kMaxRequests) {
      return Error{describe(rawLocation, "stopped after 10 redirects", deadline)};
    }

    const int code = response->statusCode;
    if (code == 301 || code == 302 || code == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      sendBody = false;  // and never again, whatever later redirects say
    }
    if (current.scheme == "https" && next->scheme == "http") {
      referer.reset();
    } else {
      referer = current.withoutUserinfo();
    }
    if (!drainRedirectBody(conn, std::move(*response), deadline)) conn = Connection{};
    current = std::move(next.value());
  }
}

Error FinalReply::bodyError(std::string message) const {
  if (deadline_.passed()) message += kBodyTimeoutNote;
  return Error{std::move(message)};
}

Result<std::string> FinalReply::readBody() {
  std::size_t held = 0;
  try {
    return readWholeBody(held);
  } catch (const std::bad_alloc&) {
    // The body read so far went with the frame that held it, which leaves
    // room for the few bytes of the failure line.
    return bodyError("out of memory after " + std::to_string(held) + " bytes of the reply body");
  }
}

Result<std::string> FinalReply::readWholeBody(std::size_t& held) {
  std::string out;
  for (;;) {
    if (!conn_.pending.empty()) {
      auto used = body_.feed(conn_.pending, out);
      held = out.size();
      if (!used.ok()) return bodyError(used.error().message);
      conn_.pending.erase(0, used.value());
    }
    if (body_.complete()) break;
    auto n = readMore(conn_, deadline_);
    if (!n.ok()) return bodyError(n.error().message);
    if (n.value() == 0) {
      const Status end = body_.finish();
      if (!end.ok()) return bodyError(end.error().message);
      break;
    }
  }
  out.reserve(out.size() + 1);
  return out;
}

}  // namespace trvx::http
