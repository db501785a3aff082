/*
 * Decides from a reply's status and header fields where its body ends, then turns raw connection
 * bytes into the decoded body. BodyReader::start fixes the framing once; feed strips that framing
 * and, for gzip, passes the result through a scratch buffer to the decompressor. finish is for the
 * end of the connection, which is the only thing that completes a body framed by closing. The
 * first error is stored, and later calls to feed and finish return it.
 */
#include "http/body_framing.hpp"

#include <algorithm>
#include <cstdint>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace trvx::http {
namespace {

// Digits only, no sign, no blanks inside, and small enough for a signed
// 64-bit count.
std::optional<std::uint64_t> parseContentLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never passes INT64_MAX. With n at 922337203685477580, a next
    // digit of 7 is accepted and 8 is refused, because (INT64_MAX - 8) / 10 is one less than n.
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

Result<BodyFraming> decideFraming(const Response& resp, std::string_view method) {
  const int code = resp.statusCode;
  if (method == "HEAD" || (code >= 100 && code <= 199) || code == 204 || code == 304) {
    return BodyFraming{};
  }
  const auto encodings = resp.fieldValues("Transfer-Encoding");
  if (!encodings.empty()) {
    // Only a single field that is exactly "chunked" is accepted; a list such as "gzip, chunked" or
    // a second field falls through to the error.
    if (encodings.size() == 1 && text::equalsIgnoreCase(encodings[0], "chunked")) {
      return BodyFraming{Framing::kChunked, 0};
    }
    std::string all;
    for (std::string_view e : encodings) {
      if (!all.empty()) all += ", ";
      all += e;
    }
    return Error{"unsupported transfer encoding: " + text::quote(all)};
  }
  const auto lengths = resp.fieldValues("Content-Length");
  if (lengths.empty()) return BodyFraming{Framing::kUntilClose, 0};
  std::optional<std::uint64_t> length;
  for (std::string_view v : lengths) {
    const auto n = parseContentLength(v);
    if (!n) return Error{"bad Content-Length " + text::quote(v)};
    if (length && *length != *n) {
      return Error{"conflicting Content-Length " + text::quote(lengths[0]) + " and " +
                   text::quote(v)};
    }
    length = n;
  }
  return BodyFraming{Framing::kLength, *length};
}

Result<BodyReader> BodyReader::start(Response& resp, std::string_view method) {
  auto framing = decideFraming(resp, method);
  if (!framing) return framing.takeError();
  BodyReader reader;
  reader.framing_ = framing.value();
  reader.remaining_ = reader.framing_.length;
  // The framing is already copied into the reader, so removing Content-Length below does not
  // affect where the body ends. A reply without a body keeps both fields.
  if (reader.framing_.kind != Framing::kNone) {
    const auto encodings = resp.fieldValues("Content-Encoding");
    if (encodings.size() == 1 && text::equalsIgnoreCase(encodings[0], "gzip")) {
      reader.gzip_.emplace();
      resp.removeFields("Content-Encoding");
      resp.removeFields("Content-Length");
    }
  }
  return reader;
}

Error BodyReader::fail(std::string message) {
  error_ = Error{std::move(message)};
  return *error_;
}

bool BodyReader::framingDone() const {
  switch (framing_.kind) {
    case Framing::kNone:
      return true;
    case Framing::kLength:
      return remaining_ == 0;
    case Framing::kChunked:
      return chunked_.done();
    case Framing::kUntilClose:
      return closed_;
  }
  return false;
}

Result<std::size_t> BodyReader::feed(std::string_view raw, std::string& out) {
  if (error_) return *error_;
  // Plain bodies are appended straight to out. For gzip the scratch buffer holds only this call's
  // bytes, so it is cleared before use.
  std::string& sink = gzip_ ? compressed_ : out;
  compressed_.clear();
  std::size_t used = 0;
  switch (framing_.kind) {
    case Framing::kNone:
      break;
    case Framing::kLength:
      // The minimum is taken in 64 bits because remaining_ may exceed size_t; the result fits,
      // being at most raw.size().
      used = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, raw.size()));
      sink.append(raw.substr(0, used));
      remaining_ -= used;
      break;
    case Framing::kChunked: {
      auto r = chunked_.feed(raw, sink);
      if (!r) {
        // The data decoded before the framing fault comes first in the
        // stream: a gzip fault inside it is the earlier one, and must win
        // however the bytes were split across reads.
        if (gzip_) {
          if (auto g = gzip_->feed(compressed_, out); !g) return fail(g.error().message);
        }
        return fail(r.error().message);
      }
      used = r.value();
      break;
    }
    case Framing::kUntilClose:
      used = raw.size();
      sink.append(raw);
      break;
  }
  if (gzip_) {
    // No output limit: every compressed byte is taken in.
    auto r = gzip_->feed(compressed_, out);
    if (!r) return fail(r.error().message);
    // The framed body has ended, so no more input can complete the gzip stream. Under kUntilClose
    // framingDone() is still false here, and finish() makes the matching check.
    if (framingDone() && !gzip_->done()) return fail("unexpected EOF");
  }
  return used;
}

bool BodyReader::complete() const { return !error_ && framingDone() && (!gzip_ || gzip_->done()); }

Status BodyReader::finish() {
  if (error_) return *error_;
  if (!framingDone()) {
    if (framing_.kind != Framing::kUntilClose) return fail("unexpected EOF");
    // Set before the gzip check; if that check fails, the stored error still keeps complete()
    // false.
    closed_ = true;
  }
  if (gzip_) {
    auto r = gzip_->finish();
    if (!r) return fail(r.error().message);
  }
  return Ok{};
}

}  // namespace trvx::http
