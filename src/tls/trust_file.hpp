// A CA bundle file (PEM certificates one after another, as
// /etc/ssl/certs/ca-certificates.crt or the Red Hat family's
// tls-ca-bundle.pem) indexed by subject, without I/O and without OpenSSL.
//
// The index stands in for OpenSSL's reading of the whole file, which loads
// all of it or, when any block fails, none of it. So it is made only from a
// file this reader can vouch that OpenSSL reads whole and the same way:
// "-----BEGIN CERTIFICATE-----" blocks of base64 lines of 64 characters
// (the last one shorter), with LF or CR LF line ends, each holding one
// certificate that x509::certificateSubject accepts, and between the blocks
// lines of any text that begin with neither "-----" nor a byte order mark. For
// anything else (other PEM blocks, headers, long lines, NUL bytes, ...)
// indexTrustFile says it is not sure, and the caller reads the file with
// OpenSSL as before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trvx::tls {

// How much of each certificate indexTrustFile reads.
enum class IndexDepth {
  // Every certificate whole, with the checks above: the index holds what
  // OpenSSL reads from the file.
  kWhole,
  // Each certificate only as far as its subject (x509::subjectInPrefix), the
  // rest of its block only as far as its end line; the text between blocks
  // as for kWhole. Such an index vouches for less: if OpenSSL reads the file
  // at all, it reads certificates with these subjects, in this order. A
  // subject it lacks (lacksSubject) is in no certificate OpenSSL takes from
  // the file; whether OpenSSL takes one it holds, only a kWhole index tells
  // (completeTrustFileIndex).
  kSubjects,
};

class TrustFileIndex {
 public:
  // The number of certificates.
  size_t size() const { return entries_.size(); }
  // The DER bytes of certificate i (in file order); with kSubjects, only as
  // far as the line that completes its subject.
  std::string_view der(size_t i) const {
    return std::string_view(der_).substr(entries_[i].offset, entries_[i].size);
  }
  // The DER Name of certificate i's subject.
  std::string_view subject(size_t i) const {
    return std::string_view(der_).substr(entries_[i].subjectOffset, entries_[i].subjectSize);
  }
  // x509::nameKey of the subject of certificate i; empty with kSubjects.
  const std::string& subjectKey(size_t i) const { return entries_[i].key; }

  // The positions of the certificates whose subject has the name key
  // subjectKey, in file order; kWhole only.
  std::vector<size_t> withSubject(std::string_view subjectKey) const;
  // Whether no certificate's subject has the name key subjectKey, for sure:
  // false when one has it, or (kSubjects) one cannot be compared with it.
  bool lacksSubject(std::string_view subjectKey) const;

 private:
  friend std::optional<TrustFileIndex> indexTrustFile(std::string_view text, IndexDepth depth);
  friend std::optional<TrustFileIndex> completeTrustFileIndex(std::string_view text,
                                                              const TrustFileIndex& subjects);
  struct Entry {
    size_t offset;  // in der_
    size_t size;
    size_t subjectOffset;  // in der_
    size_t subjectSize;
    std::string key;  // kWhole
    // kSubjects: where the block's lines after the subject begin in the
    // text, and whether the last line of its base64 was among those read.
    size_t resume;
    bool lastLineSeen;
  };
  IndexDepth depth_ = IndexDepth::kWhole;
  std::string der_;  // every certificate's bytes, one after another
  std::vector<Entry> entries_;
};

// Indexes the bundle text to depth, or nullopt when it is not sure (see
// above). A text without any block is an index without entries.
std::optional<TrustFileIndex> indexTrustFile(std::string_view text,
                                             IndexDepth depth = IndexDepth::kWhole);

// The kWhole index of text from its kSubjects index, subjects: what
// indexTrustFile(text) gives, without reading again what subjects read.
std::optional<TrustFileIndex> completeTrustFileIndex(std::string_view text,
                                                     const TrustFileIndex& subjects);

}  // namespace trvx::tls
