// The CA bundle index: what it indexes, OpenSSL reads whole into the same
// certificates in the same order (PEM_X509_INFO_read_bio, as its file lookup
// reads the default file); what it is not sure of, it leaves to OpenSSL.
#include "tls/trust_file.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_certs.hpp"
#include "tls/x509_der.hpp"
#include "trust_layout.hpp"

namespace {

using namespace std::string_literals;
using trvx::testtrust::derOf;
using trvx::tls::completeTrustFileIndex;
using trvx::tls::IndexDepth;
using trvx::tls::indexTrustFile;

std::string pemOf(X509* x) { return trvx::testtrust::pemOf({x}); }

// A name no certificate of these tests has: CN=trvx absent CA.
const std::string kAbsentName =
    "\x30\x19\x31\x17\x30\x15\x06\x03\x55\x04\x03\x0c\x0e"
    "trvx absent CA"s;

// The certificates OpenSSL's file lookup takes from text, in order; nullopt
// when it takes none because the text fails to read.
std::optional<std::vector<std::string>> openSslReads(const std::string& text) {
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ERR_clear_error();
  if (infos == nullptr) return std::nullopt;
  std::vector<std::string> ders;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) ders.push_back(derOf(info->x509));
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return ders;
}

// Two CAs and a server certificate, in PEM.
struct Pems {
  std::string a, b, server;
};

const Pems& pems() {
  static const Pems p = [] {
    const trvx::testcerts::Identity a = trvx::testcerts::makeCa("trvx file CA one");
    const trvx::testcerts::Identity b = trvx::testcerts::makeCa("trvx file CA two");
    const trvx::testcerts::Identity server = trvx::testcerts::issueServerCert(a, "DNS:relay.test");
    return Pems{pemOf(a.cert.get()), pemOf(b.cert.get()), pemOf(server.cert.get())};
  }();
  return p;
}

// The lines of a PEM text, each without its "\n".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct FileCase {
  const char* name;
  std::function<std::string(const Pems&)> text;
  std::optional<size_t> certificates;  // nullopt: the index is not sure
  // With IndexDepth::kSubjects; the same as certificates unless given.
  std::optional<std::optional<size_t>> subjects = std::nullopt;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class TrustFileTest : public testing::TestWithParam<FileCase> {};

TEST_P(TrustFileTest, IndexesWhatOpenSslReadsTheSameWay) {
  const FileCase& c = GetParam();
  const std::string text = c.text(pems());
  const std::optional<trvx::tls::TrustFileIndex> index = indexTrustFile(text);
  ASSERT_EQ(index.has_value(), c.certificates.has_value());
  if (!index) return;
  ASSERT_EQ(index->size(), *c.certificates);
  const std::optional<std::vector<std::string>> reference = openSslReads(text);
  ASSERT_TRUE(reference.has_value()) << "OpenSSL reads no certificate from an indexed file";
  ASSERT_EQ(reference->size(), index->size());
  for (size_t i = 0; i < index->size(); ++i) {
    SCOPED_TRACE("certificate " + std::to_string(i));
    EXPECT_EQ(index->der(i), (*reference)[i]);
    const auto subject = trvx::tls::x509::certificateSubject((*reference)[i]);
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(index->subjectKey(i), subject->key);
    EXPECT_EQ(index->subject(i), subject->name);
    EXPECT_FALSE(index->lacksSubject(subject->key));
  }
  EXPECT_TRUE(index->lacksSubject(*trvx::tls::x509::nameKey(kAbsentName)));
}

// Read only as far as each subject, the index vouches for the subjects of
// what OpenSSL reads, if it reads the file at all, and for nothing else.
TEST_P(TrustFileTest, ListsTheSubjectsOpenSslReads) {
  const FileCase& c = GetParam();
  const std::string text = c.text(pems());
  const std::optional<trvx::tls::TrustFileIndex> subjects =
      indexTrustFile(text, IndexDepth::kSubjects);
  const std::optional<size_t> expected = c.subjects ? *c.subjects : c.certificates;
  ASSERT_EQ(subjects.has_value(), expected.has_value());
  if (!subjects) return;
  ASSERT_EQ(subjects->size(), *expected);
  // The whole index made from it is the one made at once.
  const std::optional<trvx::tls::TrustFileIndex> whole = completeTrustFileIndex(text, *subjects);
  ASSERT_EQ(whole.has_value(), c.certificates.has_value());
  const std::optional<std::vector<std::string>> reference = openSslReads(text);
  for (size_t i = 0; i < subjects->size(); ++i) {
    SCOPED_TRACE("certificate " + std::to_string(i));
    if (whole) {
      EXPECT_EQ(whole->der(i).substr(0, subjects->der(i).size()), subjects->der(i));
      EXPECT_EQ(subjects->subject(i), whole->subject(i));
    }
    if (!reference) continue;  // OpenSSL takes nothing from the file
    ASSERT_EQ(reference->size(), subjects->size());
    const auto subject = trvx::tls::x509::certificateSubject((*reference)[i]);
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(subjects->subject(i), subject->name);
    EXPECT_FALSE(subjects->lacksSubject(subject->key));
  }
  EXPECT_TRUE(subjects->lacksSubject(*trvx::tls::x509::nameKey(kAbsentName)));
}

INSTANTIATE_TEST_SUITE_P(
    Indexed, TrustFileTest,
    testing::Values(
        FileCase{"empty", [](const Pems&) { return ""s; }, 0},
        FileCase{"text_only", [](const Pems&) { return "# no certificates here\n\n"s; }, 0},
        FileCase{"one", [](const Pems& p) { return p.a; }, 1},
        FileCase{"three", [](const Pems& p) { return p.a + p.b + p.server; }, 3},
        FileCase{"comments_between_as_red_hat_writes",
                 [](const Pems& p) { return "# trvx file CA one\n" + p.a + "\n# two\n" + p.b; }, 2},
        FileCase{"crlf_line_ends",
                 [](const Pems& p) {
                   std::string text;
                   for (const std::string& line : linesOf(p.a + p.b)) text += line + "\r\n";
                   return text;
                 },
                 2},
        FileCase{"no_newline_at_the_end",
                 [](const Pems& p) { return p.a + p.b.substr(0, p.b.size() - 1); }, 2},
        FileCase{
            "text_with_non_ascii_bytes_between",
            [](const Pems& p) { return "# F\xc5\x91tan\xc3\xbas\xc3\xadtv\xc3\xa1ny\n" + p.a; }, 1},
        FileCase{"same_certificate_twice", [](const Pems& p) { return p.a + p.a; }, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts the index leaves to OpenSSL: it may read them differently, or not at
// all (a block that fails to read makes it take nothing from the file).
INSTANTIATE_TEST_SUITE_P(
    NotSure, TrustFileTest,
    testing::Values(
        FileCase{"private_key_block",
                 [](const Pems& p) {
                   return p.a + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
                 },
                 std::nullopt},
        FileCase{"trusted_certificate_block",
                 [](const Pems& p) {
                   std::string t = p.a;
                   for (const char* word : {"BEGIN", "END"}) {
                     const std::string from = "-----"s + word + " CERTIFICATE",
                                       to = "-----"s + word + " TRUSTED CERTIFICATE";
                     t.replace(t.find(from), from.size(), to);
                   }
                   return t;
                 },
                 std::nullopt},
        FileCase{"header_in_block",
                 [](const Pems& p) {
                   std::vector<std::string> l = linesOf(p.a);
                   l.insert(l.begin() + 1, "Proc-Type: 4,ENCRYPTED");
                   return joined(l);
                 },
                 std::nullopt},
        FileCase{"blank_line_in_block",
                 [](const Pems& p) {
                   std::vector<std::string> l = linesOf(p.a);
                   l.insert(l.begin() + 2, "");
                   return joined(l);
                 },
                 std::nullopt},
        FileCase{"short_line_before_the_last",
                 [](const Pems& p) {
                   std::vector<std::string> l = linesOf(p.a);
                   l[1] = l[1].substr(0, 60) + "\n" + l[1].substr(60);
                   return joined(l);
                 },
                 std::nullopt},
        FileCase{"long_line_in_block",
                 [](const Pems& p) {
                   std::vector<std::string> l = linesOf(p.a);
                   l[1] += l[2].substr(0, 4);
                   l[2] = l[2].substr(4);
                   return joined(l);
                 },
                 std::nullopt},
        FileCase{"not_base64",
                 [](const Pems& p) {
                   std::string t = p.a;
                   t[t.find('\n') + 5] = '*';
                   return t;
                 },
                 std::nullopt},
        FileCase{"no_end_line",
                 [](const Pems& p) { return p.a + p.b.substr(0, p.b.find("-----END")); },
                 std::nullopt},
        FileCase{
            "empty_block",
            [](const Pems&) { return "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"s; },
            std::nullopt},
        FileCase{"block_holds_no_certificate",
                 [](const Pems&) {
                   return "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"s;
                 },
                 std::nullopt},
        FileCase{"nul_byte", [](const Pems& p) { return p.a + "\0\n"s + p.b; }, std::nullopt},
        FileCase{"byte_order_mark", [](const Pems& p) { return "\xef\xbb\xbf" + p.a; },
                 std::nullopt},
        FileCase{"dashes_that_begin_nothing",
                 [](const Pems& p) { return "----- not a block -----\n" + p.a; }, std::nullopt},
        FileCase{"spaces_after_the_begin_line",
                 [](const Pems& p) {
                   std::string t = p.a;
                   t.insert(t.find('\n'), "  ");
                   return t;
                 },
                 std::nullopt},
        FileCase{"long_text_line", [](const Pems& p) { return std::string(300, '#') + "\n" + p.a; },
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A PEM text with its line at (from the end when negative: -1 is the last
// line, the end line) changed by change.
std::string withLine(const std::string& pem, int at,
                     const std::function<void(std::vector<std::string>&, size_t)>& change) {
  std::vector<std::string> l = linesOf(pem);
  change(l, at < 0 ? l.size() - static_cast<size_t>(-at) : static_cast<size_t>(at));
  return joined(l);
}

// Texts whose certificates are sure as far as their subjects and not beyond:
// a lookup of another subject needs nothing more of the file, one of theirs
// leaves it to OpenSSL.
INSTANTIATE_TEST_SUITE_P(
    SubjectsOnly, TrustFileTest,
    testing::Values(FileCase{"not_base64_after_the_subject",
                             [](const Pems& p) {
                               return p.a +
                                      withLine(p.b, -3, [](auto& l, size_t i) { l[i][10] = '*'; });
                             },
                             std::nullopt, 2},
                    FileCase{"blank_line_after_the_subject",
                             [](const Pems& p) {
                               return withLine(
                                   p.a, -2, [](auto& l, size_t i) { l.insert(l.begin() + i, ""); });
                             },
                             std::nullopt, 1},
                    // OpenSSL reads lines of any length as long as the base64 adds up.
                    FileCase{"lines_wrapped_otherwise_after_the_subject",
                             [](const Pems& p) {
                               return withLine(p.a, -3, [](auto& l, size_t i) {
                                 l[i] += l[i + 1].substr(0, 4);
                                 l[i + 1] = l[i + 1].substr(4);
                               });
                             },
                             std::nullopt, 1},
                    FileCase{"dash_in_a_line_after_the_subject",
                             [](const Pems& p) {
                               return withLine(p.a, -3, [](auto& l, size_t i) { l[i][10] = '-'; });
                             },
                             std::nullopt, std::optional<size_t>{}},
                    FileCase{"spaces_after_the_end_line",
                             [](const Pems& p) {
                               return withLine(p.a, -1, [](auto& l, size_t i) { l[i] += "  "; });
                             },
                             std::nullopt, std::optional<size_t>{}},
                    FileCase{"end_line_of_another_kind",
                             [](const Pems& p) {
                               return withLine(p.a, -1, [](auto& l, size_t i) {
                                 l[i] = "-----END X509 CRL-----";
                               });
                             },
                             std::nullopt, std::optional<size_t>{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrustFileIndex, FindsEveryCertificateOfASubjectInFileOrder) {
  const Pems& p = pems();
  const std::optional<trvx::tls::TrustFileIndex> index = indexTrustFile(p.a + p.b + p.server + p.a);
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->size(), 4u);
  EXPECT_EQ(index->withSubject(index->subjectKey(0)), (std::vector<size_t>{0, 3}));
  EXPECT_EQ(index->withSubject(index->subjectKey(1)), std::vector<size_t>{1});
  EXPECT_EQ(index->withSubject("no such name"), std::vector<size_t>{});
}

TEST(TrustFileIndex, IndexesTheSystemBundle) {
  std::string text;
  if (FILE* f = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  if (text.empty()) GTEST_SKIP() << "no system CA bundle here";
  const std::optional<trvx::tls::TrustFileIndex> index = indexTrustFile(text);
  ASSERT_TRUE(index.has_value());
  const std::optional<std::vector<std::string>> reference = openSslReads(text);
  ASSERT_TRUE(reference.has_value());
  ASSERT_EQ(index->size(), reference->size());
  for (size_t i = 0; i < index->size(); ++i) EXPECT_EQ(index->der(i), (*reference)[i]) << i;
}

}  // namespace
