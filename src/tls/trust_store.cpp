#include "tls/trust_store.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tls/openssl_loader.hpp"
#include "tls/trust_file_reader.hpp"
#include "tls/x509_der.hpp"

namespace trvx::tls {

namespace {

// OpenSSL's functions; loaded before any DefaultTrust exists.
const OpenSslApi& lib() { return *loadOpenSsl().value(); }

// Where a store keeps its DefaultTrust: index 0, the application's, as
// SSL_set_app_data uses for an SSL.
constexpr int kTrustIndex = 0;

class Lock {
 public:
  explicit Lock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Lock() { pthread_mutex_unlock(&m_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t& m_;
};

// Whether candidate is within its validity at the verification's time, as
// OpenSSL's issuer lookup tests it (X509_V_FLAG_USE_CHECK_TIME and
// X509_V_FLAG_NO_CHECK_TIME apply; a time that cannot be read fails).
bool withinValidity(X509_STORE_CTX* ctx, X509* candidate) {
  const X509_VERIFY_PARAM* param = lib().X509_STORE_CTX_get0_param(ctx);
  const unsigned long flags = lib().X509_VERIFY_PARAM_get_flags(param);
  time_t checkTime = 0;
  time_t* at = nullptr;
  if ((flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
    checkTime = lib().X509_VERIFY_PARAM_get_time(param);
    at = &checkTime;
  } else if ((flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
    return true;
  }
  return lib().X509_cmp_time(lib().X509_get0_notBefore(candidate), at) < 0 &&
         lib().X509_cmp_time(lib().X509_get0_notAfter(candidate), at) > 0;
}

bool checkIssued(X509_STORE_CTX* ctx, X509* x, X509* candidate) {
  return lib().X509_STORE_CTX_get_check_issued(ctx)(ctx, x, candidate) != 0;
}

// OpenSSL's choice among the certificates of the issuer's subject, in the
// order its store holds them (X509_STORE_CTX_get1_issuer): the first that
// check_issued accepts and that is within its validity, else the one of
// those check_issued accepts that expires last. 1 with *issuer set (a
// reference taken) when check_issued accepted any, else 0.
int openSslChoice(X509** issuer, X509_STORE_CTX* ctx, X509* x,
                  const std::vector<X509*>& candidates) {
  X509* chosen = nullptr;
  int found = 0;
  for (X509* candidate : candidates) {
    if (!checkIssued(ctx, x, candidate)) continue;
    found = 1;
    if (withinValidity(ctx, candidate)) {
      chosen = candidate;
      break;
    }
    if (chosen == nullptr || lib().ASN1_TIME_compare(lib().X509_get0_notAfter(candidate),
                                                     lib().X509_get0_notAfter(chosen)) > 0) {
      chosen = candidate;
    }
  }
  if (chosen != nullptr && lib().X509_up_ref(chosen) != 1) return -1;
  *issuer = chosen;
  return found;
}

// Adds the certificates of subject name that store holds to found, in the
// order it holds them: the directories' that earlier lookups of other subjects
// read. OpenSSL's store sorts its objects by subject with a stable sort, so
// those of one subject keep the order they were added in. Certificates equal
// to one of the file's would not be added there; here they follow it, where
// OpenSSL's choice never reaches them before it.
void addStoredCertificates(X509_STORE* store, const X509_NAME* name, std::vector<X509*>& found) {
  if (lib().X509_STORE_lock(store) != 1) return;
  const auto* objects =
      reinterpret_cast<const OPENSSL_STACK*>(lib().X509_STORE_get0_objects(store));
  for (int i = 0; i < lib().OPENSSL_sk_num(objects); ++i) {
    X509* certificate = lib().X509_OBJECT_get0_X509(
        static_cast<const X509_OBJECT*>(lib().OPENSSL_sk_value(objects, i)));
    if (certificate != nullptr &&
        lib().X509_NAME_cmp(lib().X509_get_subject_name(certificate), name) == 0) {
      found.push_back(certificate);
    }
  }
  lib().X509_STORE_unlock(store);
}

// The text handed to OpenSSL as a FILE, as its file lookup reads the file
// (fgets through a file BIO), with the deadline checked before each read of
// the stream's buffer.
struct TextStream {
  std::string_view text;
  const net::Deadline* deadline;
};

ssize_t readTextStream(void* cookie, char* buffer, size_t size) {
  auto* stream = static_cast<TextStream*>(cookie);
  if (stream->deadline != nullptr && stream->deadline->passed()) {
    errno = ETIMEDOUT;
    return -1;
  }
  const size_t n = std::min(size, stream->text.size());
  std::memcpy(buffer, stream->text.data(), n);
  stream->text.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

}  // namespace

DefaultTrust::DefaultTrust() {
  // As OpenSSL's file lookup names it (ossl_safe_getenv): the variable is not
  // read in a set-user-id or set-group-id run.
  const char* file = lib().OPENSSL_issetugid() != 0
                         ? nullptr
                         : std::getenv(lib().X509_get_default_cert_file_env());
  file_ = file != nullptr ? file : lib().X509_get_default_cert_file();
}

DefaultTrust::~DefaultTrust() {
  for (X509* x : decoded_) lib().X509_free(x);
  for (X509* x : whole_) lib().X509_free(x);
}

bool DefaultTrust::attachTo(X509_STORE* store) {
  // The directory lookups of X509_STORE_set_default_paths, in its order and
  // with its arguments: SSL_CERT_DIR or the default directory, hashed, and
  // the same as an OSSL_STORE. Failing to read them is no failure here, as
  // there: their certificates are then missing.
  X509_LOOKUP* dir = lib().X509_STORE_add_lookup(store, lib().X509_LOOKUP_hash_dir());
  if (dir == nullptr) return false;
  lib().X509_LOOKUP_ctrl(dir, X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr);
  X509_LOOKUP* uri = lib().X509_STORE_add_lookup(store, lib().X509_LOOKUP_store());
  if (uri == nullptr) return false;
  lib().X509_LOOKUP_ctrl(uri, X509_L_ADD_STORE, nullptr, 0, nullptr);
  lib().ERR_clear_error();
  if (lib().X509_STORE_set_ex_data(store, kTrustIndex, this) != 1) return false;
  lib().X509_STORE_set_get_issuer(store, &DefaultTrust::getIssuer);
  return true;
}

void DefaultTrust::setDeadline(const net::Deadline& deadline) {
  Lock lock(mutex_);
  deadline_ = deadline;
}

DefaultTrust::ReadFailure DefaultTrust::readFailure() const {
  Lock lock(mutex_);
  return failure_;
}

DefaultTrust::FileRead DefaultTrust::fileRead() const {
  Lock lock(mutex_);
  if (wholeRead_) return FileRead::kWhole;
  if (index_) return FileRead::kIndexed;
  return readTried_ ? FileRead::kSubjects : FileRead::kNotYet;
}

int DefaultTrust::getIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  *issuer = nullptr;
  auto* self = static_cast<DefaultTrust*>(
      lib().X509_STORE_get_ex_data(lib().X509_STORE_CTX_get0_store(ctx), kTrustIndex));
  if (self == nullptr) return -1;
  return self->issuer(issuer, ctx, x);
}

int DefaultTrust::issuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  const X509_NAME* name = lib().X509_get_issuer_name(x);
  std::vector<X509*> candidates;
  {
    Lock lock(mutex_);
    if (!fileCertificates(name, candidates)) return -1;
  }
  // A subject the file does not hold: OpenSSL's lookup, the store first,
  // then the directories.
  if (candidates.empty()) return lib().X509_STORE_CTX_get1_issuer(issuer, ctx, x);
  // One it holds: its certificates had been in OpenSSL's store from the
  // start, ahead of any the directories brought in; the directories are
  // never asked for it.
  addStoredCertificates(lib().X509_STORE_CTX_get0_store(ctx), name, candidates);
  return openSslChoice(issuer, ctx, x, candidates);
}

bool DefaultTrust::fileCertificates(const X509_NAME* name, std::vector<X509*>& found) {
  std::optional<std::string> key;
  const int size = lib().i2d_X509_NAME(name, nullptr);
  if (size > 0) {
    std::string der(static_cast<size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (lib().i2d_X509_NAME(name, &out) == size) key = x509::nameKey(der);
  }
  readOnce();
  if (failure_ != ReadFailure::kNone) return false;
  if (key && !wholeRead_ && fileLacksSubject(*key)) return true;
  if (!indexTried_ && subjects_) {
    // The file has the subject: OpenSSL takes it only if it takes the whole
    // file, so the rest of each certificate is checked too.
    indexTried_ = true;
    index_ = completeTrustFileIndex(*text_, *subjects_);
    if (index_) decoded_.assign(index_->size(), nullptr);
    subjects_.reset();
  }
  if (!wholeRead_ && index_ && key) {
    const std::vector<size_t> positions = index_->withSubject(*key);
    const size_t before = found.size();
    for (const size_t i : positions) {
      if (decoded_[i] == nullptr) {
        const std::string_view der = index_->der(i);
        const auto* in = reinterpret_cast<const unsigned char*>(der.data());
        lib().ERR_set_mark();
        decoded_[i] = lib().d2i_X509(nullptr, &in, static_cast<long>(der.size()));
        lib().ERR_pop_to_mark();
        // The index vouched for it; if OpenSSL disagrees, it decides.
        if (decoded_[i] == nullptr) break;
      }
      found.push_back(decoded_[i]);
    }
    if (found.size() - before == positions.size()) return true;
    found.resize(before);
  }
  // The index is not sure of the file or of the name: OpenSSL reads it.
  loadWholeFile();
  if (failure_ != ReadFailure::kNone) return false;
  for (X509* certificate : whole_) {
    if (lib().X509_NAME_cmp(lib().X509_get_subject_name(certificate), name) == 0) {
      found.push_back(certificate);
    }
  }
  return true;
}

bool DefaultTrust::fileLacksSubject(const std::string& key) const {
  if (index_) return index_->lacksSubject(key);
  return subjects_ && subjects_->lacksSubject(key);
}

void DefaultTrust::readOnce() {
  if (readTried_) return;
  readTried_ = true;
  readFile();
  if (text_) subjects_ = indexTrustFile(*text_, IndexDepth::kSubjects);
}

void DefaultTrust::readFile() {
  TrustFileText read = readTrustFile(file_, deadline_ ? &*deadline_ : nullptr);
  switch (read.status) {
    case TrustFileText::kRead:
      text_ = std::move(read.text);
      return;
    case TrustFileText::kTimedOut:
      failure_ = ReadFailure::kTimedOut;
      return;
    case TrustFileText::kTooLarge:
      failure_ = ReadFailure::kTooLarge;
      return;
  }
}

void DefaultTrust::loadWholeFile() {
  if (wholeRead_ || !text_) return;
  wholeRead_ = true;
  // As X509_STORE_set_default_paths reads the file (X509_load_cert_crl_file):
  // PEM_X509_INFO_read_bio over it as a FILE, all of its certificates or,
  // when any block fails, none. "TRUSTED CERTIFICATE" blocks keep their aux
  // trust and reject settings.
  TextStream stream{*text_, deadline_ ? &*deadline_ : nullptr};
  FILE* file = text_->empty()
                   ? nullptr
                   : fopencookie(&stream, "r", {readTextStream, nullptr, nullptr, nullptr});
  lib().ERR_set_mark();
  BIO* in = file != nullptr ? lib().BIO_new_fp(file, BIO_NOCLOSE) : nullptr;
  auto* infos = in != nullptr ? reinterpret_cast<OPENSSL_STACK*>(lib().PEM_X509_INFO_read_bio(
                                    in, nullptr, nullptr, const_cast<char*>("")))
                              : nullptr;
  lib().BIO_free(in);
  lib().ERR_pop_to_mark();
  if (file != nullptr) std::fclose(file);
  if (stream.deadline != nullptr && stream.deadline->passed()) {
    failure_ = ReadFailure::kTimedOut;
  }
  for (int i = 0; infos != nullptr && i < lib().OPENSSL_sk_num(infos); ++i) {
    auto* info = static_cast<X509_INFO*>(lib().OPENSSL_sk_value(infos, i));
    if (failure_ == ReadFailure::kNone && info->x509 != nullptr &&
        lib().X509_up_ref(info->x509) == 1) {
      whole_.push_back(info->x509);
    }
    lib().X509_INFO_free(info);
  }
  lib().OPENSSL_sk_free(infos);
  text_.reset();
}

}  // namespace trvx::tls
