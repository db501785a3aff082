// Reading the bundle file as OpenSSL's file lookup reads it, within a deadline
// and in bounded memory: for each text, the certificates OpenSSL takes from
// what readTrustFile keeps are those it takes from the file itself
// (PEM_X509_INFO_read_bio over BIO_new_file, as X509_load_cert_crl_file
// reads it); and whatever the path names, the read ends within the deadline.
#include "tls/trust_file_reader.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_certs.hpp"
#include "tls/pem_pieces.hpp"
#include "trust_layout.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using trvx::net::Deadline;
using trvx::testtrust::derOf;
using trvx::testtrust::Layout;
using trvx::tls::PemPieces;
using trvx::tls::readTrustFile;
using trvx::tls::TrustFileText;

using trvx::testopenssl::openSslReads;
using trvx::testopenssl::openSslReadsText;

std::optional<std::vector<std::string>> openSslReadsFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return std::vector<std::string>{};
  auto ders = openSslReads(f);
  std::fclose(f);
  return ders;
}

struct Pems {
  std::string a, b, trusted;
};

// Two CAs in PEM, and the first again as a "TRUSTED CERTIFICATE" block.
const Pems& pems() {
  static const Pems p = [] {
    const trvx::testcerts::Identity a = trvx::testcerts::makeCa("trvx reader CA a");
    const trvx::testcerts::Identity b = trvx::testcerts::makeCa("trvx reader CA b");
    X509* aux = X509_dup(a.cert.get());
    X509_add1_reject_object(aux, OBJ_nid2obj(NID_server_auth));
    Pems made{trvx::testtrust::pemOf({a.cert.get()}), trvx::testtrust::pemOf({b.cert.get()}),
              trvx::testtrust::pemOf({aux})};
    X509_free(aux);
    return made;
  }();
  return p;
}

// The text of a PEM block without its last line feed.
std::string chopped(std::string pem) {
  pem.pop_back();
  return pem;
}

struct ReadCase {
  const char* name;
  std::string text;
  size_t certificates;  // what OpenSSL takes from the file
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadAsOpenSsl : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadAsOpenSsl, KeepsWhatOpenSslReads) {
  const ReadCase& c = GetParam();
  Layout layout;
  const std::string path = layout.text("bundle.pem", c.text);
  const auto reference = openSslReadsFile(path);
  ASSERT_TRUE(reference.has_value() || c.certificates == 0);
  EXPECT_EQ(reference ? reference->size() : 0, c.certificates);

  const TrustFileText read = readTrustFile(path, nullptr);
  ASSERT_EQ(read.status, TrustFileText::kRead);
  EXPECT_EQ(openSslReadsText(read.text), reference);
  // What is kept is never more than the file's blocks.
  EXPECT_LE(read.text.size(), c.text.size());

  // Fed in two pieces split at every offset, the same is kept.
  for (size_t split = 0; split <= c.text.size(); split += c.text.size() > 4000 ? 97 : 1) {
    PemPieces pieces(trvx::tls::kMaxTrustFileBlocks);
    pieces.feed(std::string_view(c.text).substr(0, split));
    pieces.feed(std::string_view(c.text).substr(split));
    pieces.finish();
    ASSERT_EQ(pieces.kept(), read.text) << "split at " << split;
  }
}

const std::string kLongComment = "# " + std::string(600, 'x') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadAsOpenSsl,
    testing::Values(ReadCase{"two_blocks", pems().a + pems().b, 2},
                    ReadCase{"comments_between",
                             "# one\n" + pems().a + "\nsome text\n" + pems().b + "# end", 2},
                    ReadCase{"crlf", "# x\r\n" + pems().a + "\r\n" + pems().b, 2},
                    ReadCase{"trusted_certificate_block", pems().trusted + pems().b, 2},
                    ReadCase{"long_comment_lines",
                             kLongComment + pems().a + kLongComment + pems().b, 2},
                    // A piece of a long line that begins a block is one to OpenSSL.
                    ReadCase{"block_begins_in_a_long_line",
                             "#" + std::string(253, ' ') + pems().a + pems().b, 2},
                    ReadCase{"byte_order_mark", "\xEF\xBB\xBF" + pems().a + pems().b, 2},
                    // OpenSSL stops reading at a piece that begins with a NUL byte:
                    // between blocks it keeps what came before; inside one, nothing.
                    ReadCase{"nul_line_between_blocks", pems().a + "\0 rest\n"s + pems().b, 1},
                    ReadCase{"nul_inside_a_comment", pems().a + "# a \0 b\n"s + pems().b, 2},
                    ReadCase{"nul_line_inside_a_block",
                             pems().a + "-----BEGIN CERTIFICATE-----\n\0\n"s + pems().b, 0},
                    ReadCase{"block_without_end", pems().a + pems().b.substr(0, 200), 0},
                    ReadCase{"last_line_without_line_feed", pems().a + chopped(pems().b), 2},
                    ReadCase{"begin_line_of_no_block", "-----BEGIN nothing\n" + pems().a, 1},
                    ReadCase{"end_line_alone", "-----END CERTIFICATE-----\n" + pems().a, 1},
                    ReadCase{"only_comments", "# a\n# b\n", 0}, ReadCase{"empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- whatever the path names ----

class ReaderTest : public testing::Test {
 protected:
  Layout layout;
};

TEST_F(ReaderTest, MissingFileAndDirectoryReadAsEmpty) {
  for (const std::string& path : {layout.missing(), layout.dir("d", {}), std::string("")}) {
    const TrustFileText read = readTrustFile(path, nullptr);
    EXPECT_EQ(read.status, TrustFileText::kRead) << path;
    EXPECT_EQ(read.text, "") << path;
  }
}

// OpenSSL's first piece of /dev/zero is empty: it reads no further.
TEST_F(ReaderTest, DeviceOfZerosEndsAtOnce) {
  const Deadline deadline = Deadline::after(5s);
  const TrustFileText read = readTrustFile("/dev/zero", &deadline);
  EXPECT_EQ(read.status, TrustFileText::kRead);
  EXPECT_EQ(read.text, "");
  EXPECT_FALSE(deadline.passed());
}

// Comment lines cost no memory, however many: only the blocks are kept.
TEST_F(ReaderTest, CommentsAreNotKept) {
  std::string text;
  const std::string line = "# " + std::string(70, 'c') + "\n";
  while (text.size() < 16 * 1024 * 1024) text += line;
  text += pems().a;
  const std::string path = layout.text("big.pem", text);
  text.clear();
  const TrustFileText read = readTrustFile(path, nullptr);
  EXPECT_EQ(read.status, TrustFileText::kRead);
  EXPECT_EQ(read.text, pems().a);
}

TEST_F(ReaderTest, BlocksBeyondTheLimitAreTooLarge) {
  const std::string path = layout.text("b.pem", pems().a + pems().b);
  EXPECT_EQ(readTrustFile(path, nullptr, pems().a.size() + pems().b.size()).status,
            TrustFileText::kRead);
  EXPECT_EQ(readTrustFile(path, nullptr, pems().a.size() + pems().b.size() - 1).status,
            TrustFileText::kTooLarge);
}

TEST_F(ReaderTest, PassedDeadlineStopsTheRead) {
  const std::string path = layout.text("b.pem", pems().a);
  const Deadline passed = Deadline::after(0ms);
  EXPECT_EQ(readTrustFile(path, &passed).status, TrustFileText::kTimedOut);
}

// A FIFO: opening it does not wait for a writer, and reading waits only as
// long as the deadline allows.
class FifoTest : public ReaderTest {
 protected:
  void SetUp() override {
    path = layout.missing() + ".fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  std::string path;
};

TEST_F(FifoTest, NobodyWritesTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  const Deadline deadline = Deadline::after(300ms);
  EXPECT_EQ(readTrustFile(path, &deadline).status, TrustFileText::kTimedOut);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(FifoTest, WriterThatTricklesTimesOut) {
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // The reader closes its end when the deadline passes: a write after that
    // fails with EPIPE here instead of raising SIGPIPE, which would end the
    // whole test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    while (!stop) {
      if (write(fd, "# slowly\n", 9) < 0) break;
      std::this_thread::sleep_for(20ms);
    }
    close(fd);
  });
  const Deadline deadline = Deadline::after(400ms);
  EXPECT_EQ(readTrustFile(path, &deadline).status, TrustFileText::kTimedOut);
  stop = true;
  writer.join();
}

TEST_F(FifoTest, WriterThatClosesIsRead) {
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string text = "# bundle\n" + pems().a + pems().b;
    for (size_t at = 0; at < text.size(); at += 100) {
      if (write(fd, text.data() + at, std::min<size_t>(100, text.size() - at)) < 0) break;
      std::this_thread::sleep_for(2ms);
    }
    close(fd);
  });
  const Deadline deadline = Deadline::after(5s);
  const TrustFileText read = readTrustFile(path, &deadline);
  writer.join();
  EXPECT_EQ(read.status, TrustFileText::kRead);
  EXPECT_EQ(read.text, pems().a + pems().b);
}

}  // namespace
