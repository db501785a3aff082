// The reply head parser fed in random-sized pieces: the outcome (state, where
// the head ends, the parsed reply or the error) is the same as when the whole
// input is fed at once, and the parsed reply never holds more bytes than
// arrived. A finished head then goes through the body reader (framing,
// chunked, gzip), again in pieces against all at once.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "http/body_framing.hpp"
#include "http/response_parser.hpp"

namespace {

using trvx::fuzz::show;
using trvx::http::BodyReader;
using trvx::http::Response;
using trvx::http::ResponseHeadParser;
using State = ResponseHeadParser::State;

struct HeadOutcome {
  State state = State::kNeedMore;
  size_t headEnd = 0;  // bytes of the input that belong to the head (kDone)
  std::string error;
  Response response;
};

std::string describe(const HeadOutcome& o) {
  std::string s = "state=" + std::to_string(static_cast<int>(o.state)) +
                  " end=" + std::to_string(o.headEnd) + " error=" + show(o.error) +
                  " status=" + show(o.response.statusText) + " version=" + show(o.response.version);
  for (const auto& [n, v] : o.response.fields) s += " [" + show(n) + ": " + show(v) + "]";
  return s;
}

bool same(const HeadOutcome& a, const HeadOutcome& b) {
  return a.state == b.state && a.headEnd == b.headEnd && a.error == b.error &&
         a.response.version == b.response.version &&
         a.response.statusText == b.response.statusText &&
         a.response.statusCode == b.response.statusCode && a.response.fields == b.response.fields;
}

HeadOutcome parseHead(std::string_view input, trvx::fuzz::Pieces* pieces) {
  ResponseHeadParser parser;
  HeadOutcome out;
  size_t offset = 0;
  while (offset < input.size()) {
    const size_t n = pieces ? std::min(pieces->size(), input.size() - offset) : input.size();
    const auto step = parser.feed(input.substr(offset, n));
    FUZZ_CHECK(step.state == parser.state(), "step and parser disagree");
    if (step.state == State::kNeedMore) {
      FUZZ_CHECK(step.consumed == n, "a piece not taken whole while more is needed");
      offset += n;
      continue;
    }
    out.state = step.state;
    if (step.state == State::kDone) {
      FUZZ_CHECK(step.consumed >= 1 && step.consumed <= n, std::to_string(step.consumed));
      out.headEnd = offset + step.consumed;
      out.response = parser.response();
    } else {
      out.error = parser.error().message;
    }
    // A finished parser takes nothing more.
    const auto again = parser.feed("HTTP/1.1 200 OK\r\n\r\n");
    FUZZ_CHECK(again.state == step.state && again.consumed == 0, "fed after the end");
    return out;
  }
  return out;
}

struct BodyOutcome {
  std::string error;  // empty when the body was read (or cut short: see complete)
  std::string body;
  size_t used = 0;
  bool complete = false;
};

// Feeds raw to a body reader as the connection would deliver it, then ends the
// connection when the body is not complete.
BodyOutcome readBody(Response resp, std::string_view raw, trvx::fuzz::Pieces* pieces) {
  BodyOutcome out;
  auto reader = BodyReader::start(resp, "POST");
  if (!reader.ok()) {
    out.error = "start: " + reader.error().message;
    return out;
  }
  size_t offset = 0;
  while (offset < raw.size() && !reader->complete()) {
    const size_t n = pieces ? std::min(pieces->size(), raw.size() - offset) : raw.size();
    auto used = reader->feed(raw.substr(offset, n), out.body);
    if (!used.ok()) {
      out.error = used.error().message;
      return out;
    }
    FUZZ_CHECK(used.value() <= n, "used more than given");
    out.used += used.value();
    if (used.value() < n) {
      FUZZ_CHECK(reader->complete(), "stopped early without being complete");
      break;
    }
    offset += n;
  }
  if (!reader->complete()) {
    const auto end = reader->finish();
    if (!end.ok()) out.error = end.error().message;
  }
  out.complete = reader->complete();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trvx::fuzz::Input in(data, size);
  trvx::fuzz::Pieces pieces(in.u64());
  const std::string_view input = in.rest();

  const HeadOutcome whole = parseHead(input, nullptr);
  const HeadOutcome split = parseHead(input, &pieces);
  FUZZ_CHECK(same(whole, split), "whole: " + describe(whole) + "\nsplit: " + describe(split));
  if (whole.state != State::kDone) return 0;

  size_t held = whole.response.version.size() + whole.response.statusText.size();
  for (const auto& [n, v] : whole.response.fields) held += n.size() + v.size();
  FUZZ_CHECK(held <= whole.headEnd, std::to_string(held));

  const std::string_view raw = input.substr(whole.headEnd);
  const BodyOutcome a = readBody(whole.response, raw, nullptr);
  const BodyOutcome b = readBody(whole.response, raw, &pieces);
  FUZZ_CHECK(a.error == b.error, show(a.error) + " vs " + show(b.error));
  if (a.error.empty()) {
    FUZZ_CHECK(a.body == b.body && a.used == b.used && a.complete == b.complete,
               show(a.body) + " vs " + show(b.body));
  }
  return 0;
}
