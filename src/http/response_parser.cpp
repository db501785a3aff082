#include "http/response_parser.hpp"

#include <cstring>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace trvx::http {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 tchar: the bytes a field name may hold.
bool isTokenChar(char c) {
  if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Field values may carry tabs and bytes from 0x80 up, never other controls:
// a NUL or a stray CR in a value is how responses get split.
bool isValueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return c == '\t' || (u >= 0x20 && u != 0x7f);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "HTTP/" digit "." digit, nothing more.
bool isValidVersion(std::string_view v) {
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' &&
         isDigit(v[7]);
}

bool isInterim(int code) { return code >= 100 && code <= 199 && code != 101; }

}  // namespace

std::optional<std::string_view> Response::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (text::equalsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Response::fieldValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields) {
    if (text::equalsIgnoreCase(n, name)) values.emplace_back(v);
  }
  return values;
}

bool Response::keepsConnection() const {
  // Connection options are case-insensitive tokens and may come in one list
  // or spread over several fields.
  const auto lists = [this](std::string_view option) {
    for (std::string_view value : fieldValues("Connection")) {
      while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view token = value.substr(0, comma);
        while (!token.empty() && isBlank(token.front())) token.remove_prefix(1);
        while (!token.empty() && isBlank(token.back())) token.remove_suffix(1);
        if (text::equalsIgnoreCase(token, option)) return true;
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    }
    return false;
  };
  if (lists("close")) return false;
  // Before HTTP/1.1 a connection persists only when the server says so.
  const bool beforeHttp11 = version < "HTTP/1.1";
  return !beforeHttp11 || lists("keep-alive");
}

std::size_t Response::removeFields(std::string_view name) {
  return std::erase_if(fields,
                       [name](const auto& f) { return text::equalsIgnoreCase(f.first, name); });
}

std::optional<std::pair<std::string_view, std::string_view>> splitFieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!isTokenChar(c)) return std::nullopt;
  }
  const std::string_view value = line.substr(colon + 1);
  for (char c : value) {
    if (!isValueChar(c)) return std::nullopt;
  }
  return std::make_pair(name, trimBlanks(value));
}

bool isFoldLine(std::string_view line) { return !line.empty() && isBlank(line.front()); }

std::optional<std::string_view> foldedText(std::string_view line) {
  for (char c : line) {
    if (!isValueChar(c)) return std::nullopt;
  }
  return trimBlanks(line);
}

ResponseHeadParser::Step ResponseHeadParser::feed(std::string_view piece) {
  if (state_ != State::kNeedMore) return {state_, 0};
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::string_view rest = piece.substr(pos);
    const void* lf = std::memchr(rest.data(), '\n', rest.size());
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1 : rest.size();
    // Every byte up to the LF of the empty line ends belongs to the head, so
    // the limit can be enforced before a line is complete: an endless line
    // fails as soon as it crosses the limit instead of filling memory.
    if (take > kMaxHeaderBytes - headerBytes_) {
      fail("reply headers exceeded " + std::to_string(kMaxHeaderBytes) +
           " bytes; exchange aborted");
      return {state_, 0};
    }
    headerBytes_ += take;
    pos += take;
    if (!lf) {
      line_.append(rest);
      break;
    }
    std::string_view line = rest.substr(0, take - 1);
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    processLine(line);
    line_.clear();
    if (state_ == State::kDone) return {state_, pos};
    if (state_ == State::kError) return {state_, 0};
  }
  return {state_, piece.size()};
}

void ResponseHeadParser::processLine(std::string_view line) {
  if (!inFields_) {
    processStatusLine(line);
    return;
  }
  if (!line.empty()) {
    processFieldLine(line);
    return;
  }
  // End of a header section.
  if (isInterim(response_.statusCode)) {
    response_ = Response{};
    inFields_ = false;
    return;
  }
  line_.shrink_to_fit();
  state_ = State::kDone;
}

void ResponseHeadParser::processStatusLine(std::string_view line) {
  // A bare CR is how a reply smuggles in lines of its own (RFC 9112 2.2 lets
  // a recipient refuse it). Every other byte of the reason phrase, NUL
  // included, is kept and printed as the relay sent it.
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.find('\r') != std::string_view::npos) {
    fail("malformed HTTP response " + text::quote(line));
    return;
  }
  const std::string_view version = line.substr(0, space);
  std::string_view statusText = line.substr(space + 1);
  while (!statusText.empty() && statusText.front() == ' ') statusText.remove_prefix(1);
  const std::string_view code = statusText.substr(0, statusText.find(' '));
  if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2])) {
    fail("malformed HTTP status code " + text::quote(code));
    return;
  }
  if (!isValidVersion(version)) {
    fail("malformed HTTP version " + text::quote(version));
    return;
  }
  response_.version = version;
  response_.statusText = statusText;
  response_.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  inFields_ = true;
}

void ResponseHeadParser::processFieldLine(std::string_view line) {
  if (isFoldLine(line)) {
    processContinuationLine(line);
    return;
  }
  const auto split = splitFieldLine(line);
  if (!split) {
    fail("malformed MIME header line: " + text::quote(line));
    return;
  }
  response_.fields.emplace_back(split->first, split->second);
}

void ResponseHeadParser::processContinuationLine(std::string_view line) {
  // Obsolete line folding (RFC 9112 5.2): the line continues the field before
  // it. The fold, with the blanks on both sides of it, becomes one space
  // before anything reads the value, so a folded Content-Length or Location
  // counts. Right after the status line there is no field to continue.
  if (response_.fields.empty()) {
    fail("malformed MIME header initial line: " + text::quote(line));
    return;
  }
  const auto more = foldedText(line);
  if (!more) {
    fail("malformed MIME header line: " + text::quote(line));
    return;
  }
  if (more->empty()) return;
  std::string& value = response_.fields.back().second;
  if (!value.empty()) value += ' ';
  value += *more;
}

void ResponseHeadParser::fail(std::string message) {
  state_ = State::kError;
  error_.message = std::move(message);
  response_ = Response{};
  line_ = std::string();
}

}  // namespace trvx::http
