// The certificates the TLS client trusts: exactly the set OpenSSL's default
// verify paths give (SSL_CERT_FILE or the default file; SSL_CERT_DIR or the
// default directory, a colon-separated list of hashed directories; and the
// directory as an OSSL_STORE), read when chain building needs them instead
// of at the first handshake.
//
// OpenSSL's defaults read the whole file at once, decoding every
// certificate with its public key: on Debian the 145-certificate bundle,
// nine tenths of what an https run costs, when the hashed directory beside it
// serves the same certificates one at a time. Here the directories are
// OpenSSL's own lookups, as before, and the file is read only when the
// directories do not hold the issuer:
//
// 1. A self-signed certificate from the directories whose subject is the
//    issuer's name, which check_issued accepts (names, key identifiers), which
//    is within its validity, whose key verifies the certificate's signature
//    and, for a self-signed certificate, which is that certificate: that
//    certificate, without reading the file.
// 2. Otherwise OpenSSL's own answer from before: the file's certificates of
//    that subject if it has any (the first that check_issued accepts and is
//    within its validity, else the one of them that expired last), else the
//    directories'. The file is read once, on first need, and its subjects
//    are listed (TrustFileIndex, IndexDepth::kSubjects): a subject not among
//    them is in no certificate OpenSSL would take from the file, whatever the
//    rest of the file holds. Only when the subject is there is the file
//    checked whole, as OpenSSL takes all of it or nothing, and indexed
//    (IndexDepth::kWhole); then only the certificates of the wanted subject
//    are decoded. A file the index is not sure of, or a name it cannot read,
//    is read whole by OpenSSL as before.
//
// So the outcome is OpenSSL's unless the directories and the file hold
// different certificates with one subject: then a directory's root that
// verifies is taken first, where before the file's one was tried alone.
#pragma once

#include <pthread.h>

#include <optional>
#include <string>
#include <vector>

#include "tls/trust_file.hpp"

struct x509_store_st;
struct x509_store_ctx_st;
struct x509_st;
struct X509_name_st;

namespace trvx::tls {

class DefaultTrust {
 public:
  // Takes the file from SSL_CERT_FILE (read as OpenSSL reads it: not in a
  // set-user-id run) or OpenSSL's default file. Needs OpenSSL loaded.
  DefaultTrust();
  ~DefaultTrust();
  DefaultTrust(const DefaultTrust&) = delete;
  DefaultTrust& operator=(const DefaultTrust&) = delete;

  // Gives store OpenSSL's default directory lookups and this trust's issuer
  // lookup. *this must outlive every verification with store. False when
  // OpenSSL cannot add the lookups.
  bool attachTo(x509_store_st* store);

  // How far the file was read, for tests: not yet, its subjects only,
  // through the whole index, or whole by OpenSSL.
  enum class FileRead { kNotYet, kSubjects, kIndexed, kWhole };
  FileRead fileRead() const;

 private:
  static int getIssuer(x509_st** issuer, x509_store_ctx_st* ctx, x509_st* x);
  int issuer(x509_st** issuer, x509_store_ctx_st* ctx, x509_st* x);
  // The file's certificates whose subject is name, in file order.
  std::vector<x509_st*> fileCertificates(const X509_name_st* name);
  // Whether the file certainly has no certificate whose subject has the name
  // key key (x509::nameKey); reads the file and lists its subjects first.
  bool fileLacksSubject(const std::string& key);
  void readFile();
  void loadWholeFile();

  std::string file_;
  mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  bool readTried_ = false;
  // The file's text, until the whole index is made; nullopt when reading it
  // failed. A file that cannot be opened reads as empty, as OpenSSL takes
  // nothing from it.
  std::optional<std::string> text_;
  std::optional<TrustFileIndex> subjects_;  // IndexDepth::kSubjects
  bool indexTried_ = false;
  std::optional<TrustFileIndex> index_;  // IndexDepth::kWhole
  std::vector<x509_st*> decoded_;        // per index entry; nullptr until decoded
  x509_store_st* whole_ = nullptr;       // the whole file, when OpenSSL read it
};

}  // namespace trvx::tls
