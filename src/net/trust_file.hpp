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

namespace trvx::net {

class TrustFileIndex {
 public:
  // The number of certificates.
  size_t size() const { return entries_.size(); }
  // The DER bytes of certificate i (in file order).
  std::string_view der(size_t i) const {
    return std::string_view(der_).substr(entries_[i].offset, entries_[i].size);
  }
  // x509::nameKey of the subject of certificate i.
  const std::string& subjectKey(size_t i) const { return entries_[i].key; }

  // The positions of the certificates whose subject has the name key
  // subjectKey, in file order.
  std::vector<size_t> withSubject(std::string_view subjectKey) const;

 private:
  friend std::optional<TrustFileIndex> indexTrustFile(std::string_view text);
  struct Entry {
    size_t offset;
    size_t size;
    std::string key;
  };
  std::string der_;  // every certificate's bytes, one after another
  std::vector<Entry> entries_;
};

// Indexes the bundle text, or nullopt when it is not sure (see above). A
// text without any block is an index without entries.
std::optional<TrustFileIndex> indexTrustFile(std::string_view text);

}  // namespace trvx::net
