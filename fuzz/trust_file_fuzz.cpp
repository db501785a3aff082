// The trust file index and its DER readers against OpenSSL itself, the
// reference they stand in for. The first byte picks what the rest is:
//   0: a CA bundle. When indexTrustFile makes an index, OpenSSL reads the
//      same text whole (PEM_X509_INFO_read_bio, as its file lookup does) into
//      as many certificates, from the same bytes (PEM_read_bio), in order,
//      with the same subjects; and two subjects share a name key exactly when
//      X509_NAME_cmp finds them equal. The index of the subjects alone is
//      made whenever the whole one is, with the same subjects; when it is
//      made and OpenSSL reads the file, OpenSSL's certificates have its
//      subjects, in order.
//   1: one certificate in DER. When certificateSubject accepts it, d2i_X509
//      reads it, with that subject, and subjectInPrefix finds that subject.
//      When subjectInPrefix finds a subject and d2i_X509 reads the bytes,
//      it is OpenSSL's.
//   2: two names in DER (the next byte tells where the first ends). When
//      nameKey reads both, d2i_X509_NAME reads them too, and their keys are
//      equal exactly when X509_NAME_cmp finds the names equal. When nameKey
//      reads the second, compareNameKey of the first with its key says equal
//      exactly when the keys are, and says the names differ only when
//      X509_NAME_cmp does (or OpenSSL cannot read the first).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tls/trust_file.hpp"
#include "tls/x509_der.hpp"

namespace {

using trvx::fuzz::show;

std::string derOf(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}

// The subjects index against OpenSSL's reading of text, when it reads it.
void checkSubjects(std::string_view text, const trvx::tls::TrustFileIndex& subjects) {
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (infos == nullptr) return;  // OpenSSL takes nothing from the file
  const int count = sk_X509_INFO_num(infos);
  FUZZ_CHECK(static_cast<size_t>(count) == subjects.size(),
             "subjects: " + std::to_string(count) + " against " + std::to_string(subjects.size()) +
                 ": " + show(text));
  for (int i = 0; i < count; ++i) {
    X509* x = sk_X509_INFO_value(infos, i)->x509;
    FUZZ_CHECK(x != nullptr, "subjects: not a certificate, block " + std::to_string(i));
    FUZZ_CHECK(derOf(X509_get_subject_name(x)) == subjects.subject(static_cast<size_t>(i)),
               "subjects: subject " + std::to_string(i) + ": " + show(text));
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

void checkBundle(std::string_view text) {
  const std::optional<trvx::tls::TrustFileIndex> subjects =
      trvx::tls::indexTrustFile(text, trvx::tls::IndexDepth::kSubjects);
  if (subjects) checkSubjects(text, *subjects);
  const std::optional<trvx::tls::TrustFileIndex> index = trvx::tls::indexTrustFile(text);
  if (!index) return;
  FUZZ_CHECK(subjects && subjects->size() == index->size(),
             "the whole index without the subjects index: " + show(text));
  for (size_t i = 0; i < index->size(); ++i) {
    FUZZ_CHECK(subjects->subject(i) == index->subject(i), "subject " + std::to_string(i));
  }
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  FUZZ_CHECK(infos != nullptr, "OpenSSL refuses a file the index read: " + show(text));
  const int count = sk_X509_INFO_num(infos);
  FUZZ_CHECK(static_cast<size_t>(count) == index->size(),
             std::to_string(count) + " against " + std::to_string(index->size()));
  // The bytes of each block as OpenSSL decodes them.
  BIO* blocks = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (int i = 0; i < count; ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    FUZZ_CHECK(info->x509 != nullptr && info->crl == nullptr && info->x_pkey == nullptr,
               "not one certificate, block " + std::to_string(i));
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* bytes = nullptr;
    long length = 0;
    FUZZ_CHECK(PEM_read_bio(blocks, &label, &header, &bytes, &length) == 1,
               "block " + std::to_string(i));
    FUZZ_CHECK(std::string_view(label) == "CERTIFICATE" &&
                   std::string_view(reinterpret_cast<char*>(bytes), static_cast<size_t>(length)) ==
                       index->der(static_cast<size_t>(i)),
               "certificate " + std::to_string(i));
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(bytes);
    const auto key = trvx::tls::x509::nameKey(derOf(X509_get_subject_name(info->x509)));
    FUZZ_CHECK(key && *key == index->subjectKey(static_cast<size_t>(i)),
               "subject key " + std::to_string(i));
    for (int j = 0; j < i; ++j) {
      X509* other = sk_X509_INFO_value(infos, j)->x509;
      const bool equal =
          X509_NAME_cmp(X509_get_subject_name(info->x509), X509_get_subject_name(other)) == 0;
      FUZZ_CHECK(equal == (index->subjectKey(static_cast<size_t>(i)) ==
                           index->subjectKey(static_cast<size_t>(j))),
                 "subjects " + std::to_string(j) + " and " + std::to_string(i));
    }
  }
  BIO_free(blocks);
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

void checkCertificate(std::string_view der) {
  const trvx::tls::x509::PrefixSubject prefix = trvx::tls::x509::subjectInPrefix(der);
  if (prefix.status == trvx::tls::x509::PrefixSubject::kFound) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x != nullptr) {
      FUZZ_CHECK(derOf(X509_get_subject_name(x)) == prefix.name,
                 "subjectInPrefix: not OpenSSL's subject: " + show(der));
    }
    X509_free(x);
  }
  const auto subject = trvx::tls::x509::certificateSubject(der);
  if (!subject) return;
  FUZZ_CHECK(
      prefix.status == trvx::tls::x509::PrefixSubject::kFound && prefix.name == subject->name,
      "subjectInPrefix: not the subject certificateSubject found: " + show(der));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  FUZZ_CHECK(x != nullptr, "OpenSSL refuses a certificate the reader accepted: " + show(der));
  FUZZ_CHECK(derOf(X509_get_subject_name(x)) == subject->name, "subject: " + show(der));
  X509_free(x);
}

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// The name OpenSSL decodes from bytes; null when it does not decode all of
// them.
NamePtr decodeName(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(bytes.size())), &X509_NAME_free);
  if (p != reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size())) name.reset();
  return name;
}

// compareNameKey(a, keyB) against the keys and against X509_NAME_cmp.
void checkComparison(std::string_view a, std::string_view b, const std::optional<std::string>& keyA,
                     const std::string& keyB) {
  using trvx::tls::x509::NameMatch;
  const NameMatch match = trvx::tls::x509::compareNameKey(a, keyB);
  if (keyA) {
    FUZZ_CHECK(match == (*keyA == keyB ? NameMatch::kEqual : NameMatch::kDiffers),
               "compareNameKey disagrees with the keys: " + show(a) + " " + show(b));
  }
  if (match != NameMatch::kDiffers) return;
  // A name OpenSSL cannot read is in no certificate it takes.
  const NamePtr nameA = decodeName(a);
  if (nameA == nullptr) return;
  const NamePtr nameB = decodeName(b);
  FUZZ_CHECK(nameB != nullptr, "OpenSSL refuses a name nameKey read: " + show(b));
  FUZZ_CHECK(X509_NAME_cmp(nameA.get(), nameB.get()) != 0,
             "compareNameKey tells apart names OpenSSL finds equal: " + show(a) + " " + show(b));
}

void checkNames(std::string_view a, std::string_view b) {
  const auto keyA = trvx::tls::x509::nameKey(a);
  const auto keyB = trvx::tls::x509::nameKey(b);
  if (keyB) checkComparison(a, b, keyA, *keyB);
  if (!keyA || !keyB) return;
  const NamePtr nameA = decodeName(a);
  const NamePtr nameB = decodeName(b);
  FUZZ_CHECK(nameA != nullptr && nameB != nullptr,
             "OpenSSL refuses a name the reader read: " + show(a) + " " + show(b));
  FUZZ_CHECK((X509_NAME_cmp(nameA.get(), nameB.get()) == 0) == (*keyA == *keyB),
             "keys disagree with X509_NAME_cmp: " + show(a) + " " + show(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  trvx::fuzz::Input input(data, size);
  switch (input.byte() % 3) {
    case 0:
      checkBundle(input.rest());
      break;
    case 1:
      checkCertificate(input.rest());
      break;
    default: {
      const size_t split = input.byte();
      const std::string_view rest = input.rest();
      checkNames(rest.substr(0, split), rest.substr(std::min(split, rest.size())));
      break;
    }
  }
  ERR_clear_error();
  return 0;
}
