// The loopback server itself, over real sockets: request framing, scripted
// replies, the TLS, forwarding and proxy roles, and stopping.
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "loopback_server.hpp"
#include "net/resolver.hpp"

namespace {

using trvx::net::UniqueFd;
using trvx::testnet::answerWith;
using trvx::testnet::completeRequestLength;
using trvx::testnet::connectClient;
using trvx::testnet::httpReply;
using trvx::testnet::LoopbackServer;
using trvx::testnet::receive;
using trvx::testnet::Script;
using trvx::testnet::sendAll;
using trvx::testnet::Step;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Upper limit for waits that are expected to succeed: a server that never gets there fails the
// test after ten seconds instead of hanging it.
constexpr auto kGenerous = 10s;

// ---- request framing ----

struct FramingCase {
  const char* name;
  std::string request;  // one complete request
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FramingCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public testing::TestWithParam<FramingCase> {};

// Every proper prefix is incomplete; the whole is complete; bytes after it
// (the next request) do not change its length.
TEST_P(FramingTest, CompleteOnlyAtTheLastByte) {
  const std::string& r = GetParam().request;
  // Starts at the empty string and ends one byte short of the whole, so a case with no body is
  // still incomplete when only its last line feed is missing.
  for (size_t cut = 0; cut < r.size(); ++cut) {
    EXPECT_FALSE(completeRequestLength(std::string_view(r).substr(0, cut)).has_value())
        << "complete after only " << cut << " bytes";
  }
  EXPECT_EQ(completeRequestLength(r), r.size());
  EXPECT_EQ(completeRequestLength(r + "GET / HTTP/1.1\r\n\r\n"), r.size());
}

// The declared lengths must match the bodies: {"a":"b"} is 9 bytes, and the body made of CRLFCRLF
// and "ab" is 6, so a search for the last blank line would go wrong there. In
// name_inside_another_value the 99 belongs to X-Note and the real length is 2. The names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    testing::Values(
        FramingCase{"no_body", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:8083\r\n\r\n"},
        FramingCase{"json_body",
                    "POST /message HTTP/1.1\r\nHost: 127.0.0.1:8083\r\nContent-Length: 9\r\n"
                    "Content-Type: application/json\r\n\r\n{\"a\":\"b\"}"},
        FramingCase{"name_in_any_case_value_padded",
                    "POST / HTTP/1.1\r\ncontent-LENGTH: \t4 \r\n\r\nabcd"},
        FramingCase{"zero_length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        FramingCase{"name_inside_another_value",
                    "POST / HTTP/1.1\r\nX-Note: Content-Length: 99\r\nContent-Length: 2\r\n\r\nhi"},
        FramingCase{"body_holds_crlfcrlf",
                    "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n\r\n\r\nab"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, ReplyHelper) {
  EXPECT_EQ(httpReply("200 OK", "fine"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
  // Extra header lines are given without their CRLF and come before Content-Length, which is
  // computed from the body and written even when the body is empty.
  EXPECT_EQ(httpReply("302 Found", "", {"Location: /next"}),
            "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
}

// ---- scripted replies over real sockets ----

// A client of the server at its address; the test fails when it cannot connect.
UniqueFd clientOf(const LoopbackServer& server) {
  UniqueFd fd = connectClient(server.address());
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. The caller therefore gets an invalid descriptor on failure and has to check valid()
  // itself before using it.
  EXPECT_TRUE(fd.valid()) << std::strerror(errno);
  return fd;
}

// The body holds a backslash and an n, two characters rather than a line feed, which makes exactly
// 25 bytes. Change the body and Content-Length must change with it, or the server will wait for
// bytes that never come or cut the request short. The Host value stays the same whichever server
// the request is sent to.
const std::string kRequest =
    "POST /message HTTP/1.1\r\nHost: 127.77.250.1:8083\r\nUser-Agent: t\r\n"
    "Content-Length: 25\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n"
    "{\"userId\":7,\"type\":\"h\\n\"}";

TEST(LoopbackServer, RecordsTheRequestByteForByteAndAnswers) {
  const std::string reply = httpReply("200 OK", "accepted");
  LoopbackServer relay("127.77.250.1", {answerWith(reply)});
  ASSERT_TRUE(relay.ok()) << relay.error();
  EXPECT_EQ(relay.port(), 8083);
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  // Head byte by byte, body in two pieces: the server must put them together.
  const size_t headEnd = kRequest.find("\r\n\r\n") + 4;
  // One send per byte puts read boundaries at arbitrary places, even inside the CRLFCRLF that ends
  // the head, though TCP may still merge some of them.
  for (size_t i = 0; i < headEnd; ++i) sendAll(fd.get(), kRequest.substr(i, 1));
  sendAll(fd.get(), kRequest.substr(headEnd, 5));
  sendAll(fd.get(), kRequest.substr(headEnd + 5));
  EXPECT_EQ(receive(fd.get(), reply.size()), reply);
  ASSERT_TRUE(relay.waitForRequests(1, kGenerous));
  ASSERT_EQ(relay.requests(0).size(), 1u);
  EXPECT_EQ(relay.requests(0)[0], kRequest);
  EXPECT_EQ(relay.connectionCount(), 1u);
  // Asking for a connection that never came gives an empty list, not an error.
  EXPECT_TRUE(relay.requests(1).empty());
}

TEST(LoopbackServer, TwoRequestsInOneSendAreTwoRecords) {
  const std::string second = "GET /next HTTP/1.1\r\nHost: h\r\nReferer: http://h/message\r\n\r\n";
  // The first read step has to stop at the end of the first request and keep the surplus bytes for
  // the second read step. If it dropped them, "B" would never be sent.
  LoopbackServer relay("127.77.250.2", {{Step::readRequest(), Step::send("A"), Step::readRequest(),
                                         Step::send("B"), Step::holdOpen()}});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), kRequest + second);
  EXPECT_EQ(receive(fd.get(), 2), "AB");
  ASSERT_TRUE(relay.waitForRequests(2, kGenerous));
  EXPECT_EQ(relay.requests(0), (std::vector<std::string>{kRequest, second}));
}

TEST(LoopbackServer, ScriptsGoByConnectionAndTheLastRepeats) {
  LoopbackServer relay("127.77.250.3", {answerWith("first"), answerWith("second")});
  ASSERT_TRUE(relay.ok()) << relay.error();
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    // The descriptor lives for one iteration, so every round is a new connection. The third has no
    // script of its own and gets the second one again.
    const UniqueFd fd = clientOf(relay);
    ASSERT_TRUE(fd.valid());
    sendAll(fd.get(), kRequest);
    answers.push_back(receive(fd.get(), i == 0 ? 5 : 6));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_EQ(relay.connectionCount(), 3u);
  EXPECT_EQ(relay.allRequests(), (std::vector<std::string>{kRequest, kRequest, kRequest}));
}

TEST(LoopbackServer, CloseEndsTheStreamAfterTheReply) {
  // The request is read in full before the close. Closing a socket with unread bytes would make
  // TCP send a reset, and the client would see an error instead of an orderly end.
  LoopbackServer relay("127.77.250.4", {{Step::readRequest(), Step::send("bye"), Step::close()}});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), kRequest);
  EXPECT_EQ(receive(fd.get(), 3), "bye");
  char c;
  EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0) << "expected the end of the stream";
}

TEST(LoopbackServer, ResetIsSeenAsAReset) {
  LoopbackServer relay("127.77.250.5", {{Step::readRequest(), Step::reset()}});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), kRequest);
  char c;
  // Cleared first so that a value left by an earlier call cannot pass for the reset.
  errno = 0;
  EXPECT_EQ(::recv(fd.get(), &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
}

TEST(LoopbackServer, SendSlowlyDeliversEveryByteInOrder) {
  const std::string reply = httpReply("200 OK", "slow");
  // The trailing "!" shows that a later step starts only after the slow send has delivered its
  // last byte: 42 bytes of reply, then one more.
  LoopbackServer relay("127.77.250.6", {{Step::readRequest(), Step::sendSlowly(reply, 1ms),
                                         Step::sleep(1ms), Step::send("!"), Step::holdOpen()}});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), kRequest);
  EXPECT_EQ(receive(fd.get(), reply.size() + 1), reply + "!");
}

TEST(LoopbackServer, ARequestCutShortIsRecordedAsFarAsItCame) {
  LoopbackServer relay("127.77.250.7", {answerWith("unused")});
  ASSERT_TRUE(relay.ok()) << relay.error();
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  // The head still announces 25 body bytes but only 22 are sent. Shutting down just the sending
  // side then ends the request for the server while the client can still read.
  const std::string partial = kRequest.substr(0, kRequest.size() - 3);
  sendAll(fd.get(), partial);
  ::shutdown(fd.get(), SHUT_WR);
  // A request that broke off counts towards the wait like a complete one.
  ASSERT_TRUE(relay.waitForRequests(1, kGenerous));
  EXPECT_EQ(relay.requests(0), std::vector<std::string>{partial});
  char c;
  // Zero also proves that the scripted reply was not sent, since its first byte would have been
  // returned here instead.
  EXPECT_EQ(::recv(fd.get(), &c, 1, 0), 0) << "the server should close after the client went away";
}

// A call step runs on the connection's thread between its neighbours; once
// the connection is finished, what the client sent last is on record.
TEST(LoopbackServer, CallRunsBetweenStepsAndFinishedRecordsAreFinal) {
  // Atomic because the server's thread increments it while the test reads it. It is declared
  // before the server so that it is destroyed after it, which keeps the reference captured by the
  // call step valid.
  std::atomic<int> calls{0};
  LoopbackServer relay("127.77.250.11", {{Step::readRequest(), Step::call([&] { ++calls; }),
                                          Step::send("A"), Step::readRequest()}});
  ASSERT_TRUE(relay.ok()) << relay.error();
  UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), kRequest);
  EXPECT_EQ(receive(fd.get(), 1), "A");
  // The call step comes before the send, so once "A" has arrived the count must already be 1 and
  // no wait is needed.
  EXPECT_EQ(calls.load(), 1);
  // A zero timeout just asks for the present state: the last read step is still waiting for input,
  // so the connection cannot be finished.
  EXPECT_FALSE(relay.waitForFinished(1, 0ms));
  // These bytes are not a complete request, so the read step ends only when the descriptor is
  // closed on the next line, and they are recorded as far as they came.
  sendAll(fd.get(), "after the reply");
  fd.reset();
  ASSERT_TRUE(relay.waitForFinished(1, kGenerous));
  EXPECT_EQ(relay.requests(0), (std::vector<std::string>{kRequest, "after the reply"}));
  EXPECT_EQ(calls.load(), 1);
}

TEST(LoopbackServer, StopsWithoutWaitingForClients) {
  {
    // Leaving this block destroys a server that has had no client, so stopping must not depend on
    // a connection arriving.
    LoopbackServer nobodyCame("127.77.250.8", {answerWith("x")});
    ASSERT_TRUE(nobodyCame.ok()) << nobodyCame.error();
  }
  // Both clients are declared outside the block and outlive the server, so its destructor gets no
  // help from a client hanging up.
  UniqueFd sleeper;
  UniqueFd holder;
  {
    const auto kLongTime = std::chrono::hours(1);
    LoopbackServer relay("127.77.250.9", {{Step::sleep(kLongTime)}, answerWith("held")});
    ASSERT_TRUE(relay.ok()) << relay.error();
    // The order matters: the first connection gets the script that sleeps, the second the one that
    // answers and holds.
    sleeper = clientOf(relay);
    holder = clientOf(relay);
    ASSERT_TRUE(sleeper.valid());
    ASSERT_TRUE(holder.valid());
    sendAll(holder.get(), kRequest);
    EXPECT_EQ(receive(holder.get(), 4), "held");
    ASSERT_TRUE(relay.waitForConnections(2, kGenerous));
  }  // must return although one connection sleeps an hour and one is held open
  char c;
  // Stopping has to end both streams in an orderly way, which shows as 0 here; a reset would give
  // -1.
  EXPECT_EQ(::recv(sleeper.get(), &c, 1, 0), 0);
  EXPECT_EQ(::recv(holder.get(), &c, 1, 0), 0);
}

TEST(LoopbackServer, BindFailureFailsTheTest) {
  LoopbackServer first("127.77.250.10", {answerWith("x")});
  ASSERT_TRUE(first.ok()) << first.error();
  // The constructor itself reports the failure. The macro wants exactly one non-fatal failure
  // containing the given text, so the two expectations inside must pass: a failure of either would
  // be a second one.
  EXPECT_NONFATAL_FAILURE(
      {
        LoopbackServer second("127.77.250.10", {answerWith("x")});
        EXPECT_FALSE(second.ok());
        EXPECT_EQ(second.error(), "bind 127.77.250.10:8083: Address already in use");
      },
      "loopback server cannot listen: bind 127.77.250.10:8083");
}

TEST(LoopbackServer, Ipv6LoopbackOnAnyPort) {
  // The probe is a temporary that is gone once the condition has been evaluated, so it no longer
  // holds its port when the real server is built.
  if (!LoopbackServer("::1").ok()) GTEST_SKIP() << "no IPv6 loopback here";

  // Port 0 lets the system choose a free port; port() must then report the chosen one, not the 0
  // that was asked for.
  LoopbackServer relay("::1", {answerWith("six")}, 0);
  ASSERT_TRUE(relay.ok()) << relay.error();
  ASSERT_NE(relay.port(), 0);
  EXPECT_EQ(relay.address().text(), "[::1]:" + std::to_string(relay.port()));
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  sendAll(fd.get(), kRequest);
  EXPECT_EQ(receive(fd.get(), 3), "six");
  ASSERT_TRUE(relay.waitForRequests(1, kGenerous));
  EXPECT_EQ(relay.allRequests(), std::vector<std::string>{kRequest});
}

// ---- binding ----

// Only this machine's addresses are served, and the reason for a refusal is told.
TEST(LoopbackServer, RefusesAddressesOutsideLoopback) {
  struct Case {
    const char* name;
    const char* ip;
    const char* error;
  };
  for (const Case& c : {Case{"routable", "192.0.2.1", "not a loopback address: 192.0.2.1"},
                        Case{"any", "0.0.0.0", "not a loopback address: 0.0.0.0"},
                        Case{"name", "localhost", "not an IP address: localhost"}}) {
    SCOPED_TRACE(c.name);
    // Built without a script, and no failure is expected around it, so the refusal has to show
    // through ok() and error() alone.
    LoopbackServer server(c.ip);
    EXPECT_FALSE(server.ok());
    EXPECT_EQ(server.error(), c.error);
  }
}

// Bound but not listening: a connection is refused. Listening and not
// serving: the test accepts it itself.
TEST(LoopbackServer, BoundOnlyRefusesAndRoleLessWaitsForTheTest) {
  // A bound socket that does not listen keeps its port taken while the system refuses connections
  // to it, which gives a dependable refused address.
  LoopbackServer bound("127.77.250.20", 0, LoopbackServer::kBoundOnly);
  ASSERT_TRUE(bound.ok()) << bound.error();
  errno = 0;
  EXPECT_FALSE(connectClient(bound.address()).valid());
  EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);

  LoopbackServer listening("127.77.250.21");
  ASSERT_TRUE(listening.ok()) << listening.error();
  EXPECT_FALSE(listening.hasPendingConnection());
  // The system completes the connection from the listen queue, so the client is connected before
  // anybody has called accept().
  const UniqueFd client = connectClient(listening.address());
  ASSERT_TRUE(client.valid()) << std::strerror(errno);
  EXPECT_TRUE(listening.hasPendingConnection());
  const UniqueFd peer = listening.accept();
  ASSERT_TRUE(peer.valid());
  // A connection accepted by the test counts like one the server accepts itself.
  EXPECT_EQ(listening.connectionCount(), 1u);
  sendAll(client.get(), "hello");
  EXPECT_EQ(receive(peer.get(), 5), "hello");
}

// ---- TLS, forwarding and proxies ----

// A client TLS context that trusts the test CA.
trvx::testcerts::SslCtxPtr clientContext() {
  trvx::testcerts::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // The store takes its own reference to the certificate, so the test CA keeps ownership of its
  // copy.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()),
                      trvx::testcerts::trustedTestCa().cert.get());
  // Without this a client context finishes the handshake even when the certificate does not
  // verify, and the test would prove nothing about trust.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Scripted replies behind a TLS handshake: the SNI is recorded, the request
// read and answered inside TLS, and close_notify ends the reply.
TEST(LoopbackServer, ScriptedRepliesOverTls) {
  const trvx::testcerts::Identity cert =
      trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), "DNS:relay.test");
  LoopbackServer relay(
      "127.77.250.30", 8443,
      trvx::testnet::Scripted{{{Step::readRequest(), Step::send("over tls"), Step::close()}}},
      trvx::testnet::Tls(cert));
  ASSERT_TRUE(relay.ok()) << relay.error();
  const trvx::testcerts::SslCtxPtr ctx = clientContext();
  const UniqueFd fd = clientOf(relay);
  ASSERT_TRUE(fd.valid());
  SSL* ssl = SSL_new(ctx.get());
  // The SSL object uses the descriptor but does not own it: SSL_free leaves it open and the
  // UniqueFd closes it.
  SSL_set_fd(ssl, fd.get());
  // This name is sent as SNI and is what the server records. The next call separately sets the
  // name that the certificate must match; neither does the other's work.
  SSL_set_tlsext_host_name(ssl, "relay.test");
  SSL_set1_host(ssl, "relay.test");
  ASSERT_EQ(SSL_connect(ssl), 1) << trvx::testcerts::drainErrors();
  ASSERT_EQ(SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())),
            static_cast<int>(kRequest.size()));
  std::string got;
  char buf[64];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  // Must directly follow the read that ended the loop, since it interprets that call's result. A
  // TCP close without close_notify would give a different code.
  EXPECT_EQ(SSL_get_error(ssl, n), SSL_ERROR_ZERO_RETURN) << "no close_notify";
  SSL_free(ssl);
  // OpenSSL keeps its error queue per thread, and leftovers would mislead SSL_get_error in a later
  // test.
  ERR_clear_error();
  EXPECT_EQ(got, "over tls");
  ASSERT_TRUE(relay.waitForFinished(1, kGenerous));
  EXPECT_EQ(relay.allRequests(), std::vector<std::string>{kRequest});
  ASSERT_EQ(relay.handshakes().size(), 1u);
  EXPECT_TRUE(relay.handshakes()[0].ok);
  EXPECT_EQ(relay.handshakes()[0].serverName, "relay.test");
}

TEST(LoopbackServer, FailedHandshakeIsRecordedAndServesNothing) {
  const trvx::testcerts::Identity cert =
      trvx::testcerts::issueServerCert(trvx::testcerts::trustedTestCa(), "DNS:relay.test");
  LoopbackServer relay("127.77.250.31", 8443, trvx::testnet::Scripted{{answerWith("x")}},
                       trvx::testnet::Tls(cert));
  ASSERT_TRUE(relay.ok()) << relay.error();
  {
    const UniqueFd fd = clientOf(relay);
    ASSERT_TRUE(fd.valid());
    sendAll(fd.get(), kRequest);  // plain HTTP where a ClientHello belongs
  }
  ASSERT_TRUE(relay.waitForHandshakes(1, kGenerous));
  EXPECT_FALSE(relay.handshakes()[0].ok);
  // Only the presence of a reason is checked, because its wording comes from the TLS library.
  EXPECT_NE(relay.handshakes()[0].error, "");
  // The plain request was consumed by the handshake, so it must not turn up as a request.
  EXPECT_EQ(relay.allRequests(), std::vector<std::string>{});
}

// A forwarding front, a CONNECT proxy and a SOCKS5 proxy in a row: each
// carries the bytes on, and each records what its client said.
TEST(LoopbackServer, ForwardConnectAndSocks5CarryTheRequest) {
  const std::string ip = "127.77.250.40";
  // The chain is built from its far end, because each hop needs the port the next one was given.
  // Bytes travel socks, connect, front, relay.
  LoopbackServer relay(ip, {answerWith("through three")}, 0);
  LoopbackServer front(ip, 0, trvx::testnet::Forward{{ip, relay.port()}});
  // Routes map the requested name and port to a real address, so the .test names never need to
  // resolve.
  LoopbackServer connect(
      ip, 0, trvx::testnet::HttpConnect{.routes = {{"relay.test:8083", {ip, front.port()}}}});
  LoopbackServer socks(
      ip, 0, trvx::testnet::Socks5{.routes = {{"proxy.test:3128", {ip, connect.port()}}}});
  const UniqueFd fd = clientOf(socks);
  ASSERT_TRUE(fd.valid());
  // Version 5, command 1 for connect, a reserved zero, type 3 for a domain name, its length 10,
  // the name, then the port: 0x0c38 is 12 * 256 + 56 = 3128. The s suffix keeps the embedded zero
  // bytes, at which a plain literal would end.
  const std::string socksRequest = "\x05\x01\x00\x03\x0aproxy.test\x0c\x38"s;  // port 3128
  // The greeting offers one method, no authentication. The request follows without waiting for the
  // method reply, so the proxy must keep the bytes that come after the greeting.
  sendAll(fd.get(), "\x05\x01\x00"s + socksRequest);
  // Two bytes choose the method, then ten answer the request: 05 00 00 01 followed by a zero IPv4
  // address and a zero port.
  EXPECT_EQ(receive(fd.get(), 2 + 10), "\x05\x00\x05\x00\x00\x01"s + std::string(6, '\0'));
  const std::string connectHead =
      "CONNECT relay.test:8083 HTTP/1.1\r\nHost: relay.test:8083\r\n\r\n";
  sendAll(fd.get(), connectHead);
  const std::string established = trvx::testnet::HttpConnect::kEstablished;
  EXPECT_EQ(receive(fd.get(), established.size()), established);
  sendAll(fd.get(), kRequest);
  EXPECT_EQ(receive(fd.get(), 13), "through three");

  ASSERT_TRUE(relay.waitForRequests(1, kGenerous));
  EXPECT_EQ(relay.allRequests(), std::vector<std::string>{kRequest});
  EXPECT_EQ(front.connectionCount(), 1u);
  // Only the CONNECT head is a request to this proxy; what passes through the tunnel afterwards is
  // not recorded here.
  EXPECT_EQ(connect.allRequests(), std::vector<std::string>{connectHead});
  ASSERT_EQ(socks.exchanges().size(), 1u);
  EXPECT_EQ(socks.exchanges()[0].greeting, "\x05\x01\x00"s);
  EXPECT_EQ(socks.exchanges()[0].auth, "");
  EXPECT_EQ(socks.exchanges()[0].request, socksRequest);
  for (const LoopbackServer* s : {&relay, &front, &connect, &socks}) {
    EXPECT_EQ(s->errors(), std::vector<std::string>{});
  }
}

// A proxy asked for a target it has no route for refuses, and says why.
TEST(LoopbackServer, ProxiesRefuseTargetsWithoutARoute) {
  const std::string ip = "127.77.250.41";
  LoopbackServer connect(ip, 0, trvx::testnet::HttpConnect{});
  LoopbackServer socks(ip, 0, trvx::testnet::Socks5{});
  {
    const UniqueFd fd = clientOf(connect);
    ASSERT_TRUE(fd.valid());
    sendAll(fd.get(), "CONNECT elsewhere.test:443 HTTP/1.1\r\n\r\n");
    const std::string established = trvx::testnet::HttpConnect::kEstablished;
    // The refusal is not in the reply: the client gets the usual success head, then the end of the
    // stream. Asking for one byte more than expected makes receive run into that end, which shows
    // that nothing follows.
    EXPECT_EQ(receive(fd.get(), established.size() + 1), established);
  }
  {
    const UniqueFd fd = clientOf(socks);
    ASSERT_TRUE(fd.valid());
    sendAll(fd.get(), "\x05\x01\x00\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50"s);  // 192.0.2.1:80
    EXPECT_EQ(receive(fd.get(), 2 + 10 + 1),
              "\x05\x00\x05\x04\x00\x01"s + std::string(6, '\0'));  // host unreachable, closed
  }
  // The errors come from the connections' own threads, so both connections must be finished before
  // the lists are compared.
  ASSERT_TRUE(connect.waitForFinished(1, kGenerous));
  ASSERT_TRUE(socks.waitForFinished(1, kGenerous));
  EXPECT_EQ(connect.errors(), std::vector<std::string>{"no route for elsewhere.test:443"});
  EXPECT_EQ(socks.errors(), std::vector<std::string>{"no route for 192.0.2.1:80"});
}

}  // namespace
