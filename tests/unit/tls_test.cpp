/*
 * Drives TlsStream as a client against OpenSSL servers on loopback addresses and checks the bytes
 * exchanged, the exact failure texts and the behaviour at deadlines. A test builds a server
 * context, hands a session function to LoopbackServer, wraps a TCP stream with
 * TlsStream::handshake and then reads and writes through the Stream interface. Sessions write what
 * they saw into variables of the test or fixture, and tests that inspect those call stop() first.
 * The CertificateTextTest cases at the end use no connection and check only how verification codes
 * are worded.
 */
#include "tls/tls.hpp"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "loopback_server.hpp"
#include "net/resolver.hpp"
#include "net/tcp.hpp"
#include "net/unique_fd.hpp"
#include "test_certs.hpp"

namespace {

using trvx::net::Address;
using trvx::net::Deadline;
using trvx::net::Stream;
using trvx::net::TcpStream;
using trvx::net::UniqueFd;
using trvx::testcerts::Identity;
using trvx::testcerts::SslCtxPtr;
using trvx::testnet::Blocking;
using trvx::testnet::LoopbackServer;
using trvx::tls::CertificateNames;
using trvx::tls::TlsStream;
using namespace std::chrono_literals;

// Every wait that is not the subject of a test gets this much.
constexpr auto kGenerous = 10s;
// The deadline of the tests that are about deadlines.
constexpr auto kShort = 300ms;
// The names in the fixture's certificate. The mismatch texts expected further down list these
// entries in this order, so a change here changes them too.
constexpr std::string_view kRelaySans = "DNS:relay.test,IP:127.0.0.1,IP:::1";

// ---- the server's side ----

struct SslFree {
  // Also releases the BIOs attached to the SSL, but not a descriptor set with SSL_set_fd, which
  // stays the caller's to close.
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The server side of a handshake on fd; nullptr when it fails.
SslPtr acceptTls(int fd, SSL_CTX* ctx) {
  SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left behind could be taken for the
    // cause of a later failure.
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

// Reads exactly n bytes; fewer when the client ends or fails first.
std::string readExactly(SSL* ssl, size_t n) {
  std::string data(n, '\0');
  size_t got = 0;
  while (got < n) {
    // One SSL_read returns data from at most one record, up to 16384 bytes, so a payload of 1 MiB
    // takes at least 64 rounds.
    const int rc = SSL_read(ssl, data.data() + got, static_cast<int>(n - got));
    if (rc <= 0) break;
    got += static_cast<size_t>(rc);
  }
  ERR_clear_error();
  // Cuts off the zero bytes that were never filled when the client ended early.
  data.resize(got);
  return data;
}

// Sends all of data, or returns false at the first failed write, when part of it may already be on
// its way. Empty data succeeds without a call to OpenSSL.
bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int rc = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (rc <= 0) return false;
    data.remove_prefix(static_cast<size_t>(rc));
  }
  return true;
}

// Waits until the client goes away (or the socket timeout passes).
void awaitClientEnd(SSL* ssl) {
  // Whatever still arrives is thrown away. The loop stops on close_notify, on the end of the
  // connection and on an error alike.
  char byte;
  while (SSL_read(ssl, &byte, 1) > 0) {
  }
  ERR_clear_error();
}

// How a session ends after its reply.
enum class End { kCloseNotify, kAbruptClose, kAwaitClient };

// What the client offered, as the server saw it.
struct Seen {
  // Kept apart from serverName so that a test can tell a missing SNI extension from the name it
  // carried.
  bool sni = false;
  std::string serverName;
  // The raw protocol list as sent: each name has its length in one byte before it.
  std::string alpnOffered;
  std::string received;
};

// ALPN callback, run inside SSL_accept. arg must point to a Seen that outlives the handshake; the
// offer is recorded before the choice, so it is kept even when nothing matches.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                 unsigned int inLen, void* arg) {
  static_cast<Seen*>(arg)->alpnOffered.assign(reinterpret_cast<const char*>(in), inLen);
  // The leading 8 is the length of "http/1.1". The array is static because the selected name may
  // point into it after the callback has returned.
  static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_select_next_proto(const_cast<unsigned char**>(out), outLen, kOurs, sizeof kOurs, in,
                            inLen) != OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake is aborted with an alert rather than continued
    // without ALPN.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// An echo session: reads `expect` bytes, answers "echo:" and them, then ends as asked.
std::function<void(int)> echoSession(SSL_CTX* ctx, size_t expect, End end, Seen* seen) {
  // The lambda copies the pointers, not what they point to: ctx and seen must outlive the session.
  return [=](int fd) {
    SslPtr ssl = acceptTls(fd, ctx);
    if (!ssl) return;
    // Null when the client sent no SNI, in which case seen keeps its defaults.
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
      seen->sni = true;
      seen->serverName = name;
    }
    seen->received = readExactly(ssl.get(), expect);
    // If the client stopped early, the shorter data is echoed, so the mismatch shows up in the
    // test's comparison.
    if (!writeAll(ssl.get(), "echo:" + seen->received)) return;
    switch (end) {
      case End::kCloseNotify:
        // This sends close_notify only. Reading on afterwards keeps the connection open while the
        // client collects the reply.
        SSL_shutdown(ssl.get());
        awaitClientEnd(ssl.get());
        break;
      // Ends the TCP connection in both directions without a close_notify, so the client sees a
      // bare end of stream after the reply.
      case End::kAbruptClose:
        ::shutdown(fd, SHUT_RDWR);
        break;
      case End::kAwaitClient:
        // Nothing is sent after the reply: the client has to be the one that ends the connection.
        awaitClientEnd(ssl.get());
        break;
    }
  };
}

// ---- client side ----

std::unique_ptr<Stream> tcpTo(const Address& address) {
  auto tcp = TcpStream::connectTo(address, Deadline::after(kGenerous));
  if (!tcp) {
    ADD_FAILURE() << tcp.error().message;
    return nullptr;
  }
  return std::move(tcp.value());
}

// Reads until the stream ends; appends a failure's text after "|error: ".
std::string readToEnd(Stream& s, const Deadline& deadline) {
  // The marker makes a failed read visible in a plain string comparison: a failure after "echo:"
  // gives "echo:|error: " and the reason.
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = s.read(buf, sizeof buf, deadline);
    if (!n) return all + "|error: " + n.error().message;
    // A read of 0 bytes is how a Stream reports its end.
    if (n.value() == 0) return all;
    all.append(buf, n.value());
  }
}

// Reads n bytes and no more, so what follows the reply stays unread for a later reusable() check.
// A failure or an early end is marked in the text, which then differs from the expected reply.
std::string readExactly(Stream& s, size_t n, const Deadline& deadline) {
  std::string all;
  char buf[4096];
  while (all.size() < n) {
    auto got = s.read(buf, std::min(sizeof buf, n - all.size()), deadline);
    if (!got) return all + "|error: " + got.error().message;
    if (got.value() == 0) return all + "|end";
    all.append(buf, got.value());
  }
  return all;
}

// Passes reads and writes on in pieces of random size (1 to maxPiece bytes),
// so the TLS layer sees records split at arbitrary points.
class TricklingStream final : public Stream {
 public:
  // maxPiece must be at least 1, since piece() divides by it. A fixed seed gives the same sequence
  // of random sizes each time.
  TricklingStream(std::unique_ptr<Stream> inner, size_t maxPiece, unsigned seed)
      : inner_(std::move(inner)), maxPiece_(maxPiece), rng_(seed) {}
  trvx::Result<size_t> read(char* buf, size_t cap, const Deadline& deadline) override {
    // Counts calls, including those that fail or meet the end.
    ++reads_;
    return inner_->read(buf, std::min(cap, piece()), deadline);
  }
  // Forwards the pieces in order, each under the same deadline. On an error the earlier pieces
  // have already been passed on.
  trvx::Status writeAll(std::string_view data, const Deadline& deadline) override {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), piece());
      trvx::Status s = inner_->writeAll(data.substr(0, n), deadline);
      if (!s) return s;
      data.remove_prefix(n);
    }
    return trvx::Ok{};
  }
  bool reusable() override { return inner_->reusable(); }
  size_t reads() const { return reads_; }

 private:
  // The remainder lies between 0 and maxPiece_ - 1, so the result is never 0: with maxPiece_ 7, a
  // random 13 gives 1 + 6 = 7.
  size_t piece() { return 1 + rng_() % maxPiece_; }
  std::unique_ptr<Stream> inner_;
  size_t maxPiece_;
  std::mt19937 rng_;
  size_t reads_ = 0;
};

// Holds a fresh relay certificate, context and record for each test, so a test may change the
// context's versions or callbacks without touching the next one. Sessions keep pointers to these
// members; the servers are locals of the test bodies and are destroyed before the fixture.
class TlsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Before any handshake of this process: the client reads its trust store once.
    ASSERT_TRUE(trvx::testcerts::trustedTestCa().ok());
    relay_ = trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), kRelaySans);
    ASSERT_TRUE(relay_.ok());
    relayCtx_ = trvx::testcerts::serverContext(relay_);
    ASSERT_NE(relayCtx_, nullptr);
    // The callback writes to this fixture's seen_ unless a test installs another.
    SSL_CTX_set_alpn_select_cb(relayCtx_.get(), selectHttp11, &seen_);
  }

  Identity relay_;
  SslCtxPtr relayCtx_;
  Seen seen_;
};

// ---- handshakes that succeed, and bytes both ways ----

// The server echoes the payload and ends as the row says; the client reads
// the echo to the end (or exactly, when the server waits for the client).
struct EchoCase {
  const char* name;
  const char* ip;
  // For an IP literal the check is against the certificate's IP entries, and sni below is nullopt.
  std::string serverName;          // what the client checks and sends as SNI
  std::optional<std::string> sni;  // what the server must see; nullopt: no SNI
  std::string payload;
  End end;
  // Any value other than kRelaySans makes the test issue a separate certificate and context.
  std::string sans = std::string(kRelaySans);  // the server certificate's names
  int maxVersion = 0;                          // the server's highest TLS version; 0: any
};

// GoogleTest finds this by argument type and prints the row's name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class TlsEchoTest : public TlsTest, public testing::WithParamInterface<EchoCase> {};

// Sends the payload, compares the echo, then checks the state of the stream after the reply and
// finally what the server saw.
TEST_P(TlsEchoTest, BytesBothWays) {
  const EchoCase& c = GetParam();
  LoopbackServer server(c.ip);
  // Only the IPv6 row may be skipped; a failure to listen on a 127.x address fails the test.
  if (std::string_view(c.ip) == "::1" && !server.ok()) {
    GTEST_SKIP() << "no IPv6 loopback here: " << server.error();
  }
  ASSERT_TRUE(server.ok()) << server.error();
  SSL_CTX* ctx = relayCtx_.get();
  SslCtxPtr own;
  if (c.sans != kRelaySans) {
    // The Identity is a temporary that dies with this statement; the context lives on with its own
    // references.
    own = trvx::testcerts::serverContext(
        trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), c.sans));
    ASSERT_NE(own, nullptr);
    SSL_CTX_set_alpn_select_cb(own.get(), selectHttp11, &seen_);
    ctx = own.get();
  }
  // Has to precede serve(): a session's SSL takes its version limits from the context when it is
  // created.
  if (c.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, c.maxVersion);
  // The payload's size tells the server when to stop reading and answer, as nothing in the stream
  // marks the end of a request.
  server.serve(Blocking{echoSession(ctx, c.payload.size(), c.end, &seen_)});

  auto tls =
      TlsStream::handshake(tcpTo(server.address()), c.serverName, Deadline::after(kGenerous));
  ASSERT_TRUE(tls.ok()) << tls.error().message;
  Stream& s = *tls.value();
  ASSERT_TRUE(s.writeAll(c.payload, Deadline::after(kGenerous)).ok());
  const std::string echo = "echo:" + c.payload;
  // This server does not end the stream, so reading to the end would only run into the deadline.
  if (c.end == End::kAwaitClient) {
    const std::string reply = readExactly(s, echo.size(), Deadline::after(kGenerous));
    // A plain comparison with the size as its message keeps a mismatch from printing a megabyte of
    // random bytes.
    EXPECT_TRUE(reply == echo) << reply.size() << " bytes back";
    // The server now waits for us: nothing unasked is pending.
    EXPECT_TRUE(s.reusable());
  } else {
    const std::string reply = readToEnd(s, Deadline::after(kGenerous));
    EXPECT_TRUE(reply == echo) << reply;
    EXPECT_FALSE(s.reusable()) << "the server ended the stream";
    // A second read after the end must report 0 bytes again, not an error.
    char byte;
    auto again = s.read(&byte, 1, Deadline::after(kGenerous));
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again.value(), 0u) << "the end stays the end";
  }
  // Closing the client first lets a session that sits in awaitClientEnd finish. Only after stop()
  // are the fields of seen_ read.
  tls.value().reset();
  server.stop();
  EXPECT_TRUE(seen_.received == c.payload) << seen_.received.size() << " bytes received";
  EXPECT_EQ(seen_.sni, c.sni.has_value()) << "SNI carried " << seen_.serverName;
  if (c.sni) {
    EXPECT_EQ(seen_.serverName, *c.sni);
  }
  // The byte 8 is the length of the name after it; the hex escape ends at the "h", which is not a
  // hex digit.
  EXPECT_EQ(seen_.alpnOffered, std::string("\x08http/1.1"));
}

// Several records and several turns of the BIO pair's ring buffer.
std::string largeRandom() {
  // 1 << 20 is 1048576 bytes, at least 64 records of 16384 bytes. The fixed seed gives the same
  // payload on each run.
  std::string payload(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : payload) c = static_cast<char>(rng());
  return payload;
}

// Rows that leave out the last two fields use the relay certificate and any TLS version. In the
// trailing-dot row the client is given "relay.test." while the server must see "relay.test". The
// row's name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsEchoTest,
    testing::Values(EchoCase{"ip_literal_checked_against_ip_san_no_sni", "127.0.0.1", "127.0.0.1",
                             std::nullopt, "ping", End::kCloseNotify},
                    EchoCase{"ipv6_literal_checked_against_ip_san", "::1", "::1", std::nullopt,
                             "v6", End::kCloseNotify},
                    EchoCase{"name_checked_and_sent_as_sni_large_data_both_ways", "127.79.1.2",
                             "relay.test", "relay.test", largeRandom(), End::kAwaitClient},
                    EchoCase{"name_with_trailing_dot_matches", "127.79.1.3", "relay.test.",
                             "relay.test", "x", End::kCloseNotify},
                    EchoCase{"tls12_server_accepted", "127.79.1.5", "relay.test", "relay.test",
                             "1.2", End::kCloseNotify, std::string(kRelaySans), TLS1_2_VERSION},
                    // The end of the stream without close_notify reads as the end.
                    EchoCase{"end_without_close_notify_reads_as_end", "127.79.1.6", "relay.test",
                             "relay.test", "cut", End::kAbruptClose},
                    EchoCase{"wildcard_covers_one_label", "127.79.1.9", "a.relay.test",
                             "a.relay.test", "w", End::kCloseNotify, "DNS:*.relay.test"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsTest, RecordsSplitAtRandomPointsStillDecode) {
  // A TLS record starts with a header of 5 bytes, so pieces of 1 byte split even the header, while
  // 300 mostly cuts through record bodies.
  for (const size_t maxPiece : {size_t{1}, size_t{7}, size_t{300}}) {
    SCOPED_TRACE("pieces of at most " + std::to_string(maxPiece) + " bytes");
    // Declared before the server, so it is destroyed after it; the session holds a pointer to it.
    Seen seen;
    LoopbackServer server("127.79.1.4");
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string payload(5000, 'p');
    server.serve(Blocking{echoSession(relayCtx_.get(), payload.size(), End::kCloseNotify, &seen)});
    auto trickle =
        std::make_unique<TricklingStream>(tcpTo(server.address()), maxPiece, 42 + maxPiece);
    // Ownership moves into the handshake below; raw serves only to read the counter while tls is
    // alive.
    TricklingStream* raw = trickle.get();
    auto tls = TlsStream::handshake(std::move(trickle), "relay.test", Deadline::after(kGenerous));
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    ASSERT_TRUE(tls.value()->writeAll(payload, Deadline::after(kGenerous)).ok());
    EXPECT_EQ(readToEnd(*tls.value(), Deadline::after(kGenerous)), "echo:" + payload);
    // With pieces of 1 byte each read yields at most one byte, so the 5005 bytes of the echo alone
    // need more than 5000 reads.
    if (maxPiece == 1) {
      EXPECT_GT(raw->reads(), payload.size()) << "reads were not split";
    }
  }
}

TEST_F(TlsTest, CloseNotifyWaitingUnreadMakesTheStreamNotReusable) {
  LoopbackServer server("127.79.1.7");
  ASSERT_TRUE(server.ok()) << server.error();
  server.serve(Blocking{echoSession(relayCtx_.get(), 2, End::kCloseNotify, &seen_)});
  auto tls =
      TlsStream::handshake(tcpTo(server.address()), "relay.test", Deadline::after(kGenerous));
  ASSERT_TRUE(tls.ok()) << tls.error().message;
  Stream& s = *tls.value();
  ASSERT_TRUE(s.writeAll("hi", Deadline::after(kGenerous)).ok());
  // 7 is the length of "echo:hi". Asking for more could consume the close_notify that this test
  // needs unread.
  EXPECT_EQ(readExactly(s, 7, Deadline::after(kGenerous)), "echo:hi");
  // close_notify follows the reply; once it has arrived, unread, the stream
  // must not carry another request.
  const Deadline bound = Deadline::after(kGenerous);
  while (s.reusable() && !bound.passed()) std::this_thread::sleep_for(5ms);
  // The loop also ends when its bound passes with the stream still reusable; this line turns that
  // case into a failure.
  EXPECT_FALSE(s.reusable());
}

// ---- certificate checks that fail ----

enum class Issuer { kTrustedCa, kOtherCa, kSelf };

// One server certificate and the exact error the client must give for it. For kSelf the sans and
// validity are not used.
struct VerifyCase {
  const char* name;
  Issuer issuer;
  std::string sans;
  trvx::testcerts::Validity validity;
  std::string serverName;
  std::string expected;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class TlsVerifyTest : public TlsTest, public testing::WithParamInterface<VerifyCase> {};

// Builds the certificate the row asks for and expects both sides to fail: the client with the
// row's text, the server because its handshake never completes.
TEST_P(TlsVerifyTest, FailsWithTheReason) {
  const VerifyCase& c = GetParam();
  Identity otherCa = trvx::testcerts::makeCa("some other CA");
  Identity server;
  switch (c.issuer) {
    case Issuer::kTrustedCa:
      server =
          trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), c.sans, c.validity);
      break;
    case Issuer::kOtherCa:
      server = trvx::testcerts::issueServerCert(otherCa, c.sans, c.validity);
      break;
    case Issuer::kSelf:
      // A CA certificate stands in as the server's own; it is signed with its own key and carries
      // no subject alternative names.
      server = trvx::testcerts::makeCa("self-signed server");
      break;
  }
  ASSERT_TRUE(server.ok());
  SslCtxPtr ctx = trvx::testcerts::serverContext(server);
  ASSERT_NE(ctx, nullptr);
  // Starts as true so that a session that never ran fails the last check instead of passing it.
  bool serverHandshook = true;
  LoopbackServer peer("127.79.1.8");
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The lambda refers to ctx and serverHandshook, both declared before peer and so destroyed after
  // it.
  peer.serve(Blocking{[&](int fd) { serverHandshook = acceptTls(fd, ctx.get()) != nullptr; }});

  auto tls = TlsStream::handshake(tcpTo(peer.address()), c.serverName, Deadline::after(kGenerous));
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message, c.expected);
  peer.stop();
  // SSL_accept returns success only after the client's Finished message, so a client that rejects
  // the certificate leaves it unfinished.
  EXPECT_FALSE(serverHandshook) << "the client must abort the handshake";
}

// Common start of the verification messages, so the tables spell out only the part that differs.
constexpr std::string_view kVerify = "tls: failed to verify certificate: x509: ";
using trvx::testcerts::Validity;

// A name mismatch lists only the certificate's DNS entries and an address mismatch only its IP
// entries. An address written as a DNS entry does not count as an IP entry, nor the other way
// round. The two date rows lie a day or more from now on either side: -48 to -24 hours has ended,
// 24 to 48 hours has not begun.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsVerifyTest,
    testing::Values(
        VerifyCase{"wrong_name",
                   Issuer::kTrustedCa,
                   std::string(kRelaySans),
                   {},
                   "b.test",
                   std::string(kVerify) + "certificate is valid for relay.test, not b.test"},
        VerifyCase{"wrong_ip",
                   Issuer::kTrustedCa,
                   std::string(kRelaySans),
                   {},
                   "127.0.0.2",
                   std::string(kVerify) + "certificate is valid for 127.0.0.1, ::1, not 127.0.0.2"},
        VerifyCase{"name_is_not_an_ip_san",
                   Issuer::kTrustedCa,
                   "IP:127.0.0.1",
                   {},
                   "relay.test",
                   std::string(kVerify) +
                       "certificate is not valid for any names, but wanted to match relay.test"},
        VerifyCase{"ip_is_not_a_dns_san",
                   Issuer::kTrustedCa,
                   "DNS:127.0.0.1",
                   {},
                   "127.0.0.1",
                   std::string(kVerify) + "cannot validate certificate for 127.0.0.1 because it "
                                          "doesn't contain any IP SANs"},
        VerifyCase{"subdomain_not_covered",
                   Issuer::kTrustedCa,
                   "DNS:relay.test",
                   {},
                   "a.relay.test",
                   std::string(kVerify) + "certificate is valid for relay.test, not a.relay.test"},
        VerifyCase{"untrusted_ca",
                   Issuer::kOtherCa,
                   std::string(kRelaySans),
                   {},
                   "relay.test",
                   std::string(kVerify) + "certificate signed by unknown authority"},
        VerifyCase{"self_signed",
                   Issuer::kSelf,
                   "",
                   {},
                   "relay.test",
                   std::string(kVerify) + "certificate signed by unknown authority"},
        VerifyCase{"expired", Issuer::kTrustedCa, std::string(kRelaySans),
                   Validity{-std::chrono::hours(48), -std::chrono::hours(24)}, "relay.test",
                   std::string(kVerify) + "certificate has expired or is not yet valid"},
        VerifyCase{"not_yet_valid", Issuer::kTrustedCa, std::string(kRelaySans),
                   Validity{std::chrono::hours(24), std::chrono::hours(48)}, "relay.test",
                   std::string(kVerify) + "certificate has expired or is not yet valid"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- other handshake failures ----

struct FailureCase {
  const char* name;
  // Runs as the server's session. It may change relayCtx, which belongs to this one test.
  std::function<void(int fd, SSL_CTX* relayCtx)> serve;
  std::string expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TlsFailureTest : public TlsTest, public testing::WithParamInterface<FailureCase> {};

// The client's arguments are the same for each row, so the difference in the error comes from the
// session alone.
TEST_P(TlsFailureTest, FailsWithTheReason) {
  SSL_CTX* ctx = relayCtx_.get();
  LoopbackServer server("127.79.1.10");
  ASSERT_TRUE(server.ok()) << server.error();
  server.serve(Blocking{[&](int fd) { GetParam().serve(fd, ctx); }});
  auto tls =
      TlsStream::handshake(tcpTo(server.address()), "relay.test", Deadline::after(kGenerous));
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message, GetParam().expected);
}

// Refuses whatever the client offers without looking at it, which OpenSSL turns into a
// no_application_protocol alert.
int insistOnH2(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int,
               void*) {
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Texts starting with "tls: handshake failure" are for problems the client meets itself; those
// starting with "remote error" are for an alert the server sent.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsFailureTest,
    testing::Values(FailureCase{"server_closes_after_client_hello",
                                [](int fd, SSL_CTX*) {
                                  // The ClientHello is read first because closing a socket with
                                  // unread data can send a reset, which the client would not see
                                  // as a plain end of stream.
                                  char buf[4096];
                                  (void)::recv(fd, buf, sizeof buf, 0);
                                },
                                "tls: handshake failure: unexpected EOF"},
                    FailureCase{"server_speaks_plain_http",
                                [](int fd, SSL_CTX*) {
                                  char buf[512];
                                  (void)::recv(fd, buf, sizeof buf, 0);
                                  // The client takes the first five bytes, "HTTP/", for a record
                                  // header: "H" as the type and "TT" as the version, which is no
                                  // TLS version. The size less 1 in the send leaves out the
                                  // terminating NUL.
                                  const char reply[] =
                                      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                                  (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
                                },
                                "tls: handshake failure: wrong version number"},
                    FailureCase{"server_only_tls11",
                                [](int fd, SSL_CTX* ctx) {
                                  // OpenSSL 3 does not allow TLS 1.1 at its higher security
                                  // levels, so without this the server could not offer that
                                  // version at all.
                                  SSL_CTX_set_security_level(ctx, 0);
                                  // serverContext set the minimum to TLS 1.2; left there, it would
                                  // lie above the maximum set next and allow no version.
                                  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
                                  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
                                  acceptTls(fd, ctx);
                                },
                                "remote error: tls: protocol version"},
                    FailureCase{"server_refuses_http11_alpn",
                                [](int fd, SSL_CTX* ctx) {
                                  // Replaces the fixture's selectHttp11. The argument is null
                                  // because insistOnH2 does not use it.
                                  SSL_CTX_set_alpn_select_cb(ctx, insistOnH2, nullptr);
                                  acceptTls(fd, ctx);
                                },
                                "remote error: tls: no application protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

// No session is served: the TCP connection completes in the kernel, and the error has to come from
// the client alone.
TEST_F(TlsTest, EmptyServerNameIsRefusedBeforeAnyByte) {
  LoopbackServer server("127.79.1.11");
  ASSERT_TRUE(server.ok()) << server.error();
  auto tls = TlsStream::handshake(tcpTo(server.address()), "", Deadline::after(kGenerous));
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message,
            "tls: handshake: no server name to verify the certificate against");
}

// ---- deadlines ----

// A handshake that gets no answer ends at the deadline.
struct StallCase {
  const char* name;
  const char* ip;
  std::function<void(int fd)> session;  // nullptr: nobody accepts the connection
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class TlsHandshakeDeadlineTest : public TlsTest, public testing::WithParamInterface<StallCase> {};

// Both rows leave the client waiting for a ServerHello that does not come.
TEST_P(TlsHandshakeDeadlineTest, FailsAtTheDeadline) {
  LoopbackServer server(GetParam().ip);
  ASSERT_TRUE(server.ok()) << server.error();
  // A row with nullptr holds an empty function, which tests as false, and then serve() is not
  // called.
  if (GetParam().session) server.serve(Blocking{GetParam().session});
  auto tls = TlsStream::handshake(tcpTo(server.address()), "relay.test", Deadline::after(kShort));
  ASSERT_FALSE(tls.ok());
  // Only the reason is matched, not the words in front of it, as the row tests are about the
  // timeout and not the step it struck.
  EXPECT_NE(tls.error().message.find("i/o timeout"), std::string::npos) << tls.error().message;
}

INSTANTIATE_TEST_SUITE_P(Table, TlsHandshakeDeadlineTest,
                         testing::Values(
                             // The kernel completes the connection; nobody ever accepts it.
                             StallCase{"server_that_never_answers", "127.79.1.12", nullptr},
                             StallCase{"server_that_stalls_mid_handshake", "127.79.1.13",
                                       [](int fd) {
                                         char buf[4096];
                                         (void)::recv(fd, buf, sizeof buf,
                                                      0);  // the ClientHello, never answered
                                         // Reading on holds the connection open until the client
                                         // gives up; if the session returned here, the client
                                         // could see an end of stream instead of a timeout.
                                         while (::recv(fd, buf, sizeof buf, 0) > 0) {
                                         }
                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server waits for 1 byte that is not sent, so it has nothing to answer and the read can end
// only at its deadline.
TEST_F(TlsTest, ReadWaitsNoLongerThanTheDeadline) {
  LoopbackServer server("127.79.1.14");
  ASSERT_TRUE(server.ok()) << server.error();
  server.serve(Blocking{echoSession(relayCtx_.get(), 1, End::kAwaitClient, &seen_)});
  auto tls =
      TlsStream::handshake(tcpTo(server.address()), "relay.test", Deadline::after(kGenerous));
  ASSERT_TRUE(tls.ok()) << tls.error().message;
  char buf[16];
  auto got = tls.value()->read(buf, sizeof buf, Deadline::after(kShort));  // nothing was asked
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("i/o timeout"), std::string::npos) << got.error().message;
  // After a timed-out read the stream must not be offered for another request, though the
  // connection is still open.
  EXPECT_FALSE(tls.value()->reusable());
}

TEST_F(TlsTest, PassedDeadlineFailsAtOnce) {
  // A deadline of 0 ms has passed by the time it is used.
  const Deadline passed = Deadline::after(0ms);
  // The transport is null on purpose: the handshake must look at the deadline before it touches
  // the stream.
  auto tls = TlsStream::handshake(nullptr, "relay.test", passed);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message, "tls: handshake: i/o timeout");

  LoopbackServer server("127.79.1.15");
  ASSERT_TRUE(server.ok()) << server.error();
  server.serve(Blocking{echoSession(relayCtx_.get(), 1, End::kAwaitClient, &seen_)});
  // The handshake gets a deadline of its own, so the failures below come from the read and the
  // write and not from setting up the connection.
  auto ok = TlsStream::handshake(tcpTo(server.address()), "relay.test", Deadline::after(kGenerous));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  char buf[4];
  auto got = ok.value()->read(buf, sizeof buf, passed);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "tls: read: i/o timeout");
  // For the write only the failure is required; the text is checked for the handshake and the
  // read.
  auto put = ok.value()->writeAll("x", passed);
  ASSERT_FALSE(put.ok());
}

// ---- TLS inside TLS, as through an https proxy ----

TEST_F(TlsTest, TlsInsideTls) {
  // The proxy's certificate has a name the relay's lacks, so each layer passes only if it is
  // checked against its own server name.
  Identity proxy =
      trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), "DNS:proxy.test");
  SslCtxPtr proxyCtx = trvx::testcerts::serverContext(proxy);
  ASSERT_NE(proxyCtx, nullptr);
  // Filled in by the session through references and compared after stop().
  std::string outerSni, innerSni, received;
  LoopbackServer server("127.79.1.16");
  ASSERT_TRUE(server.ok()) << server.error();
  // The server runs the relay's TLS over the proxy's TLS: the inner SSL's
  // transport is an SSL filter BIO over the outer connection.
  server.serve(Blocking{[&](int fd) {
    SslPtr outer = acceptTls(fd, proxyCtx.get());
    if (!outer) return;
    if (const char* n = SSL_get_servername(outer.get(), TLSEXT_NAMETYPE_host_name)) outerSni = n;
    BIO* overOuter = BIO_new(BIO_f_ssl());
    // BIO_NOCLOSE leaves outer with its SslPtr. inner is declared later and so is freed first,
    // while the BIO still points to a live SSL.
    BIO_set_ssl(overOuter, outer.get(), BIO_NOCLOSE);
    SslPtr inner(SSL_new(relayCtx_.get()));
    // The same BIO serves for reading and writing; inner now owns it, and no separate free is
    // needed.
    SSL_set_bio(inner.get(), overOuter, overOuter);
    if (SSL_accept(inner.get()) != 1) {
      ERR_clear_error();
      return;
    }
    if (const char* n = SSL_get_servername(inner.get(), TLSEXT_NAMETYPE_host_name)) innerSni = n;
    // 6 is the length of "nested", the client's whole message.
    received = readExactly(inner.get(), 6);
    writeAll(inner.get(), "echo:" + received);
    // The close_notify of the inner layer is what ends readToEnd on the client's side.
    SSL_shutdown(inner.get());
    awaitClientEnd(inner.get());
  }});

  auto outer =
      TlsStream::handshake(tcpTo(server.address()), "proxy.test", Deadline::after(kGenerous));
  ASSERT_TRUE(outer.ok()) << outer.error().message;
  // The outer stream moves in as the transport, so each inner record travels as data inside the
  // outer TLS.
  auto inner =
      TlsStream::handshake(std::move(outer.value()), "relay.test", Deadline::after(kGenerous));
  ASSERT_TRUE(inner.ok()) << inner.error().message;
  ASSERT_TRUE(inner.value()->writeAll("nested", Deadline::after(kGenerous)).ok());
  EXPECT_EQ(readToEnd(*inner.value(), Deadline::after(kGenerous)), "echo:nested");
  // Drops the client's side, so that the awaitClientEnd in the session can return before stop().
  inner.value().reset();
  server.stop();
  EXPECT_EQ(outerSni, "proxy.test");
  EXPECT_EQ(innerSni, "relay.test");
  EXPECT_EQ(received, "nested");
}

// The outer handshake must succeed and only the inner one fail, which shows that a verified proxy
// does not stand in for the check of the server behind it.
TEST_F(TlsTest, InnerCertificateIsCheckedInsideTls) {
  Identity proxy =
      trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), "DNS:proxy.test");
  SslCtxPtr proxyCtx = trvx::testcerts::serverContext(proxy);
  ASSERT_NE(proxyCtx, nullptr);
  LoopbackServer server("127.79.1.17");
  ASSERT_TRUE(server.ok()) << server.error();
  server.serve(Blocking{[&](int fd) {
    SslPtr outer = acceptTls(fd, proxyCtx.get());
    if (!outer) return;
    BIO* overOuter = BIO_new(BIO_f_ssl());
    BIO_set_ssl(overOuter, outer.get(), BIO_NOCLOSE);
    SslPtr inner(SSL_new(relayCtx_.get()));
    SSL_set_bio(inner.get(), overOuter, overOuter);
    (void)SSL_accept(inner.get());
    // The result of the inner accept is ignored, as the client is expected to break off.
    ERR_clear_error();
  }});
  auto outer =
      TlsStream::handshake(tcpTo(server.address()), "proxy.test", Deadline::after(kGenerous));
  ASSERT_TRUE(outer.ok()) << outer.error().message;
  // "other.test" is missing from the relay's certificate, whose only DNS entry is relay.test, as
  // the expected text says.
  auto inner =
      TlsStream::handshake(std::move(outer.value()), "other.test", Deadline::after(kGenerous));
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message,
            "tls: failed to verify certificate: x509: certificate is valid for relay.test, not "
            "other.test");
}

// ---- the wording of certificate failures not staged above ----

struct TextCase {
  // One OpenSSL verification code with the names that go into its message. The defaults suit most
  // rows; those about missing entries bring their own.
  const char* name;
  long code;
  std::string expected;
  std::string serverName = "c.test";
  // DNS names come first, then IP addresses, each in the order in which the message lists them.
  CertificateNames names{{"a.test", "b.test"}, {"127.0.0.1"}};
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class CertificateTextTest : public testing::TestWithParam<TextCase> {};

// Calls the wording function directly, which covers codes without having to build a certificate
// chain that provokes each of them.
TEST_P(CertificateTextTest, ReadsExactly) {
  const TextCase& c = GetParam();
  EXPECT_EQ(trvx::tls::certificateErrorText(c.code, c.serverName, c.names), c.expected);
}

// For a mismatch the code, not the form of serverName, picks the list: the ip_list row passes
// c.test and still gets 127.0.0.1. The last row builds its expected text with OpenSSL's own
// function, so it holds with whatever wording the linked library has.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateTextTest,
    testing::Values(
        TextCase{"issuer_missing", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
                 std::string(kVerify) + "certificate signed by unknown authority"},
        TextCase{"self_signed_in_chain", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
                 std::string(kVerify) + "certificate signed by unknown authority"},
        TextCase{"leaf_signature", X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
                 std::string(kVerify) + "certificate signed by unknown authority"},
        TextCase{"several_names", X509_V_ERR_HOSTNAME_MISMATCH,
                 std::string(kVerify) + "certificate is valid for a.test, b.test, not c.test"},
        TextCase{"ip_list", X509_V_ERR_IP_ADDRESS_MISMATCH,
                 std::string(kVerify) + "certificate is valid for 127.0.0.1, not c.test"},
        TextCase{"address_without_ip_sans", X509_V_ERR_IP_ADDRESS_MISMATCH,
                 std::string(kVerify) + "cannot validate certificate for 127.0.0.2 because it "
                                        "doesn't contain any IP SANs",
                 "127.0.0.2", CertificateNames{{"a.test"}, {}}},
        TextCase{"name_without_dns_sans", X509_V_ERR_HOSTNAME_MISMATCH,
                 std::string(kVerify) +
                     "certificate is not valid for any names, but wanted to match c.test",
                 "c.test", CertificateNames{{}, {"127.0.0.1"}}},
        // Codes that mean the same read the same, whatever OpenSSL 3.0.x says:
        // before 3.0.6 a CA of the issuer's name with another key gave the key
        // identifier mismatch where later versions find no issuer; before 3.0.8
        // a wrong purpose was "unsupported".
        TextCase{"key_identifier_mismatch", X509_V_ERR_AKID_SKID_MISMATCH,
                 std::string(kVerify) + "certificate signed by unknown authority"},
        TextCase{"issuer_serial_mismatch", X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH,
                 std::string(kVerify) + "certificate signed by unknown authority"},
        TextCase{"no_local_issuer", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                 std::string(kVerify) + "certificate signed by unknown authority"},
        TextCase{"self_signed_leaf", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                 std::string(kVerify) + "certificate signed by unknown authority"},
        TextCase{"purpose", X509_V_ERR_INVALID_PURPOSE,
                 std::string(kVerify) + "unsuitable certificate purpose"},
        // The refusals an admin's restrictions on a trusted CA give.
        TextCase{"rejected", X509_V_ERR_CERT_REJECTED,
                 std::string(kVerify) + "certificate rejected"},
        TextCase{"untrusted", X509_V_ERR_CERT_UNTRUSTED,
                 std::string(kVerify) + "certificate not trusted"},
        TextCase{"path_length", X509_V_ERR_PATH_LENGTH_EXCEEDED,
                 std::string(kVerify) + "path length constraint exceeded"},
        TextCase{"permitted_subtree", X509_V_ERR_PERMITTED_VIOLATION,
                 std::string(kVerify) + "permitted subtree violation"},
        TextCase{"excluded_subtree", X509_V_ERR_EXCLUDED_VIOLATION,
                 std::string(kVerify) + "excluded subtree violation"},
        TextCase{"signature", X509_V_ERR_CERT_SIGNATURE_FAILURE,
                 std::string(kVerify) + "certificate signature failure"},
        TextCase{"expired", X509_V_ERR_CERT_HAS_EXPIRED,
                 std::string(kVerify) + "certificate has expired or is not yet valid"},
        // Any other code: the text of the OpenSSL at hand.
        TextCase{"other_reason_from_openssl", X509_V_ERR_CERT_REVOKED,
                 std::string(kVerify) + X509_verify_cert_error_string(X509_V_ERR_CERT_REVOKED)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
