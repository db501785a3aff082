// A TLS client connection over another Stream: plain TCP, a tunnel through an
// HTTP proxy, or a TLS connection to an https proxy (TLS inside TLS). OpenSSL
// never sees a socket: it works on a memory BIO pair, and this class moves the
// bytes between that pair and the inner Stream, so every wait is the inner
// Stream's and is bounded by the caller's deadline.
//
// Checks: the platform's default trust store (SSL_CERT_FILE / SSL_CERT_DIR
// apply), the peer's certificate chain, and the host name (DNS names) or
// address (IP literals). SNI is sent for names only; ALPN offers "http/1.1"
// only; TLS 1.2 is the oldest version accepted. Verification is never off.
//
// OpenSSL is set up on the first handshake of the process and not before, so a
// run that never makes a TLS connection pays nothing for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/deadline.hpp"
#include "net/stream.hpp"
#include "util/result.hpp"

struct ssl_st;
struct bio_st;

namespace trvx::tls {

// The names a server certificate is valid for, as its subjectAltName lists them.
struct CertificateNames {
  std::vector<std::string> dnsNames;     // "relay.test", "*.example.org"
  std::vector<std::string> ipAddresses;  // "127.0.0.1", "::1"
};

// The text of a failed certificate check, for an X509_V_ERR_* code, the same
// with every OpenSSL 3.0.x for the codes it names (codes that mean the same
// read the same):
// "tls: failed to verify certificate: x509: " and the reason, e.g.
// "certificate signed by unknown authority" or
// "certificate is valid for a.test, not b.test" (names lists what the
// certificate offers; serverName is what was asked for), or for an address
// and a certificate without IP SANs "cannot validate certificate for
// 127.0.0.1 because it doesn't contain any IP SANs".
std::string certificateErrorText(long x509Error, std::string_view serverName,
                                 const CertificateNames& names);

// What the certificate check of one handshake found; OpenSSL's verify
// callback fills it through the connection's app data.
struct TlsVerifyNotes {
  long error = 0;          // X509_V_OK until the check fails
  CertificateNames names;  // the leaf's names, when the name check failed
};

class TlsStream final : public net::Stream {
 public:
  // Runs the client handshake over inner, checking the server against
  // serverName (a DNS name, or an IPv4/IPv6 literal without brackets).
  // Takes inner over: on success the TlsStream owns it, on failure it is
  // dropped. Errors: the inner stream's own (with its "i/o timeout" when the
  // deadline passes), "tls: failed to verify certificate: x509: ...",
  // "remote error: tls: <alert>", "tls: handshake failure: <reason>", and
  // "tls: handshake: i/o timeout" when called after the deadline or when the
  // deadline passed while the trust store's file was read; "tls: handshake:
  // FILE holds more than 4 MiB of certificates" for a bundle file too large
  // to read (kMaxTrustFileBlocks).
  static Result<std::unique_ptr<net::Stream>> handshake(std::unique_ptr<net::Stream> inner,
                                                        std::string_view serverName,
                                                        const net::Deadline& deadline);

  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Returns 0 once the server has sent close_notify, and also when the inner
  // stream ends without one: servers often omit it. The HTTP framing
  // (Content-Length, chunked) then tells a short body from a whole one; only
  // a body framed by the end of the connection could be cut short unseen.
  // Fails with "tls: read: i/o timeout" when called after the deadline.
  Result<size_t> read(char* buf, size_t cap, const net::Deadline& deadline) override;
  Status writeAll(std::string_view data, const net::Deadline& deadline) override;
  // False after any failure or the end of the stream, when the server has
  // sent anything not yet read (close_notify included), or when the inner
  // stream is not reusable itself. Does not wait.
  bool reusable() override;

 private:
  TlsStream(std::unique_ptr<net::Stream> inner, ssl_st* ssl, bio_st* network);

  // Runs one OpenSSL call (handshake, read or write) to completion: moves the
  // records it produces to the inner stream and feeds it what the inner
  // stream delivers until the call succeeds or fails. Returns the call's
  // positive result, 0 for the orderly end of the stream, or an Error.
  template <class Call>
  Result<int> drive(Call call, std::string_view op, const net::Deadline& deadline);
  // Writes every record OpenSSL has produced to the inner stream.
  Status flushRecords(const net::Deadline& deadline);
  // Reads once from the inner stream into the BIO pair. 0 bytes means the
  // inner stream has ended, which OpenSSL is told.
  Status pullRecords(const net::Deadline& deadline);
  // The text of an OpenSSL failure of op ("handshake", "read", "write").
  Error sslError(std::string_view op) const;

  std::unique_ptr<net::Stream> inner_;
  ssl_st* ssl_;      // owns the inner half of the BIO pair
  bio_st* network_;  // our half of the BIO pair: records to and from the inner stream
  std::string serverName_;
  TlsVerifyNotes verify_;
  bool innerEnded_ = false;  // the inner stream has returned end of stream
  bool ended_ = false;       // close_notify or the end of the inner stream seen
  bool broken_ = false;      // a read or write failed: never reuse
};

}  // namespace trvx::tls
