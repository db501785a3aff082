// The certificates the TLS client trusts: exactly those OpenSSL's default
// verify paths give (SSL_CERT_FILE or the default file; SSL_CERT_DIR or the
// default directory, a colon-separated list of hashed directories; and the
// directory as an OSSL_STORE), with the same choice of issuer, read when
// chain building needs them instead of at the first handshake.
//
// OpenSSL's defaults read the whole file into the store at once, decoding
// every certificate with its public key: on Debian the 145-certificate
// bundle, nine tenths of what an https run would cost. They then look a
// subject up in what the store holds first, and ask the directories only for
// a subject the store does not hold, adding all they read to the store. So
// the file's certificates of a subject, with the restrictions an admin put on
// them (aux trust and reject settings of a "TRUSTED CERTIFICATE" block, name
// constraints, key usages, path lengths), are the only ones OpenSSL considers
// for it, but for certificates of that subject the directories brought in
// while other subjects were looked up, which follow them.
//
// Here the directories are OpenSSL's own lookups, and the issuer lookup is
// this class's, which answers as OpenSSL's would with the file in the store:
//
// 1. Does the file hold the issuer's subject? The file is read once, on first
//    need, as OpenSSL reads it, within the handshake's deadline and bounded
//    memory (readTrustFile), and its subjects are listed (TrustFileIndex,
//    IndexDepth::kSubjects): a subject not among them is in no certificate
//    OpenSSL would take from the file, whatever the rest of the file holds.
//    Only when the subject is there is the file checked whole, as OpenSSL
//    takes all of it or nothing, and indexed (IndexDepth::kWhole); then only
//    the certificates of the wanted subject are decoded. A file the index is
//    not sure of, or a name it cannot read, is read by OpenSSL itself.
// 2. If it does, OpenSSL's choice (X509_STORE_CTX_get1_issuer) among the
//    file's certificates of that subject and then those the store holds from
//    the directories: the first that check_issued accepts and that is within
//    its validity, else the one of them that expires last. The directories
//    are not asked.
// 3. If it does not, OpenSSL's own issuer lookup over the store and the
//    directories.
#pragma once

#include <pthread.h>

#include <optional>
#include <string>
#include <vector>

#include "net/deadline.hpp"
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

  // The deadline of the handshake whose verification comes next: reading
  // the file stops when it passes. Without one, reading has no time limit.
  void setDeadline(const net::Deadline& deadline);

  // Why the file could not be read, once it could not: the deadline passed,
  // or its blocks hold more than kMaxTrustFileBlocks bytes. Every issuer
  // lookup then fails, and with it the verification.
  enum class ReadFailure { kNone, kTimedOut, kTooLarge };
  ReadFailure readFailure() const;
  // The file's path, as read.
  const std::string& file() const { return file_; }

  // How far the file was read, for tests: not yet, its subjects only,
  // through the whole index, or whole by OpenSSL.
  enum class FileRead { kNotYet, kSubjects, kIndexed, kWhole };
  FileRead fileRead() const;

 private:
  static int getIssuer(x509_st** issuer, x509_store_ctx_st* ctx, x509_st* x);
  int issuer(x509_st** issuer, x509_store_ctx_st* ctx, x509_st* x);
  // Adds the file's certificates whose subject is name to found, in file
  // order. False when the file could not be read (readFailure()).
  bool fileCertificates(const X509_name_st* name, std::vector<x509_st*>& found);
  // Whether the file certainly has no certificate whose subject has the name
  // key key (x509::nameKey), as far as its subjects or its index tell.
  bool fileLacksSubject(const std::string& key) const;
  // Reads the file and lists its subjects, the first time.
  void readOnce();
  void readFile();
  void loadWholeFile();

  std::string file_;
  mutable pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::optional<net::Deadline> deadline_;
  bool readTried_ = false;
  ReadFailure failure_ = ReadFailure::kNone;
  // What OpenSSL reads the file's certificates from (readTrustFile); nullopt
  // when it could not be read. A file that cannot be opened reads as empty,
  // as OpenSSL takes nothing from it.
  std::optional<std::string> text_;
  std::optional<TrustFileIndex> subjects_;  // IndexDepth::kSubjects
  bool indexTried_ = false;
  std::optional<TrustFileIndex> index_;  // IndexDepth::kWhole
  std::vector<x509_st*> decoded_;        // per index entry; nullptr until decoded
  bool wholeRead_ = false;               // OpenSSL read the text whole
  std::vector<x509_st*> whole_;          // its certificates, in file order
};

}  // namespace trvx::tls
