#include "tls/trust_store.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include "tls/openssl_loader.hpp"
#include "tls/x509_der.hpp"

namespace trvx::tls {

namespace {

// OpenSSL's functions; loaded before any DefaultTrust exists.
const OpenSslApi& lib() { return *loadOpenSsl().value(); }

// Where a store keeps its DefaultTrust: index 0, the application's, as
// SSL_set_app_data uses for an SSL.
constexpr int kTrustIndex = 0;
// The file is read in pieces of this size.
constexpr int kReadChunk = 64 * 1024;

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

// Step 1: a root of the directories that x's chain can end in. Its checks
// leave nothing on OpenSSL's error queue.
bool isVerifyingRoot(X509_STORE_CTX* ctx, X509* x, bool xSelfSigned, X509* candidate) {
  lib().ERR_set_mark();
  bool ok = lib().X509_self_signed(candidate, 0) == 1 && checkIssued(ctx, x, candidate) &&
            withinValidity(ctx, candidate) && (!xSelfSigned || lib().X509_cmp(candidate, x) == 0);
  if (ok) {
    EVP_PKEY* key = lib().X509_get0_pubkey(candidate);
    ok = key != nullptr && lib().X509_verify(x, key) > 0;
  }
  lib().ERR_pop_to_mark();
  return ok;
}

// OpenSSL's choice among the certificates of the issuer's subject
// (X509_STORE_CTX_get1_issuer): the first that check_issued accepts and that
// is within its validity, else the one of those check_issued accepts that
// expired last. 1 with *issuer set (a reference taken) when check_issued
// accepted any, else 0.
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

void freeCertificates(STACK_OF(X509) * certificates) {
  if (certificates == nullptr) return;
  const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(certificates);
  for (int i = 0; i < lib().OPENSSL_sk_num(stack); ++i) {
    lib().X509_free(static_cast<X509*>(lib().OPENSSL_sk_value(stack, i)));
  }
  lib().OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(certificates));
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
  lib().X509_STORE_free(whole_);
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

DefaultTrust::FileRead DefaultTrust::fileRead() const {
  Lock lock(mutex_);
  if (whole_ != nullptr) return FileRead::kWhole;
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
  const bool xSelfSigned = lib().X509_self_signed(x, 0) == 1;
  // 1. A root from the directories (OpenSSL's cache and lookups).
  STACK_OF(X509)* fromDirectories = lib().X509_STORE_CTX_get1_certs(ctx, name);
  if (fromDirectories != nullptr) {
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(fromDirectories);
    for (int i = 0; i < lib().OPENSSL_sk_num(stack); ++i) {
      auto* candidate = static_cast<X509*>(lib().OPENSSL_sk_value(stack, i));
      if (isVerifyingRoot(ctx, x, xSelfSigned, candidate) && lib().X509_up_ref(candidate) == 1) {
        *issuer = candidate;
        freeCertificates(fromDirectories);
        return 1;
      }
    }
    freeCertificates(fromDirectories);
  }
  // 2. OpenSSL's answer: the file's certificates of that subject, if it has
  // any, had been in its cache from the start and hid the directories'.
  std::vector<X509*> fromFile;
  {
    Lock lock(mutex_);
    fromFile = fileCertificates(name);
  }
  if (!fromFile.empty()) return openSslChoice(issuer, ctx, x, fromFile);
  return lib().X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

std::vector<X509*> DefaultTrust::fileCertificates(const X509_NAME* name) {
  std::optional<std::string> key;
  const int size = lib().i2d_X509_NAME(name, nullptr);
  if (size > 0) {
    std::string der(static_cast<size_t>(size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (lib().i2d_X509_NAME(name, &out) == size) key = x509::nameKey(der);
  }
  std::vector<X509*> found;
  if (key && whole_ == nullptr && fileLacksSubject(*key)) return found;
  if (!indexTried_ && subjects_) {
    // The file has the subject: OpenSSL takes it only if it takes the whole
    // file, so the rest of each certificate is checked too.
    indexTried_ = true;
    index_ = completeTrustFileIndex(*text_, *subjects_);
    if (index_) decoded_.assign(index_->size(), nullptr);
    // Everything needed from the text is in the index now.
    text_.reset();
    subjects_.reset();
  }
  if (whole_ == nullptr && index_ && key) {
    const std::vector<size_t> positions = index_->withSubject(*key);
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
    if (found.size() == positions.size()) return found;
    found.clear();
  }
  // The index is not sure of the file or of the name: OpenSSL reads the file.
  loadWholeFile();
  if (whole_ == nullptr) return found;
  const auto* objects =
      reinterpret_cast<const OPENSSL_STACK*>(lib().X509_STORE_get0_objects(whole_));
  for (int i = 0; i < lib().OPENSSL_sk_num(objects); ++i) {
    X509* certificate = lib().X509_OBJECT_get0_X509(
        static_cast<const X509_OBJECT*>(lib().OPENSSL_sk_value(objects, i)));
    if (certificate != nullptr &&
        lib().X509_NAME_cmp(lib().X509_get_subject_name(certificate), name) == 0) {
      found.push_back(certificate);
    }
  }
  return found;
}

bool DefaultTrust::fileLacksSubject(const std::string& key) {
  if (index_) return index_->lacksSubject(key);
  if (!readTried_) {
    readTried_ = true;
    readFile();
    if (text_) subjects_ = indexTrustFile(*text_, IndexDepth::kSubjects);
  }
  return subjects_ && subjects_->lacksSubject(key);
}

void DefaultTrust::readFile() {
  // Opened and read as OpenSSL's file lookup does (BIO_new_file): a file that
  // cannot be opened adds nothing; one that fails while being read is left to
  // OpenSSL.
  lib().ERR_set_mark();
  BIO* in = lib().BIO_new_file(file_.c_str(), "r");
  lib().ERR_pop_to_mark();
  if (in == nullptr) {
    text_.emplace();
    return;
  }
  std::string text;
  bool failed = false;
  for (;;) {
    const size_t used = text.size();
    text.resize(used + kReadChunk);
    const int got = lib().BIO_read(in, text.data() + used, kReadChunk);
    text.resize(used + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) {
      failed = got < 0;
      break;
    }
  }
  lib().BIO_free(in);
  if (!failed) text_ = std::move(text);
}

void DefaultTrust::loadWholeFile() {
  if (whole_ != nullptr) return;
  whole_ = lib().X509_STORE_new();
  if (whole_ == nullptr) return;
  // X509_STORE_set_default_paths's file lookup: the certificates (and CRLs)
  // of the file, all of them or, when any fails to read, none.
  lib().ERR_set_mark();
  X509_LOOKUP* lookup = lib().X509_STORE_add_lookup(whole_, lib().X509_LOOKUP_file());
  if (lookup != nullptr) {
    lib().X509_LOOKUP_ctrl(lookup, X509_L_FILE_LOAD, file_.c_str(), X509_FILETYPE_PEM, nullptr);
  }
  lib().ERR_pop_to_mark();
}

}  // namespace trvx::tls
