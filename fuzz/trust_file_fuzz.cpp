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
//      And OpenSSL reads the same certificates (aux trust included) from what
//      PemPieces keeps of the text, fed in two pieces, as from the text
//      itself, both read as its file lookup reads a file (a FILE through a
//      file BIO), or fails to read both.
//   3: a trust store: the following bytes pick the bundle file's entries
//      (CA certificates of one subject, plain, restricted by an admin in
//      each way, of another key, expired or cross-signed; other CAs; or raw
//      bytes of the input), the hashed directory's (each in a hash file of
//      its own or in another's), the server's certificate and whether it
//      sends its intermediate CA. DefaultTrust verifies the server as a TLS
//      client does with exactly OpenSSL's outcome under
//      X509_STORE_set_default_paths.
//   2: two names in DER (the next byte tells where the first ends). When
//      nameKey reads both, d2i_X509_NAME reads them too, and their keys are
//      equal exactly when X509_NAME_cmp finds the names equal. When nameKey
//      reads the second, compareNameKey of the first with its key says equal
//      exactly when the keys are, and says the names differ only when
//      X509_NAME_cmp does (or OpenSSL cannot read the first).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "openssl_reference.hpp"
#include "tls/openssl_loader.hpp"
#include "tls/pem_pieces.hpp"
#include "tls/trust_file.hpp"
#include "tls/trust_file_reader.hpp"
#include "tls/trust_store.hpp"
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

// The certificates (DER with aux) OpenSSL's file lookup reads from text, as
// from a file; nullopt when reading fails.
std::optional<std::vector<std::string>> readAsFile(std::string_view text) {
  return trvx::testopenssl::openSslReadsText(text);
}

void checkPieces(std::string_view text, size_t split) {
  trvx::tls::PemPieces pieces(trvx::tls::kMaxTrustFileBlocks);
  split = std::min(split, text.size());
  pieces.feed(text.substr(0, split));
  pieces.feed(text.substr(split));
  pieces.finish();
  if (pieces.tooLarge()) return;
  FUZZ_CHECK(readAsFile(pieces.kept()) == readAsFile(text),
             "OpenSSL reads other certificates from what PemPieces keeps: " + show(text) +
                 " kept " + show(pieces.kept()));
}

void checkBundle(std::string_view text) {
  checkPieces(text, text.size() / 2 + (text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 7));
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

// ---- mode 3: trust outcomes ----

struct Made {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  FUZZ_CHECK(ext != nullptr, "cannot make an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate named cn with key (a new one when null), signed by issuer
// (itself when null), valid from hours ago for days, with extensions.
Made make(const char* cn, EVP_PKEY* key, const Made* issuer, long fromHours, long days,
          const std::vector<std::pair<int, const char*>>& extensions) {
  static long serial = 1;
  Made m;
  m.key = key != nullptr ? key : EVP_EC_gen("P-256");
  if (key != nullptr) EVP_PKEY_up_ref(key);
  m.cert = X509_new();
  X509_set_version(m.cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert), ++serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_subject_name(m.cert, name);
  X509_NAME_free(name);
  X509* authority = issuer != nullptr ? issuer->cert : m.cert;
  X509_set_issuer_name(m.cert, X509_get_subject_name(authority));
  X509_gmtime_adj(X509_getm_notBefore(m.cert), -fromHours * 3600);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), days * 86400 - fromHours * 3600);
  X509_set_pubkey(m.cert, m.key);
  for (const auto& [nid, value] : extensions) addExtension(m.cert, authority, nid, value);
  addExtension(m.cert, authority, NID_subject_key_identifier, "hash");
  addExtension(m.cert, authority, NID_authority_key_identifier, "keyid:always");
  FUZZ_CHECK(X509_sign(m.cert, issuer != nullptr ? issuer->key : m.key, EVP_sha256()) != 0,
             "cannot sign");
  return m;
}

const std::vector<std::pair<int, const char*>> kCa = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,keyCertSign"}};
const std::vector<std::pair<int, const char*>> kLeaf = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:relay.test"}};

std::vector<std::pair<int, const char*>> caWith(int nid, const char* value) {
  std::vector<std::pair<int, const char*>> e = {{NID_key_usage, "critical,keyCertSign"}};
  if (nid != NID_basic_constraints) e.push_back({NID_basic_constraints, "critical,CA:TRUE"});
  e.push_back({nid, value});
  return e;
}

// The certificates a trust store is made of: CAs of one subject ("trvx fuzz
// CA") in every form, other CAs, and servers.
struct Pool {
  std::vector<std::string> pems;  // what a file or directory may hold
  std::vector<X509*> caCerts;     // the same, as certificates
  std::vector<X509*> leaves;
  X509* intermediate = nullptr;

  Pool() {
    const Made k1 = make("trvx fuzz CA", nullptr, nullptr, 1, 30, kCa);
    const Made k2 = make("trvx fuzz CA", nullptr, nullptr, 1, 30, kCa);
    const Made other = make("trvx fuzz other CA", nullptr, nullptr, 1, 30, kCa);
    const Made inter = make("trvx fuzz intermediate", nullptr, &k1, 1, 30, kCa);
    std::vector<X509*> cas = {
        k1.cert,
        k2.cert,
        other.cert,
        inter.cert,
        make("trvx fuzz CA", k1.key, nullptr, 48, 1, kCa).cert,  // expired
        make("trvx fuzz CA", k1.key, nullptr, 1, 30,
             caWith(NID_name_constraints, "critical,permitted;DNS:other.test"))
            .cert,
        make("trvx fuzz CA", k1.key, nullptr, 1, 30, caWith(NID_ext_key_usage, "clientAuth")).cert,
        make("trvx fuzz CA", k1.key, nullptr, 1, 30,
             caWith(NID_basic_constraints, "critical,CA:TRUE,pathlen:0"))
            .cert,
        make("trvx fuzz CA", k1.key, &other, 1, 30, kCa).cert,  // cross-signed
    };
    X509* rejecting = X509_dup(k1.cert);
    X509_add1_reject_object(rejecting, OBJ_nid2obj(NID_server_auth));
    X509* clientTrusted = X509_dup(k1.cert);
    X509_add1_trust_object(clientTrusted, OBJ_nid2obj(NID_client_auth));
    X509* serverTrusted = X509_dup(k1.cert);
    X509_add1_trust_object(serverTrusted, OBJ_nid2obj(NID_server_auth));
    cas.insert(cas.end(), {rejecting, clientTrusted, serverTrusted});
    for (X509* x : cas) pems.push_back(trvx::testopenssl::pemOf({x}));
    caCerts = cas;
    intermediate = inter.cert;
    leaves = {make("relay.test", nullptr, &k1, 1, 30, kLeaf).cert,
              make("relay.test", nullptr, &k2, 1, 30, kLeaf).cert,
              make("relay.test", nullptr, &inter, 1, 30, kLeaf).cert,
              make("relay.test", nullptr, &other, 1, 30, kLeaf).cert,
              k1.cert,
              k2.cert};
  }
};

const Pool& pool() {
  static const Pool* made = new Pool();  // for the whole run
  return *made;
}

int verifyWith(X509_STORE* store, X509* leaf, X509* sent) {
  if (sent == nullptr) return trvx::testopenssl::verifyAsServer(store, leaf, {});
  return trvx::testopenssl::verifyAsServer(store, leaf, {sent});
}

void writeFile(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "w");
  FUZZ_CHECK(f != nullptr, "cannot write " + path);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void checkTrust(trvx::fuzz::Input& input) {
  static const std::string root = [] {
    std::string pattern = "/tmp/trvx-trust-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
  }();
  const Pool& p = pool();
  const std::string file = root + "/bundle.pem";
  const std::string dir = root + "/certs";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);

  // The file: up to eight entries, each a certificate of the pool or a few
  // raw bytes of the input.
  std::string text;
  const size_t fileEntries = input.byte() % 9;
  for (size_t i = 0; i < fileEntries; ++i) {
    const uint8_t pick = input.byte();
    if (pick % 8 == 7) {
      text += input.bytes(pick / 8 % 24);
    } else {
      text += p.pems[pick % p.pems.size()];
    }
  }
  writeFile(file, text);
  // The directory: up to six certificates, each in a hash file of its own
  // subject or appended to the last file written.
  std::map<unsigned long, int> next;
  std::string last;
  const size_t dirEntries = input.byte() % 7;
  for (size_t i = 0; i < dirEntries; ++i) {
    const uint8_t pick = input.byte();
    const size_t which = pick % p.pems.size();
    if (pick >= 128 && !last.empty()) {
      FILE* f = std::fopen(last.c_str(), "a");
      std::fwrite(p.pems[which].data(), 1, p.pems[which].size(), f);
      std::fclose(f);
      continue;
    }
    const unsigned long hash =
        X509_NAME_hash_ex(X509_get_subject_name(p.caCerts[which]), nullptr, nullptr, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx.%d", hash, next[hash]++);
    last = dir + name;
    writeFile(last, p.pems[which]);
  }
  const uint8_t leafPick = input.byte();
  X509* leaf = p.leaves[leafPick % p.leaves.size()];
  X509* sent = (leafPick & 0x80) != 0 ? p.intermediate : nullptr;
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.c_str(), 1);

  X509_STORE* reference = X509_STORE_new();
  X509_STORE_set_default_paths(reference);
  const int expected = verifyWith(reference, leaf, sent);
  X509_STORE_free(reference);

  trvx::tls::DefaultTrust trust;
  X509_STORE* store = X509_STORE_new();
  FUZZ_CHECK(trust.attachTo(store), "attachTo");
  const int got = verifyWith(store, leaf, sent);
  X509_STORE_free(store);
  FUZZ_CHECK(got == expected, "outcome " + std::to_string(got) + ", OpenSSL's " +
                                  std::to_string(expected) + "; file " + show(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = trvx::tls::loadOpenSsl().ok();
  FUZZ_CHECK(loaded, "cannot load OpenSSL");
  trvx::fuzz::Input input(data, size);
  switch (input.byte() % 4) {
    case 0:
      checkBundle(input.rest());
      break;
    case 1:
      checkCertificate(input.rest());
      break;
    case 3:
      checkTrust(input);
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
