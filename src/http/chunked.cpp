/*
 * Decodes a chunked body as a state machine whose whole position lives in members, so the input
 * may be split at any byte. Each size line leads to that many data bytes and their line end, then
 * to the next size line; a size of zero leads to the trailer lines instead. Data is copied in
 * runs, trailer lines are gathered whole, and the rest is read byte by byte.
 */
#include "http/chunked.hpp"

#include <algorithm>

#include "http/response_parser.hpp"
#include "text/quote.hpp"

namespace trvx::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Drops the gathered trailer line. detail is an owned string, so a message quoting that line stays
// intact.
Error ChunkedDecoder::fail(std::string detail) {
  error_ = Error{"malformed chunked encoding: " + std::move(detail)};
  trailerLine_ = std::string();
  return *error_;
}

Result<std::size_t> ChunkedDecoder::feed(std::string_view in, std::string& out) {
  if (error_) return *error_;
  std::size_t pos = 0;
  while (pos < in.size() && state_ != State::kDone) {
    if (state_ == State::kData) {
      // Compared in 64 bits, since a chunk size may exceed size_t; the result is bounded by the
      // input left.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - pos));
      out.append(in.substr(pos, n));
      pos += n;
      size_ -= n;
      // size_ is zero again at this point, which the next size line relies on when it accumulates
      // digits.
      if (size_ == 0) state_ = State::kDataEnd;
      continue;
    }
    if (state_ == State::kTrailer) {
      const std::size_t lf = in.find('\n', pos);
      const std::size_t take = (lf == std::string_view::npos ? in.size() : lf + 1) - pos;
      // trailerBytes_ never exceeds the limit, so the subtraction cannot wrap. Counting before
      // appending also bounds the memory held by a line that never ends.
      if (take > kMaxTrailerBytes - trailerBytes_) {
        return fail("trailer section exceeds " + std::to_string(kMaxTrailerBytes) + " bytes");
      }
      trailerBytes_ += take;
      trailerLine_.append(in.substr(pos, take));
      pos += take;
      // No line end yet: the piece stays in trailerLine_ and the next call continues it.
      if (lf == std::string_view::npos) break;
      std::string_view line = trailerLine_;
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        state_ = State::kDone;
        trailerLine_ = std::string();
        break;
      }
      // Trailer fields are dropped, but a line that is no field means the
      // framing is off. A fold continues the field before it, as in the
      // header section.
      const bool valid = isFoldLine(line) ? sawTrailerField_ && foldedText(line).has_value()
                                          : splitFieldLine(line).has_value();
      if (!valid) return fail("invalid trailer line " + text::quote(line));
      sawTrailerField_ = true;
      trailerLine_.clear();
      continue;
    }

    const char c = in[pos++];
    if (state_ == State::kDataEnd || state_ == State::kDataCr) {
      if (c == '\n') {
        state_ = State::kSize;
      } else if (c == '\r' && state_ == State::kDataEnd) {
        state_ = State::kDataCr;
      } else {
        return fail("missing line end after chunk data");
      }
      continue;
    }

    // The chunk-size line.
    if (++lineBytes_ > kMaxChunkLineBytes) {
      return fail("chunk size line longer than " + std::to_string(kMaxChunkLineBytes) + " bytes");
    }
    bool lineEnded = false;
    switch (state_) {
      case State::kSize: {
        const int digit = hexValue(c);
        if (digit >= 0) {
          // Another shift would lose the top bits. A "1" followed by fifteen zeros still fits, but
          // a further digit is refused. In the normal case "1a" goes from 1 to 26.
          if (size_ > (UINT64_MAX >> 4)) return fail("chunk size does not fit in 64 bits");
          size_ = (size_ << 4) | static_cast<std::uint64_t>(digit);
          sawDigit_ = true;
          break;
        }
        // A line must start with a digit, so an empty line or a bare extension is not taken as
        // size zero.
        if (!sawDigit_) return fail("invalid chunk size");
        if (c == ' ' || c == '\t') {
          state_ = State::kSizeBlank;
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeCr;
        } else if (c == '\n') {
          lineEnded = true;
        } else {
          return fail("invalid chunk size");
        }
        break;
      }
      case State::kSizeBlank:
        if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeCr;
        } else if (c == '\n') {
          lineEnded = true;
        } else if (c != ' ' && c != '\t') {
          return fail("invalid chunk size");
        }
        break;
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeCr;
        } else if (c == '\n') {
          lineEnded = true;
        } else if (c == '\0') {
          return fail("invalid chunk extension");
        }
        break;
      case State::kSizeCr:
        if (c != '\n') return fail("invalid chunk size line end");
        lineEnded = true;
        break;
      default:
        break;
    }
    if (lineEnded) {
      lineBytes_ = 0;
      sawDigit_ = false;
      // size_ is kept, not reset, because the data state counts it down.
      state_ = size_ == 0 ? State::kTrailer : State::kData;
    }
  }
  return pos;
}

}  // namespace trvx::http
