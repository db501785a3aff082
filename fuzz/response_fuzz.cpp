// The reply head parser fed in random-sized pieces: the outcome (state, where
// the head ends, the parsed reply or the error) is the same as when the whole
// input is fed at once, and the parsed reply never holds more bytes than
// arrived. Obsolete line folding: a head read with folds reads the same once
// a reference here has unfolded it, and a parsed reply written out again with
// folds put into its values reads back the same. A finished head then goes
// through the body reader (framing, chunked, gzip), again in pieces against
// all at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The head's lines, each without its LF and one CR before it.
std::vector<std::string> headLines(std::string_view head) {
  std::vector<std::string> lines;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

// The head with each obsolete line fold replaced as RFC 9112 5.2 has a user
// agent do it before reading a value: the blanks before the line end, the
// line end and the blanks that start the next line become one space. Lines
// end in CR LF afterwards. Only for a head that was read whole, in which
// every line starting with a blank follows a field line.
std::string unfoldHead(std::string_view head) {
  std::vector<std::string> lines;
  for (std::string& line : headLines(head)) {
    if (lines.empty() || line.empty() || !isBlank(line.front())) {
      lines.push_back(std::move(line));
      continue;
    }
    std::string& joined = lines.back();
    while (!joined.empty() && isBlank(joined.back())) joined.pop_back();
    const size_t text = std::min(line.find_first_not_of(" \t"), line.size());
    joined += ' ';
    joined.append(line, text);
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// The reply written out again, with folds put in where they change nothing:
// at single spaces between two other bytes of a value, before a value, and as
// lines of blanks after a field. Line ends CR LF or LF.
std::string refold(const Response& r, trvx::fuzz::Pieces& rng) {
  const auto lineEnd = [&] { return (rng.next() & 3) == 0 ? "\n" : "\r\n"; };
  const auto blanks = [&] {
    std::string b;
    for (uint64_t n = 1 + rng.next() % 3; n > 0; --n) b += (rng.next() & 1) ? ' ' : '\t';
    return b;
  };
  std::string out = r.version + " " + r.statusText + lineEnd();
  for (const auto& [name, value] : r.fields) {
    out += name + ":";
    if (!value.empty() && rng.next() % 4 == 0) out += lineEnd();
    out += blanks();
    for (size_t i = 0; i < value.size(); ++i) {
      const bool between = i > 0 && i + 1 < value.size() && value[i] == ' ' &&
                           !isBlank(value[i - 1]) && !isBlank(value[i + 1]);
      if (between && rng.next() % 2 == 0) {
        out += lineEnd() + blanks();
      } else {
        out += value[i];
      }
    }
    out += lineEnd();
    if (rng.next() % 8 == 0) out += blanks() + lineEnd();
  }
  return out + lineEnd();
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
  const uint64_t seed = in.u64();
  trvx::fuzz::Pieces pieces(seed);
  const std::string_view input = in.rest();

  const HeadOutcome whole = parseHead(input, nullptr);
  const HeadOutcome split = parseHead(input, &pieces);
  FUZZ_CHECK(same(whole, split), "whole: " + describe(whole) + "\nsplit: " + describe(split));
  if (whole.state != State::kDone) return 0;

  size_t held = whole.response.version.size() + whole.response.statusText.size();
  for (const auto& [n, v] : whole.response.fields) held += n.size() + v.size();
  FUZZ_CHECK(held <= whole.headEnd, std::to_string(held));

  const std::string unfolded = unfoldHead(input.substr(0, whole.headEnd));
  HeadOutcome expected = whole;
  expected.headEnd = unfolded.size();
  const HeadOutcome plain = parseHead(unfolded + std::string(input.substr(whole.headEnd)), nullptr);
  FUZZ_CHECK(same(plain, expected), "unfolded " + show(unfolded) + ": " + describe(plain) +
                                        "\nfolded: " + describe(whole));

  trvx::fuzz::Pieces foldChoices(~seed);
  const std::string folded = refold(whole.response, foldChoices);
  expected.headEnd = folded.size();
  const HeadOutcome again = parseHead(folded, &pieces);
  FUZZ_CHECK(same(again, expected), "refolded " + show(folded) + ": " + describe(again) +
                                        "\noriginal: " + describe(whole));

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
