// The DER readers behind the trust file index, against OpenSSL: what they
// accept OpenSSL reads too (d2i_X509), the subject they find is the one
// OpenSSL finds, and two names share a key exactly when X509_NAME_cmp finds
// them equal. Where they refuse what OpenSSL would read, the table says so:
// that is the index handing the file to OpenSSL, not a difference in trust.
#include "tls/x509_der.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_certs.hpp"
#include "trust_layout.hpp"

namespace {

using namespace std::string_literals;
using trvx::testtrust::derOf;
using trvx::tls::x509::certificateSubject;
using trvx::tls::x509::compareNameKey;
using trvx::tls::x509::nameKey;
using trvx::tls::x509::NameMatch;
using trvx::tls::x509::PrefixSubject;
using trvx::tls::x509::subjectInPrefix;

// ---- a small DER writer ----

std::string der(unsigned char tag, const std::string& content) {
  // The length takes its shortest form, as DER demands: 64 bytes give 40, 200 bytes give 81 C8,
  // and 300 bytes give 82 01 2C. Two length bytes are the most written here, so content must stay
  // below 65536 bytes.
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81"s + static_cast<char>(n);
  } else {
    out += "\x82"s + static_cast<char>(n >> 8) + static_cast<char>(n & 0xFF);
  }
  return out + content;
}

std::string seq(const std::string& c) { return der(0x30, c); }
std::string set(const std::string& c) { return der(0x31, c); }

// These literals hold no zero byte, so they convert to std::string whole. Where content does
// contain one, the code uses the "s" suffix, since a plain literal would be cut at the first zero.
const std::string kCn = der(0x06, "\x55\x04\x03");  // 2.5.4.3 commonName
const std::string kO = der(0x06, "\x55\x04\x0a");   // 2.5.4.10 organizationName
const std::string kC = der(0x06, "\x55\x04\x06");   // 2.5.4.6 countryName
const std::string kEcdsaSha256 = der(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02");
const std::string kRsaEncryption = der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01");
const std::string kEcPublicKey = der(0x06, "\x2a\x86\x48\xce\x3d\x02\x01");
const std::string kPrime256v1 = der(0x06, "\x2a\x86\x48\xce\x3d\x03\x01\x07");
const std::string kBasicConstraints = der(0x06, "\x55\x1d\x13");

std::string utf8(const std::string& s) { return der(0x0c, s); }
std::string printable(const std::string& s) { return der(0x13, s); }
// Wraps type and value in a SEQUENCE, and that in a SET of one element, which makes a relative
// name with a single attribute. Rows that need several attributes in one SET build it by hand with
// set and seq.
std::string attribute(const std::string& type, const std::string& value) {
  return set(seq(type + value));
}
// An empty list gives the valid empty name 30 00, which the empty_names row relies on.
std::string name(const std::vector<std::string>& rdns) {
  std::string all;
  for (const std::string& rdn : rdns) all += rdn;
  return seq(all);
}

// The parts of a certificate, valid by default; a case replaces one.
struct Parts {
  // The explicit tag [0] around INTEGER 2, which stands for version 3. The field is optional in
  // DER, so a case may clear it.
  std::string version = der(0xa0, der(0x02, "\x02"));
  std::string serial = der(0x02, "\x01\x23");
  // The algorithm stands here inside the signed part and again in outerAlgorithm. The cases change
  // this copy alone; sequence_parameters is still accepted that way, so neither reader insists
  // that the two match.
  std::string signature = seq(kEcdsaSha256);
  std::string issuer = name({attribute(kCn, utf8("trvx test CA"))});
  std::string validity = seq(der(0x17, "250101000000Z") + der(0x17, "350101000000Z"));
  std::string subject = name({attribute(kC, printable("DE")), attribute(kCn, utf8("relay"))});
  // The BIT STRING begins with 00 for no unused bits, then 04 for an uncompressed point. The 64
  // bytes of 'k' merely fill the place of the coordinates; the well_formed row confirms that
  // d2i_X509 reads the certificate with them.
  std::string key =
      seq(seq(kEcPublicKey + kPrime256v1) + der(0x03, "\x00\x04"s + std::string(64, 'k')));
  std::string uniqueIds;
  // The explicit tag [3] around a list of one extension: its type, the critical flag as TRUE (FF),
  // and an OCTET STRING that itself holds an empty SEQUENCE.
  std::string extensions =
      der(0xa3, seq(seq(kBasicConstraints + der(0x01, "\xff") + der(0x04, seq("")))));
  std::string outerAlgorithm = seq(kEcdsaSha256);
  // Filler after the count of unused bits. No test here verifies a signature, so the bytes need
  // not be a real one.
  std::string signatureValue = der(0x03, "\x00"s + std::string(70, 's'));
  // Added after the outer SEQUENCE and not counted in its length, unlike the other parts.
  std::string trailing;

  std::string build() const {
    // The order is the one X.509 fixes for these fields. Lengths are worked out here, after a case
    // has made its change, so replacing or clearing a part leaves the enclosing lengths right and
    // just the intended fault remains.
    const std::string tbs = seq(version + serial + signature + issuer + validity + subject + key +
                                uniqueIds + extensions);
    return seq(tbs + outerAlgorithm + signatureValue) + trailing;
  }
};

bool openSslReads(const std::string& bytes) {
  // d2i_X509 moves the pointer it is given past what it read, hence a local one. The result says
  // nothing about whether it reached the end, which is why the trailing_bytes row expects OpenSSL
  // to succeed.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  const bool ok = x != nullptr;
  X509_free(x);
  // A refused certificate leaves entries in OpenSSL's error queue for this thread; clearing them
  // keeps one case from affecting the next.
  ERR_clear_error();
  return ok;
}

// ---- certificates ----

struct CertificateCase {
  const char* name;
  // Applied to a fresh Parts before build, so a row states just how it departs from a well-formed
  // certificate.
  std::function<void(Parts&)> change;
  bool accepted;      // by certificateSubject
  bool openSslReads;  // by d2i_X509
};

// GoogleTest finds this through the parameter's namespace and prints the row's name in place of
// the raw bytes of the struct.
void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

class CertificateSubjectTest : public testing::TestWithParam<CertificateCase> {};

TEST_P(CertificateSubjectTest, AcceptsOnlyWhatOpenSslReads) {
  const CertificateCase& c = GetParam();
  Parts parts;
  c.change(parts);
  const std::string bytes = parts.build();
  // The expectation about OpenSSL is tested first and with its own message, so a change in
  // OpenSSL's behaviour shows up as a wrong table rather than as a fault of certificateSubject.
  EXPECT_EQ(openSslReads(bytes), c.openSslReads) << "the table's premise about OpenSSL";
  const auto subject = certificateSubject(bytes);
  EXPECT_EQ(subject.has_value(), c.accepted);
  if (subject) {
    EXPECT_TRUE(c.openSslReads) << "accepted what OpenSSL refuses";
    EXPECT_EQ(subject->name, parts.subject);
    // Dereferencing nameKey without a check holds because the accepted rows keep the default
    // subject, which it can read. A new accepted row with another subject must keep to names that
    // nameKey supports.
    EXPECT_EQ(subject->key, *nameKey(parts.subject));
  }
}

// The rows come in three groups: both accept, both refuse, and the index alone refuses. Accepted
// by the index but refused by OpenSSL must not occur. Many refusals rest on DER's single encoding:
// serial 00 01 has a needless leading zero and FF 80 a needless leading FF, while 2A 86 ends an
// identifier on a byte whose high bit promises another. The row names become test names, so they
// must be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateSubjectTest,
    testing::Values(
        CertificateCase{"well_formed", [](Parts&) {}, true, true},
        CertificateCase{"version_absent", [](Parts& p) { p.version.clear(); }, true, true},
        CertificateCase{
            "unique_ids",
            [](Parts& p) { p.uniqueIds = der(0x81, "\x00\x01"s) + der(0x82, "\x07\x80"); }, true,
            true},
        CertificateCase{"extensions_absent", [](Parts& p) { p.extensions.clear(); }, true, true},
        CertificateCase{"no_extensions_in_list",
                        [](Parts& p) { p.extensions = der(0xa3, seq("")); }, true, true},
        CertificateCase{"rsa_null_parameters",
                        [](Parts& p) {
                          // The key bits are the single byte 30, which is no RSA key. The row
                          // passes all the same, so the key's content is not what decides; the
                          // empty NULL as parameters is what it covers.
                          p.key = seq(seq(kRsaEncryption + der(0x05, "")) + der(0x03, "\x00\x30"s));
                        },
                        true, true},
        CertificateCase{"sequence_parameters",
                        [](Parts& p) { p.signature = seq(kEcdsaSha256 + seq(der(0x02, "\x01"))); },
                        true, true},
        CertificateCase{"generalized_time",
                        [](Parts& p) {
                          // The two times use different types on purpose: GeneralizedTime with a
                          // four-digit year, then UTCTime with two digits. Each must be accepted
                          // in its own right.
                          p.validity =
                              seq(der(0x18, "20250101000000Z") + der(0x17, "350101000000Z"));
                        },
                        true, true},
        // Refused, as OpenSSL refuses them.
        CertificateCase{"serial_padded", [](Parts& p) { p.serial = der(0x02, "\x00\x01"s); }, false,
                        false},
        CertificateCase{"serial_empty", [](Parts& p) { p.serial = der(0x02, ""); }, false, false},
        CertificateCase{"negative_padded", [](Parts& p) { p.serial = der(0x02, "\xff\x80"); },
                        false, false},
        CertificateCase{"oid_with_leading_0x80",
                        [](Parts& p) { p.signature = seq(der(0x06, "\x2a\x80\x01")); }, false,
                        false},
        CertificateCase{"oid_unfinished",
                        [](Parts& p) { p.signature = seq(der(0x06, "\x2a\x86")); }, false, false},
        CertificateCase{"bit_string_eight_unused_bits",
                        [](Parts& p) { p.signatureValue = der(0x03, "\x08\x00"s); }, false, false},
        CertificateCase{"bit_string_empty", [](Parts& p) { p.signatureValue = der(0x03, ""); },
                        false, false},
        CertificateCase{"null_parameters_not_empty",
                        [](Parts& p) { p.signature = seq(kEcdsaSha256 + der(0x05, "\x00"s)); },
                        false, false},
        CertificateCase{"boolean_of_two_bytes",
                        [](Parts& p) {
                          // The content of a BOOLEAN is exactly one byte, so FF FF is refused even
                          // though both bytes would mean TRUE.
                          p.extensions = der(0xa3, seq(seq(kBasicConstraints +
                                                           der(0x01, "\xff\xff") + der(0x04, ""))));
                        },
                        false, false},
        CertificateCase{"time_of_another_type",
                        [](Parts& p) { p.validity = seq(printable("2025") + printable("2035")); },
                        false, false},
        CertificateCase{"field_missing", [](Parts& p) { p.validity.clear(); }, false, false},
        CertificateCase{"element_after_extensions",
                        [](Parts& p) { p.extensions += der(0x02, "\x01"); }, false, false},
        CertificateCase{"subject_invalid_utf8",
                        [](Parts& p) { p.subject = name({attribute(kCn, utf8("\xc3\x28"))}); },
                        false, false},
        CertificateCase{"issuer_overlong_utf8",
                        [](Parts& p) { p.issuer = name({attribute(kCn, utf8("\xc0\xaf"))}); },
                        false, false},
        CertificateCase{
            "issuer_odd_bmp_string",
            [](Parts& p) { p.issuer = name({attribute(kCn, der(0x1e, "\x00\x41\x00"s))}); }, false,
            false},
        CertificateCase{"length_past_the_end", [](Parts& p) { p.signatureValue = "\x03\x7f\x00"s; },
                        false, false},
        // Refused though OpenSSL reads them: the index then leaves the file
        // to OpenSSL.
        CertificateCase{"trailing_bytes", [](Parts& p) { p.trailing = "\x00"s; }, false, true},
        CertificateCase{"long_form_length_for_short",
                        [](Parts& p) { p.serial = "\x02\x81\x01\x05"s; }, false, true},
        CertificateCase{
            "multi_valued_rdn",
            [](Parts& p) { p.subject = seq(set(seq(kCn + utf8("a")) + seq(kO + utf8("b")))); },
            false, true},
        CertificateCase{
            "bmp_string_subject",
            [](Parts& p) { p.subject = name({attribute(kCn, der(0x1e, "\x00\x41"s))}); }, false,
            true},
        CertificateCase{"latin1_printable_string",
                        [](Parts& p) { p.subject = name({attribute(kCn, printable("\xe9"))}); },
                        false, true},
        CertificateCase{"boolean_parameters",
                        [](Parts& p) { p.signature = seq(kEcdsaSha256 + der(0x01, "\x01")); },
                        false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every certificate of the system's bundle, when there is one: accepted, with
// the subject OpenSSL finds.
TEST(CertificateSubject, ReadsTheSystemBundleAsOpenSslDoes) {
  FILE* f = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r");
  // Not every system keeps a bundle at this path, so its absence skips the test rather than
  // failing it.
  if (f == nullptr) GTEST_SKIP() << "no system CA bundle here";
  int count = 0;
  // A null result ends the loop both at the end of the file and at an entry that cannot be read.
  // Either way an error stays queued, which is cleared after the loop.
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    ++count;
    const std::string bytes = derOf(x);
    const auto subject = certificateSubject(bytes);
    ASSERT_TRUE(subject.has_value()) << "certificate " << count;
    // X509_get_subject_name returns a pointer into x, so it must be used before x is freed and is
    // not freed itself.
    EXPECT_EQ(subject->name, derOf(X509_get_subject_name(x))) << "certificate " << count;
    X509_free(x);
  }
  ERR_clear_error();
  std::fclose(f);
  // Guards against passing on a loop that stopped early or never ran.
  EXPECT_GT(count, 100);
}

TEST(CertificateSubject, ReadsCertificatesMadeByOpenSsl) {
  const trvx::testcerts::Identity ca = trvx::testcerts::makeCa("trvx DER CA");
  const trvx::testcerts::Identity server =
      trvx::testcerts::issueServerCert(ca, "DNS:relay.test,IP:127.0.0.1");
  // The raw pointers are borrowed from ca and server, which own the certificates and outlive the
  // loop. One is self-signed and the other issued, so the subject is looked for both with an
  // issuer equal to it and with a different one.
  for (X509* x : {ca.cert.get(), server.cert.get()}) {
    const std::string bytes = derOf(x);  // the subject points into it
    const auto subject = certificateSubject(bytes);
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(subject->name, derOf(X509_get_subject_name(x)));
  }
}

// ---- the subject of a certificate's first bytes ----

// Cut at every length, a certificate's bytes read as needing more until the
// subject is whole, then as that subject; each kNeedMore names a length that
// is more than the cut and no more than the subject's end.
void expectSubjectAtEveryCut(const std::string& bytes, const std::string& subject) {
  const size_t at = bytes.rfind(subject);  // after the issuer, which may be the same
  ASSERT_NE(at, std::string::npos);
  // For the default Parts the subject starts at offset 85 and is 31 bytes long, so end is 116:
  // cuts of 0 to 115 bytes must ask for more, and cuts of 116 up to the full 310 must find it.
  const size_t end = at + subject.size();
  for (size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE("the first " + std::to_string(n) + " bytes");
    const PrefixSubject found = subjectInPrefix(std::string_view(bytes).substr(0, n));
    if (n < end) {
      ASSERT_EQ(found.status, PrefixSubject::kNeedMore);
      // A caller that reads up to needed and tries again thus makes progress each time, and by the
      // next check is never asked for bytes beyond the subject.
      EXPECT_GT(found.needed, n);
      EXPECT_LE(found.needed, end);
    } else {
      ASSERT_EQ(found.status, PrefixSubject::kFound);
      EXPECT_EQ(found.name, subject);
      // The name must be a view into the caller's bytes at the right place, not an equal run
      // elsewhere such as the issuer's, nor a copy.
      EXPECT_EQ(found.name.data(), bytes.data() + at);
    }
  }
}

TEST(SubjectInPrefix, FindsTheSubjectOnceItIsWhole) {
  const trvx::testcerts::Identity ca = trvx::testcerts::makeCa("trvx prefix CA");
  const std::string made = derOf(ca.cert.get());
  expectSubjectAtEveryCut(made, derOf(X509_get_subject_name(ca.cert.get())));
  Parts parts;
  expectSubjectAtEveryCut(parts.build(), parts.subject);
  // The version stays cleared for the last run below too. Without its 5 bytes the subject moves
  // from offset 85 to 80, so the reader has to notice the missing field rather than count on its
  // position.
  parts.version.clear();
  expectSubjectAtEveryCut(parts.build(), parts.subject);
  // Long forms of lengths on the way, and a subject of more than 255 bytes.
  parts.issuer = name({attribute(kCn, utf8(std::string(200, 'i')))});
  // The 300-byte value needs a two-byte length at each level around it and makes a name of 321
  // bytes. Cuts now also fall inside a multi-byte length, where the reader cannot yet tell the
  // element's size.
  parts.subject = name({attribute(kCn, utf8(std::string(300, 's')))});
  expectSubjectAtEveryCut(parts.build(), parts.subject);
}

// Nothing after the subject is read: a certificate OpenSSL refuses for what
// follows it is found all the same (the whole file's check refuses it).
TEST(SubjectInPrefix, ReadsNothingAfterTheSubject) {
  Parts parts;
  // Both faults lie behind the subject: a count of 8 unused bits, where 7 is the highest, and a
  // lone FF in place of the extensions. The enclosing lengths remain correct, so the path to the
  // subject is intact.
  parts.signatureValue = der(0x03, "\x08\x00"s);
  parts.extensions = "\xff";
  const std::string bytes = parts.build();
  // Without this premise the test would prove little, as the certificate might simply be valid.
  ASSERT_FALSE(openSslReads(bytes));
  const PrefixSubject found = subjectInPrefix(bytes);
  ASSERT_EQ(found.status, PrefixSubject::kFound);
  EXPECT_EQ(found.name, parts.subject);
}

struct PrefixCase {
  const char* name;
  // A function rather than a string, so that a row can change a Parts in several statements.
  std::function<std::string()> bytes;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class SubjectInPrefixRefusesTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(SubjectInPrefixRefusesTest, SaysItIsNotSure) {
  // kNotSure differs from kNeedMore in that no further bytes would help: what has been read
  // already rules out an answer.
  EXPECT_EQ(subjectInPrefix(GetParam().bytes()).status, PrefixSubject::kNotSure);
}

// The first rows break the headers. 30 80 leaves the length open, which DER forbids, and 30 82 00
// 80 spends two bytes on 128 where 81 80 would do. The later rows put an element of the wrong type
// on the way to the subject.
INSTANTIATE_TEST_SUITE_P(
    Table, SubjectInPrefixRefusesTest,
    testing::Values(PrefixCase{"not_a_sequence", [] { return set(seq(der(0x02, "\x01"))); }},
                    PrefixCase{"indefinite_length", [] { return "\x30\x80\x30\x80"s; }},
                    PrefixCase{"length_with_a_leading_zero", [] { return "\x30\x82\x00\x80"s; }},
                    PrefixCase{"tbs_not_a_sequence",
                               [] { return seq(der(0x04, "") + seq(kEcdsaSha256)); }},
                    PrefixCase{"serial_of_another_type",
                               [] {
                                 Parts p;
                                 p.serial = der(0x04, "\x01");
                                 return p.build();
                               }},
                    PrefixCase{"validity_missing",
                               [] {
                                 Parts p;
                                 // An INTEGER takes the place of the validity, so the reader meets
                                 // tag 02 where a SEQUENCE has to be.
                                 p.validity = der(0x02, "\x01");
                                 return p.build();
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- name keys ----

struct NamePairCase {
  const char* name;
  // Both sides are complete encoded names, not certificates, and both must be readable by nameKey
  // and by OpenSSL, as the test asserts.
  std::string a;
  std::string b;
  bool equal;  // as X509_NAME_cmp finds them
};

void PrintTo(const NamePairCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> decodeName(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // The result owns the decoded name and frees it with X509_NAME_free. It is null when OpenSSL
  // cannot read the bytes, so callers check before use.
  return {d2i_X509_NAME(nullptr, &p, static_cast<long>(bytes.size())), &X509_NAME_free};
}

class NameKeyTest : public testing::TestWithParam<NamePairCase> {};

// Equality is checked three ways for each pair: by X509_NAME_cmp, by comparing two finished keys,
// and by comparing one name's bytes with the other's key.
TEST_P(NameKeyTest, KeysAreEqualExactlyWhenOpenSslsNamesAre) {
  const NamePairCase& c = GetParam();
  auto a = decodeName(c.a);
  auto b = decodeName(c.b);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(X509_NAME_cmp(a.get(), b.get()) == 0, c.equal) << "the table's premise about OpenSSL";
  const auto keyA = nameKey(c.a);
  const auto keyB = nameKey(c.b);
  ASSERT_TRUE(keyA.has_value());
  ASSERT_TRUE(keyB.has_value());
  EXPECT_EQ(*keyA == *keyB, c.equal);
  const NameMatch match = c.equal ? NameMatch::kEqual : NameMatch::kDiffers;
  // Both directions are tried because the sides play different parts: in one_attribute_more the
  // name ends before the key in the first call, and the key before the name in the second.
  EXPECT_EQ(compareNameKey(c.a, *keyB), match);
  EXPECT_EQ(compareNameKey(c.b, *keyA), match);
}

// Built from kO and kCn during static initialization, which follows the order of definition within
// a file, so it must stay below them.
const std::string kPlain =
    name({attribute(kO, utf8("Example Trust")), attribute(kCn, utf8("Root CA"))});

// The pairs trace what a key keeps. ASCII case, the string type and outer white space drop out,
// and inner runs shrink to one space, so " \tExample \r\n\v\f Trust  " equals "Example Trust".
// Letters beyond ASCII stay as they are: C3 89 and C3 A9 differ. Boundaries count too: "a", "bc"
// and "ab", "c" would both join to "abc", yet must give different keys.
INSTANTIATE_TEST_SUITE_P(
    Table, NameKeyTest,
    testing::Values(
        NamePairCase{"same", kPlain, kPlain, true},
        NamePairCase{"letters_in_other_case", kPlain,
                     name({attribute(kO, utf8("EXAMPLE trust")), attribute(kCn, utf8("root ca"))}),
                     true},
        NamePairCase{
            "printable_against_utf8", kPlain,
            name({attribute(kO, printable("Example Trust")), attribute(kCn, der(0x16, "Root CA"))}),
            true},
        NamePairCase{
            "t61_against_utf8", kPlain,
            name({attribute(kO, der(0x14, "Example Trust")), attribute(kCn, utf8("Root CA"))}),
            true},
        NamePairCase{"white_space_trimmed_and_folded", kPlain,
                     name({attribute(kO, utf8(" \tExample \r\n\v\f Trust  ")),
                           attribute(kCn, utf8("Root\tCA"))}),
                     true},
        NamePairCase{"inner_space_kept", kPlain,
                     name({attribute(kO, utf8("ExampleTrust")), attribute(kCn, utf8("Root CA"))}),
                     false},
        NamePairCase{"other_value", kPlain,
                     name({attribute(kO, utf8("Example Trust")), attribute(kCn, utf8("Root CB"))}),
                     false},
        NamePairCase{"other_attribute_type", kPlain,
                     name({attribute(kC, utf8("Example Trust")), attribute(kCn, utf8("Root CA"))}),
                     false},
        NamePairCase{"other_order", kPlain,
                     name({attribute(kCn, utf8("Root CA")), attribute(kO, utf8("Example Trust"))}),
                     false},
        NamePairCase{"one_attribute_more", kPlain,
                     name({attribute(kO, utf8("Example Trust")), attribute(kCn, utf8("Root CA")),
                           attribute(kC, printable("DE"))}),
                     false},
        NamePairCase{"non_ascii_letters_not_folded", name({attribute(kCn, utf8("\xc3\x89tat"))}),
                     name({attribute(kCn, utf8("\xc3\xa9tat"))}), false},
        NamePairCase{"non_ascii_same",
                     name({attribute(kCn, utf8("F\xc5\x91tan\xc3\xbas\xc3\xadtv"))}),
                     name({attribute(kCn, utf8("f\xc5\x91TAN\xc3\xbas\xc3\xadtv"))}), true},
        NamePairCase{"only_white_space_against_empty", name({attribute(kCn, utf8("   "))}),
                     name({attribute(kCn, printable(""))}), true},
        NamePairCase{"value_split_differently",
                     name({attribute(kCn, utf8("a")), attribute(kCn, utf8("bc"))}),
                     name({attribute(kCn, utf8("ab")), attribute(kCn, utf8("c"))}), false},
        NamePairCase{"empty_names", name({}), name({}), true},
        NamePairCase{"empty_against_one", name({}), name({attribute(kCn, utf8(""))}), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnreadNameCase {
  const char* name;
  std::string der;
};

void PrintTo(const UnreadNameCase& c, std::ostream* os) { *os << c.name; }

class NameKeyRefusesTest : public testing::TestWithParam<UnreadNameCase> {};

TEST_P(NameKeyRefusesTest, SaysItIsNotSure) {
  EXPECT_FALSE(nameKey(GetParam().der).has_value());
  // Compared with a key, the name is not sure either when what it cannot
  // read comes first.
  EXPECT_EQ(compareNameKey(GetParam().der, *nameKey(kPlain)), NameMatch::kNotSure);
}

// The rows cover string types without support (1E and 12), values invalid for their type, and
// wrong structure. In bytes_after_the_name the name itself is readable, so the extra byte must be
// noticed before its first attribute is compared.
INSTANTIATE_TEST_SUITE_P(
    Table, NameKeyRefusesTest,
    testing::Values(
        UnreadNameCase{"bmp_string", name({attribute(kCn, der(0x1e, "\x00\x41"s))})},
        UnreadNameCase{"numeric_string", name({attribute(kCn, der(0x12, "123"))})},
        UnreadNameCase{"multi_valued", seq(set(seq(kCn + utf8("a")) + seq(kO + utf8("b"))))},
        UnreadNameCase{"empty_set", seq(set(""))},
        UnreadNameCase{"invalid_utf8", name({attribute(kCn, utf8("\xff"))})},
        UnreadNameCase{"surrogate", name({attribute(kCn, utf8("\xed\xa0\x80"))})},
        UnreadNameCase{"ia5_with_high_byte", name({attribute(kCn, der(0x16, "\x80"))})},
        UnreadNameCase{"not_a_sequence", set(attribute(kCn, utf8("a")))},
        UnreadNameCase{"bytes_after_the_name", name({attribute(kCn, utf8("a"))}) + "\x00"s},
        UnreadNameCase{"attribute_with_three_fields", seq(set(seq(kCn + utf8("a") + utf8("b"))))}),
    [](const auto& info) { return std::string(info.param.name); });

// Compared with a key, a name is told apart at the first attribute that
// differs, whatever follows it; OpenSSL finds the two names different too.
struct CompareCase {
  const char* name;
  std::string der;
  NameMatch match;  // against kPlain's key
};

void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class CompareNameKeyTest : public testing::TestWithParam<CompareCase> {};

TEST_P(CompareNameKeyTest, StopsAtTheFirstDifference) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(compareNameKey(c.der, *nameKey(kPlain)), c.match);
  // Just a claimed difference is checked against OpenSSL, because that is the answer that would
  // rule a name out. kNotSure claims nothing, and equality is covered by NameKeyTest.
  if (c.match != NameMatch::kDiffers) return;
  auto a = decodeName(c.der);
  auto b = decodeName(kPlain);
  ASSERT_NE(b, nullptr);
  // A name OpenSSL cannot read is in no certificate it takes.
  if (a != nullptr) {
    // X509_NAME_cmp returns 0 for equal names, so a nonzero result of either sign confirms the
    // difference.
    EXPECT_NE(X509_NAME_cmp(a.get(), b.get()), 0);
  }
}

// What comes before the unreadable part decides. "Other Trust" differs at once, so the BMP string
// behind it does not matter; "example trust" matches the key's first attribute, so the same BMP
// string leaves the answer open. A name that runs out early or goes on after the key's last
// attribute differs by its length alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareNameKeyTest,
    testing::Values(
        CompareCase{
            "first_differs_then_bmp_string",
            name({attribute(kO, utf8("Other Trust")), attribute(kCn, der(0x1e, "\x00\x41"s))}),
            NameMatch::kDiffers},
        CompareCase{
            "first_differs_then_multi_valued",
            seq(attribute(kC, printable("DE")) + set(seq(kCn + utf8("a")) + seq(kO + utf8("b")))),
            NameMatch::kDiffers},
        CompareCase{"first_differs_then_invalid_utf8",
                    name({attribute(kO, utf8("Other")), attribute(kCn, utf8("\xff"))}),
                    NameMatch::kDiffers},
        CompareCase{
            "same_then_bmp_string",
            name({attribute(kO, utf8("example trust")), attribute(kCn, der(0x1e, "\x00\x41"s))}),
            NameMatch::kNotSure},
        CompareCase{"first_is_bmp_string",
                    name({attribute(kO, der(0x1e, "\x00\x41"s)), attribute(kCn, utf8("Root CA"))}),
                    NameMatch::kNotSure},
        CompareCase{"a_prefix_of_it", name({attribute(kO, utf8("Example Trust"))}),
                    NameMatch::kDiffers},
        CompareCase{"longer",
                    name({attribute(kO, utf8("Example Trust")), attribute(kCn, utf8("Root CA")),
                          attribute(kC, printable("DE"))}),
                    NameMatch::kDiffers},
        CompareCase{"equal_canonically",
                    name({attribute(kO, printable(" EXAMPLE  trust")),
                          attribute(kCn, der(0x16, "root ca"))}),
                    NameMatch::kEqual}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
