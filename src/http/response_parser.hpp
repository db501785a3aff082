// Reading the head of an HTTP/1.1 reply (status line and header section) from
// bytes as they arrive, skipping interim 1xx replies. Sans-I/O: the caller
// reads the connection and feeds what it got.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace trvx::http {

// All header sections read for one request (status lines, field lines and line
// ends of interim replies and of the final reply together) may not exceed this.
inline constexpr std::size_t kMaxHeaderBytes = 10485760;

// The head of a final reply.
struct Response {
  std::string version;     // "HTTP/" digit "." digit, as sent
  std::string statusText;  // after the version's space, further leading spaces removed
  int statusCode = 0;      // the three digits that start statusText
  // Header fields in arrival order, names as sent, values trimmed of spaces and
  // tabs, a folded value joined with one space at each fold.
  std::vector<std::pair<std::string, std::string>> fields;

  // Value of the first field with that name (ASCII case-insensitive); the
  // view points into fields and lives as long as they are unchanged.
  std::optional<std::string_view> field(std::string_view name) const;
  // Values of every field with that name, in arrival order; views into fields.
  std::vector<std::string_view> fieldValues(std::string_view name) const;
  // Removes every field with that name; returns how many were removed.
  std::size_t removeFields(std::string_view name);
  // Whether the connection may carry another request once this reply's body
  // has been read: not when a Connection field lists "close" (any case, in any
  // of its comma-separated options), nor for an HTTP/1.0 (or older) reply
  // unless it lists "keep-alive".
  bool keepsConnection() const;
};

// Splits one header field line (its line end removed) into name and value,
// the value trimmed of spaces and tabs. Returns nothing when the name is not
// an HTTP token or is empty, the colon is missing, or the value holds a
// control byte other than a tab (NUL, a bare CR, ...). Views point into line.
std::optional<std::pair<std::string_view, std::string_view>> splitFieldLine(std::string_view line);

// Whether line (its line end removed) continues the field line before it:
// obsolete line folding, a line that starts with a space or a tab.
bool isFoldLine(std::string_view line);

// What a fold line adds to the value it continues: the line trimmed of spaces
// and tabs (empty for a line of blanks). Nothing when it holds a control byte
// other than a tab. The view points into line.
std::optional<std::string_view> foldedText(std::string_view line);

// Incremental reader of one request's reply head. Feed the bytes read from the
// connection in pieces of any size until feed() reports kDone or kError.
// Lines end with CR LF or with a bare LF. Interim replies (100..199 except
// 101) are read and dropped. Memory stays within a small multiple of
// kMaxHeaderBytes whatever arrives, and every byte is looked at once.
//
// Causes, checked in this order on a status line:
//   no space, or a bare CR inside it    "malformed HTTP response %q" (the line)
//   code not three digits               "malformed HTTP status code %q"
//   version not "HTTP/" digit "." digit "malformed HTTP version %q"
// Any other byte of the status line (a NUL, say) is kept in statusText.
// A line that starts with a space or a tab continues the field before it
// (obsolete line folding): the fold and the blanks around it become one space
// in that field's value. Such a line right after a status line gives
// "malformed MIME header initial line: %q"; one holding a control byte, and a
// field line that is no "name: value" (see splitFieldLine), give "malformed
// MIME header line: %q". More than kMaxHeaderBytes head bytes give "reply
// headers exceeded 10485760 bytes; exchange aborted".
class ResponseHeadParser {
 public:
  enum class State { kNeedMore, kDone, kError };
  struct Step {
    State state;
    // kDone: bytes of the last piece that belong to the head; the rest of that
    // piece is the start of the body. kNeedMore: the whole piece. kError: 0.
    std::size_t consumed;
  };

  Step feed(std::string_view piece);

  State state() const { return state_; }
  // Valid once feed() reported kDone.
  const Response& response() const { return response_; }
  Response takeResponse() { return std::move(response_); }
  // Valid once feed() reported kError: the cause, in the system's wording.
  const Error& error() const { return error_; }

 private:
  void processLine(std::string_view line);
  void processStatusLine(std::string_view line);
  void processFieldLine(std::string_view line);
  void processContinuationLine(std::string_view line);
  void fail(std::string message);

  State state_ = State::kNeedMore;
  bool inFields_ = false;        // the status line of the current reply has been read
  std::size_t headerBytes_ = 0;  // head bytes seen so far, across interim replies
  std::string line_;             // the unfinished line carried between pieces
  Response response_;
  Error error_;
};

}  // namespace trvx::http
