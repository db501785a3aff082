// A CA bundle file's text as OpenSSL's PEM reader sees it, fed as it is read,
// without I/O: only the parts that reader can take anything from are kept.
//
// OpenSSL reads a bundle file (PEM_X509_INFO_read_bio over a FILE, as its
// file lookup opens it) in pieces: fgets of at most 254 bytes, each ending at
// a line feed or at that size, and cut at its first NUL byte (the piece is
// taken as a C string). Between blocks it skips every piece that does not
// begin "-----BEGIN " (after a UTF-8 byte order mark), and stops reading the
// file at the first empty piece (the end of the file, a read error, or a
// piece that begins with a NUL byte): what came before is what the file
// holds. Inside a block it reads up to the first piece that begins
// "-----END "; an empty piece there fails the whole file, and then OpenSSL
// takes nothing from it.
//
// PemPieces keeps every piece of every block verbatim and drops the pieces
// between blocks that OpenSSL skips, so OpenSSL reads the same certificates
// from kept() as from the file: the comments of a bundle, however long, cost
// no memory. It stops at the point where OpenSSL stops reading, so a file
// OpenSSL reads only the start of (a device of zeros) is read no further.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace trvx::tls {

class PemPieces {
 public:
  // Keeps at most maxKept bytes; past that, tooLarge().
  explicit PemPieces(size_t maxKept) : maxKept_(maxKept) {}

  // The next bytes of the file. Bytes fed after done() are ignored.
  void feed(std::string_view bytes);
  // The end of the file, or a read error (which OpenSSL's reading takes for
  // the end of the file).
  void finish();

  // Whether OpenSSL's reading has stopped, or tooLarge(): no more input is
  // needed.
  bool done() const { return state_ != State::kReading; }
  // Whether the blocks' pieces came to more than maxKept bytes (kept() is
  // then incomplete).
  bool tooLarge() const { return state_ == State::kTooLarge; }
  // Text OpenSSL reads the same certificates from as from the file so far
  // (and, once done() without tooLarge(), as from the whole file).
  const std::string& kept() const& { return kept_; }
  std::string kept() && { return std::move(kept_); }

  // The longest piece OpenSSL reads (fgets with a buffer of 255 bytes).
  static constexpr size_t kMaxPiece = 254;

 private:
  enum class State { kReading, kEnded, kTooLarge };
  void piece(std::string_view p);
  // Appends text to kept_; false (and tooLarge()) past maxKept_.
  bool keep(std::string_view text);

  size_t maxKept_;
  State state_ = State::kReading;
  bool inBlock_ = false;
  std::string partial_;  // the start of a piece the bytes so far have not completed
  std::string kept_;
};

}  // namespace trvx::tls
