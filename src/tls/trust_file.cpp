#include "tls/trust_file.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "tls/x509_der.hpp"

namespace trvx::tls {

namespace {

// Character arrays, not string_views: a view's pointer would cost every run a
// relocation at start.
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";
constexpr char kDashes[] = "-----";
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
// Base64 characters a line of a block holds, but for the last line.
constexpr size_t kBase64LineChars = 64;
// Longest line read between blocks. OpenSSL reads lines in pieces of 254
// bytes, and a piece after the first could begin a block it sees and this
// reader does not.
constexpr size_t kMaxTextLine = 200;
constexpr uint8_t kNotBase64 = 0xFF;
constexpr uint8_t kPadding = 0xFE;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> makeBase64Table() {
  std::array<uint8_t, 256> table{};
  for (uint8_t& v : table) v = kNotBase64;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  table[static_cast<unsigned char>(kPad)] = kPadding;
  return table;
}
constexpr std::array<uint8_t, 256> kBase64 = makeBase64Table();

// Decodes one line of base64 (a multiple of four characters; "=" only as
// the last one or two, which ends the data) onto out. False for anything
// else. Bits beyond the last whole byte are dropped, as OpenSSL drops them.
// *padded tells whether the line ended in padding.
bool appendBase64Line(std::string& out, std::string_view line, bool* padded) {
  if (line.empty() || line.size() % 4 != 0) return false;
  char bytes[kBase64LineChars / 4 * 3];
  size_t n = 0;
  *padded = false;
  for (size_t i = 0; i < line.size(); i += 4) {
    const uint8_t a = kBase64[static_cast<unsigned char>(line[i])];
    const uint8_t b = kBase64[static_cast<unsigned char>(line[i + 1])];
    const uint8_t c = kBase64[static_cast<unsigned char>(line[i + 2])];
    const uint8_t d = kBase64[static_cast<unsigned char>(line[i + 3])];
    if (((a | b | c | d) & 0xC0) == 0) {
      const uint32_t group = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
      bytes[n++] = static_cast<char>(group >> 16);
      bytes[n++] = static_cast<char>((group >> 8) & 0xFF);
      bytes[n++] = static_cast<char>(group & 0xFF);
      continue;
    }
    // Padding: only in the last group of the line, in its last one or two
    // places ("xx==" or "xxx=").
    if (i + 4 != line.size() || ((a | b) & 0xC0) != 0 || d != kPadding ||
        (c != kPadding && (c & 0xC0) != 0)) {
      return false;
    }
    const uint32_t group =
        (uint32_t{a} << 18) | (uint32_t{b} << 12) | (c == kPadding ? 0 : uint32_t{c} << 6);
    bytes[n++] = static_cast<char>(group >> 16);
    if (c != kPadding) bytes[n++] = static_cast<char>((group >> 8) & 0xFF);
    *padded = true;
  }
  out.append(bytes, n);
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Takes the next line off the front of text, without its LF or CR LF.
std::string_view takeLine(std::string_view& text) {
  const size_t newline = text.find('\n');
  std::string_view line = text.substr(0, newline);
  text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Decodes one line of a block onto der: base64 lines of 64 characters, the
// last one shorter or padded. lastLineSeen tells whether that last line has
// come. False when not sure.
bool decodeBlockLine(std::string& der, std::string_view line, bool& lastLineSeen) {
  bool padded = false;
  if (lastLineSeen || line.size() > kBase64LineChars || !appendBase64Line(der, line, &padded)) {
    return false;
  }
  lastLineSeen = padded || line.size() < kBase64LineChars;
  return true;
}

}  // namespace

std::vector<size_t> TrustFileIndex::withSubject(std::string_view subjectKey) const {
  std::vector<size_t> found;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == subjectKey) found.push_back(i);
  }
  return found;
}

bool TrustFileIndex::lacksSubject(std::string_view subjectKey) const {
  if (depth_ == IndexDepth::kWhole) return withSubject(subjectKey).empty();
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (x509::compareNameKey(subject(i), subjectKey) != x509::NameMatch::kDiffers) return false;
  }
  return true;
}

std::optional<TrustFileIndex> indexTrustFile(std::string_view text, IndexDepth depth) {
  // OpenSSL reads lines as C strings: a NUL byte would end one early.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string_view whole = text;
  TrustFileIndex index;
  index.depth_ = IndexDepth::kSubjects;
  while (!text.empty()) {
    const std::string_view line = takeLine(text);
    if (line.size() > kMaxTextLine) return std::nullopt;
    if (!startsWith(line, kByteOrderMark) && !startsWith(line, kDashes)) continue;
    if (line != kBegin) return std::nullopt;
    // The block's lines as far as the one that completes the subject.
    TrustFileIndex::Entry entry{index.der_.size(), 0, 0, 0, {}, 0, false};
    for (size_t needed = 0;;) {
      // An end, or the end of the text, before the subject: not sure.
      if (text.empty()) return std::nullopt;
      const std::string_view blockLine = takeLine(text);
      if (blockLine == kEnd || !decodeBlockLine(index.der_, blockLine, entry.lastLineSeen)) {
        return std::nullopt;
      }
      const std::string_view der = std::string_view(index.der_).substr(entry.offset);
      if (der.size() < needed) continue;
      const x509::PrefixSubject subject = x509::subjectInPrefix(der);
      if (subject.status == x509::PrefixSubject::kNotSure) return std::nullopt;
      if (subject.status == x509::PrefixSubject::kNeedMore) {
        needed = subject.needed;
        continue;
      }
      entry.size = der.size();
      entry.subjectOffset = static_cast<size_t>(subject.name.data() - index.der_.data());
      entry.subjectSize = subject.name.size();
      break;
    }
    // The rest of the block is read only as far as its end line.
    // OpenSSL ends the block at the first line that begins "-----END ";
    // base64 has no '-', so the first '-' must begin this block's end line.
    // Whatever else the lines before it hold, OpenSSL decodes the same bytes
    // up to the subject from them, or fails to read the file.
    entry.resume = whole.size() - text.size();
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos || (dash > 0 && text[dash - 1] != '\n')) {
      return std::nullopt;
    }
    text.remove_prefix(dash);
    if (takeLine(text) != kEnd) return std::nullopt;
    index.entries_.push_back(std::move(entry));
  }
  if (depth == IndexDepth::kSubjects) return index;
  return completeTrustFileIndex(whole, index);
}

std::optional<TrustFileIndex> completeTrustFileIndex(std::string_view text,
                                                     const TrustFileIndex& subjects) {
  TrustFileIndex index;
  index.der_.reserve(text.size() / 4 * 3);
  index.entries_.reserve(subjects.entries_.size());
  for (const TrustFileIndex::Entry& entry : subjects.entries_) {
    const size_t offset = index.der_.size();
    index.der_.append(subjects.der_, entry.offset, entry.size);
    // The lines after the subject, up to the end line the subjects index found.
    std::string_view rest = text.substr(entry.resume);
    bool lastLineSeen = entry.lastLineSeen;
    for (std::string_view line = takeLine(rest); line != kEnd; line = takeLine(rest)) {
      if (!decodeBlockLine(index.der_, line, lastLineSeen)) return std::nullopt;
    }
    const std::string_view der = std::string_view(index.der_).substr(offset);
    std::optional<x509::CertificateSubject> subject = x509::certificateSubject(der);
    if (!subject) return std::nullopt;
    const auto subjectOffset = static_cast<size_t>(subject->name.data() - index.der_.data());
    index.entries_.push_back({offset, der.size(), subjectOffset, subject->name.size(),
                              std::move(subject->key), 0, false});
  }
  return index;
}

}  // namespace trvx::tls
