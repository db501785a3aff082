#include "tls/pem_pieces.hpp"

#include <algorithm>
#include <cstring>

namespace trvx::tls {

namespace {

// Character arrays, not string_views: a view's pointer would cost every run a
// relocation at start.
constexpr char kBeginPrefix[] = "-----BEGIN ";
constexpr char kEndPrefix[] = "-----END ";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The piece as a C string: up to its first NUL byte.
std::string_view asCString(std::string_view p) {
  if (p.empty()) return p;  // memchr must not see a view's null pointer
  const void* nul = std::memchr(p.data(), '\0', p.size());
  return nul == nullptr
             ? p
             : p.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - p.data()));
}

}  // namespace

void PemPieces::feed(std::string_view bytes) {
  // Where the bytes hold their next NUL; found once, not once a piece.
  const char* nul = static_cast<const char*>(std::memchr(bytes.data(), '\0', bytes.size()));
  while (!bytes.empty() && !done()) {
    if (partial_.empty()) {
      // At the start of a line. Up to the last line feed before the next
      // '-' or NUL, no piece can begin or end a block or be empty: those
      // lines are kept in a block, and dropped between blocks, whole.
      const size_t dash = bytes.find('-');
      const size_t stop =
          nul == nullptr ? dash : std::min(dash, static_cast<size_t>(nul - bytes.data()));
      const size_t lastLine = bytes.substr(0, stop).rfind('\n');
      if (lastLine != std::string_view::npos) {
        const size_t run = lastLine + 1;
        if (inBlock_ && !keep(bytes.substr(0, run))) return;
        bytes.remove_prefix(run);
        continue;
      }
    }
    // One piece: it goes on to the next line feed, or to kMaxPiece bytes.
    const size_t room = kMaxPiece - partial_.size();
    const std::string_view window = bytes.substr(0, room);
    const void* newline = std::memchr(window.data(), '\n', window.size());
    const size_t take =
        newline != nullptr
            ? static_cast<size_t>(static_cast<const char*>(newline) - window.data()) + 1
            : window.size();
    const bool complete = newline != nullptr || take == room;
    if (!complete) {
      partial_.append(bytes.data(), take);
      return;
    }
    if (partial_.empty()) {
      piece(bytes.substr(0, take));
    } else {
      partial_.append(bytes.data(), take);
      piece(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(take);
    if (nul != nullptr && nul < bytes.data()) {
      nul = static_cast<const char*>(std::memchr(bytes.data(), '\0', bytes.size()));
    }
  }
}

bool PemPieces::keep(std::string_view text) {
  if (kept_.size() + text.size() > maxKept_) {
    state_ = State::kTooLarge;
    return false;
  }
  kept_.append(text);
  return true;
}

void PemPieces::finish() {
  if (done()) return;
  if (!partial_.empty()) {
    const std::string last = std::move(partial_);
    partial_.clear();
    piece(last);
  }
  // fgets finds nothing more: an empty piece.
  piece({});
}

void PemPieces::piece(std::string_view p) {
  if (done()) return;
  const std::string_view text = asCString(p);
  if (text.empty()) {
    // OpenSSL stops reading here. It finds the end of kept() at the same
    // point, and takes from it what it takes from the file: between blocks,
    // the blocks before; inside one, nothing, as the file fails.
    state_ = State::kEnded;
    return;
  }
  if (!inBlock_) {
    std::string_view line = text;
    if (line.size() > 3 && startsWith(line, kByteOrderMark)) line.remove_prefix(3);
    // Every piece that may begin a block is kept, with all that follows it up
    // to a piece that ends a block: keeping a piece that OpenSSL skips
    // changes nothing it reads, and after such an end piece OpenSSL is
    // between blocks whether it had begun one or not.
    if (!startsWith(line, kBeginPrefix)) return;
    inBlock_ = true;
  } else if (startsWith(text, kEndPrefix)) {
    inBlock_ = false;
  }
  keep(p);
}

}  // namespace trvx::tls
