#include "tls/tls.hpp"

#include "text/ascii.hpp"
#include "tls/openssl_loader.hpp"
#include "tls/trust_file_reader.hpp"
#include "tls/trust_store.hpp"
#include "util/once.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace trvx::tls {

namespace {

// Each half of the BIO pair buffers this much: a full TLS record (16 KiB of
// data plus header and expansion) fits, so one pass moves one record.
constexpr size_t kBioPairBytes = 32 * 1024;
// SSL_read and SSL_write take an int length.
constexpr size_t kMaxSslChunk = INT_MAX;
// ALPN offer in wire form: HTTP/1.1 only.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

constexpr std::string_view kTimeout = "i/o timeout";
constexpr std::string_view kVerifyPrefix = "tls: failed to verify certificate: x509: ";

// OpenSSL's functions. Valid only once a handshake has loaded them, as it has
// before any TlsStream, verify callback or client context exists.
const OpenSslApi& lib() { return *loadOpenSsl().value(); }

// The process's one client context. Plain data, so nothing is registered to
// run at exit; the context and its trust store live as long as the process.
struct ClientContext {
  SSL_CTX* ctx = nullptr;
  DefaultTrust* trust = nullptr;
  const char* failure = nullptr;  // why it could not be made
};

// Records why the certificate check failed, and for a name mismatch the
// names the certificate does hold. The outcome itself is OpenSSL's: ok is
// passed back unchanged.
int onVerify(int ok, X509_STORE_CTX* store) {
  if (ok != 0) return ok;
  auto* ssl = static_cast<SSL*>(
      lib().X509_STORE_CTX_get_ex_data(store, lib().SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* notes =
      ssl == nullptr ? nullptr : static_cast<TlsVerifyNotes*>(lib().SSL_get_ex_data(ssl, 0));
  if (notes == nullptr || notes->error != X509_V_OK) return ok;
  notes->error = lib().X509_STORE_CTX_get_error(store);
  if (notes->error != X509_V_ERR_HOSTNAME_MISMATCH &&
      notes->error != X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return ok;
  }
  X509* leaf = lib().X509_STORE_CTX_get0_cert(store);
  auto* sans = leaf == nullptr ? nullptr
                               : static_cast<GENERAL_NAMES*>(lib().X509_get_ext_d2i(
                                     leaf, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return ok;
  for (int i = 0; i < lib().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(sans)); ++i) {
    const auto* name = static_cast<const GENERAL_NAME*>(
        lib().OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(sans), i));
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      notes->names.dnsNames.emplace_back(
          reinterpret_cast<const char*>(lib().ASN1_STRING_get0_data(s)),
          static_cast<size_t>(lib().ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int length = lib().ASN1_STRING_length(s);
      const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
      if (family != AF_UNSPEC &&
          inet_ntop(family, lib().ASN1_STRING_get0_data(s), text, sizeof text) != nullptr) {
        notes->names.ipAddresses.emplace_back(text);
      }
    }
  }
  lib().GENERAL_NAMES_free(sans);
  return ok;
}

ClientContext makeClientContext() {
  // OpenSSL initialises itself here and loads its error strings (about a
  // million instructions) although only a failure's text reads them. They
  // cannot be put off without losing some: libcrypto has the texts of its
  // providers (PROV) and of DSO, PROP, HTTP, CMP, CRMF, ESS and SM2 loaded
  // only by that one load, which OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS skips
  // for good and which OpenSSL itself starts the first time a thread uses
  // its error queue (docs/performance.md, the https path).
  SSL_CTX* ctx = lib().SSL_CTX_new(lib().TLS_client_method());
  if (ctx == nullptr) return {nullptr, nullptr, "tls: cannot set up the TLS library"};
  // SSL_OP_IGNORE_UNEXPECTED_EOF: an inner stream that ends without
  // close_notify reads as the end of the stream, see TlsStream::read.
  lib().SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  lib().SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE, nullptr);
  // The default trust store (SSL_CERT_FILE, SSL_CERT_DIR), read as chain
  // building needs it (trust_store.hpp). A missing store is no failure here:
  // every certificate then fails the check.
  auto* trust = new DefaultTrust();
  const bool ok =
      lib().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1 &&
      trust->attachTo(lib().SSL_CTX_get_cert_store(ctx)) &&
      lib().SSL_CTX_set_alpn_protos(ctx, kAlpnHttp11, sizeof kAlpnHttp11) == 0;
  if (!ok) {
    lib().SSL_CTX_free(ctx);
    delete trust;
    lib().ERR_clear_error();
    return {nullptr, nullptr, "tls: cannot set up the TLS library"};
  }
  lib().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, onVerify);
  lib().ERR_clear_error();
  return {ctx, trust, nullptr};
}

// Made on the first handshake.
const ClientContext& clientContext() { return madeOnce<makeClientContext>(); }

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

// An IP literal as the certificate check wants it: without brackets or zone.
std::optional<std::string> ipLiteral(std::string_view host) {
  std::string text(host.substr(0, host.find('%')));
  unsigned char raw[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), raw) == 1) return text;
  if (inet_pton(AF_INET6, text.c_str(), raw) == 1) return text;
  return std::nullopt;
}

}  // namespace

std::string certificateErrorText(long x509Error, std::string_view serverName,
                                 const CertificateNames& names) {
  std::string text(kVerifyPrefix);
  switch (x509Error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    // A CA of the issuer's name whose key identifier or serial number is not
    // the one the certificate names: OpenSSL before 3.0.6 reports these where
    // later versions find no issuer.
    case X509_V_ERR_AKID_SKID_MISMATCH:
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
      return text + "certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const bool ipWanted = x509Error == X509_V_ERR_IP_ADDRESS_MISMATCH;
      const std::vector<std::string>& offered = ipWanted ? names.ipAddresses : names.dnsNames;
      // An address is only ever checked against IP SANs: a certificate with
      // DNS names alone is not "valid for no names", it cannot serve addresses.
      if (offered.empty() && ipWanted) {
        return text + "cannot validate certificate for " + std::string(serverName) +
               " because it doesn't contain any IP SANs";
      }
      if (offered.empty()) {
        return text + "certificate is not valid for any names, but wanted to match " +
               std::string(serverName);
      }
      return text + "certificate is valid for " + joined(offered) + ", not " +
             std::string(serverName);
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return text + "certificate has expired or is not yet valid";
    // Fixed texts, so that the line reads the same with every OpenSSL 3.0.x:
    // its own wording of a wrong purpose changed in 3.0.8 (from "unsupported
    // certificate purpose"). The rest are the refusals an admin's
    // restrictions on a trusted CA give.
    case X509_V_ERR_INVALID_PURPOSE:
      return text + "unsuitable certificate purpose";
    case X509_V_ERR_CERT_REJECTED:
      return text + "certificate rejected";
    case X509_V_ERR_CERT_UNTRUSTED:
      return text + "certificate not trusted";
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return text + "path length constraint exceeded";
    case X509_V_ERR_PERMITTED_VIOLATION:
      return text + "permitted subtree violation";
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return text + "excluded subtree violation";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return text + "certificate signature failure";
    default: {
      // Codes come from a handshake, which has loaded OpenSSL already.
      Result<const OpenSslApi*> api = loadOpenSsl();
      if (!api) return text + "error " + std::to_string(x509Error);
      return text + api.value()->X509_verify_cert_error_string(x509Error);
    }
  }
}

TlsStream::TlsStream(std::unique_ptr<net::Stream> inner, ssl_st* ssl, bio_st* network)
    : inner_(std::move(inner)), ssl_(ssl), network_(network) {
  lib().SSL_set_ex_data(ssl_, 0, &verify_);
}

TlsStream::~TlsStream() {
  // No close_notify: it would need a wait, and the connection only ends
  // when the run does.
  lib().SSL_free(ssl_);
  lib().BIO_free(network_);
}

Result<std::unique_ptr<net::Stream>> TlsStream::handshake(std::unique_ptr<net::Stream> inner,
                                                          std::string_view serverName,
                                                          const net::Deadline& deadline) {
  if (deadline.passed()) return Error{"tls: handshake: " + std::string(kTimeout)};
  if (inner == nullptr) return Error{"tls: handshake: no connection to run over"};
  std::string_view name = serverName;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);  // "relay.test." is relay.test
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return Error{"tls: handshake: no server name to verify the certificate against"};
  }

  // OpenSSL is loaded here, by the run's first handshake.
  Result<const OpenSslApi*> api = loadOpenSsl();
  if (!api) return api.takeError();
  const ClientContext& context = clientContext();
  if (context.ctx == nullptr) return Error{context.failure};
  SSL* ssl = lib().SSL_new(context.ctx);
  BIO* internal = nullptr;
  BIO* network = nullptr;
  if (ssl == nullptr ||
      lib().BIO_new_bio_pair(&internal, kBioPairBytes, &network, kBioPairBytes) != 1) {
    lib().SSL_free(ssl);
    lib().ERR_clear_error();
    return Error{"tls: handshake: cannot set up the connection"};
  }
  lib().SSL_set_bio(ssl, internal, internal);
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(inner), ssl, network));
  stream->serverName_ = std::string(name);

  bool configured;
  if (const std::optional<std::string> ip = ipLiteral(name)) {
    // RFC 6066 forbids literals in SNI: the address is only checked.
    configured = lib().X509_VERIFY_PARAM_set1_ip_asc(lib().SSL_get0_param(ssl), ip->c_str()) == 1;
  } else {
    lib().SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    configured = lib().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                const_cast<char*>(stream->serverName_.c_str())) == 1 &&
                 lib().SSL_set1_host(ssl, stream->serverName_.c_str()) == 1;
  }
  if (!configured) {
    lib().ERR_clear_error();
    return Error{"tls: handshake: cannot use " + std::string(serverName) + " as server name"};
  }
  lib().SSL_set_connect_state(ssl);

  // The trust store reads the bundle file inside the verification, within
  // this handshake's deadline.
  context.trust->setDeadline(deadline);
  Result<int> done =
      stream->drive([ssl] { return lib().SSL_do_handshake(ssl); }, "handshake", deadline);
  if (!done) {
    // A trust store that could not be read fails the verification; the cause
    // is that, not the certificate.
    switch (context.trust->readFailure()) {
      case DefaultTrust::ReadFailure::kNone:
        break;
      case DefaultTrust::ReadFailure::kTimedOut:
        return Error{"tls: handshake: " + std::string(kTimeout)};
      case DefaultTrust::ReadFailure::kTooLarge:
        return Error{"tls: handshake: " + context.trust->file() + " holds more than " +
                     std::to_string(kMaxTrustFileBlocks / (1024 * 1024)) + " MiB of certificates"};
    }
    return done.takeError();
  }
  if (done.value() == 0) return Error{"tls: handshake failure: unexpected EOF"};
  return std::unique_ptr<net::Stream>(std::move(stream));
}

template <class Call>
Result<int> TlsStream::drive(Call call, std::string_view op, const net::Deadline& deadline) {
  for (;;) {
    lib().ERR_clear_error();
    const int rc = call();
    const int code = rc > 0 ? SSL_ERROR_NONE : lib().SSL_get_error(ssl_, rc);
    // Whatever the outcome, records OpenSSL produced go out now: the last
    // handshake flight, a key update, or the alert that explains a failure.
    Status flushed = flushRecords(deadline);
    switch (code) {
      case SSL_ERROR_NONE:
        if (!flushed) return flushed.takeError();
        return rc;
      case SSL_ERROR_WANT_WRITE:
        if (!flushed) return flushed.takeError();
        continue;
      case SSL_ERROR_WANT_READ: {
        if (!flushed) return flushed.takeError();
        Status pulled = pullRecords(deadline);
        if (!pulled) return pulled.takeError();
        continue;
      }
      case SSL_ERROR_ZERO_RETURN:
        lib().ERR_clear_error();
        return 0;
      default: {
        // A failed flush of the alert is not news: the failure itself is.
        Error error = sslError(op);
        lib().ERR_clear_error();
        return error;
      }
    }
  }
}

Status TlsStream::flushRecords(const net::Deadline& deadline) {
  for (;;) {
    char* records = nullptr;
    const int available = lib().BIO_nread0(network_, &records);
    if (available <= 0) return Ok{};
    Status written =
        inner_->writeAll(std::string_view(records, static_cast<size_t>(available)), deadline);
    if (!written) return written;
    lib().BIO_nread(network_, &records, available);
  }
}

Status TlsStream::pullRecords(const net::Deadline& deadline) {
  if (innerEnded_) {
    // OpenSSL was told of the end and still waits for more: cannot happen
    // with a well-behaved library, but must not loop.
    return Error{"tls: internal error: read after the end of the stream"};
  }
  char* space = nullptr;
  const int room = lib().BIO_nwrite0(network_, &space);
  if (room <= 0) return Error{"tls: internal error: record buffer full"};
  Result<size_t> got = inner_->read(space, static_cast<size_t>(room), deadline);
  if (!got) return got.takeError();
  if (got.value() == 0) {
    innerEnded_ = true;
    lib().BIO_ctrl(network_, BIO_C_SHUTDOWN_WR, 0, nullptr);
    return Ok{};
  }
  lib().BIO_nwrite(network_, &space, static_cast<int>(got.value()));
  return Ok{};
}

Error TlsStream::sslError(std::string_view op) const {
  if (verify_.error != X509_V_OK) {
    return Error{certificateErrorText(verify_.error, serverName_, verify_.names)};
  }
  const unsigned long first = lib().ERR_peek_error();
  const int reason = ERR_GET_REASON(first);
  const bool handshake = op == "handshake";
  // OpenSSL files an alert received from the peer as reason 1000 + alert.
  if (first != 0 && ERR_GET_LIB(first) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
    return Error{"remote error: tls: " +
                 text::lowerAscii(lib().SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET))};
  }
  std::string text = handshake ? "tls: handshake failure" : "tls: " + std::string(op) + " failure";
  if (innerEnded_) return Error{text + ": unexpected EOF"};
  if (first != 0) {
    if (const char* why = lib().ERR_reason_error_string(first)) return Error{text + ": " + why};
  }
  return Error{std::move(text)};
}

Result<size_t> TlsStream::read(char* buf, size_t cap, const net::Deadline& deadline) {
  if (cap == 0 || ended_) return size_t{0};
  if (broken_) return Error{"tls: read: connection already failed"};
  // As for every wait of the exchange, a read after the deadline fails even
  // if bytes are waiting.
  if (deadline.passed()) {
    broken_ = true;
    return Error{"tls: read: " + std::string(kTimeout)};
  }
  const int chunk = static_cast<int>(std::min(cap, kMaxSslChunk));
  Result<int> got = drive([&] { return lib().SSL_read(ssl_, buf, chunk); }, "read", deadline);
  if (!got) {
    broken_ = true;
    return got.takeError();
  }
  if (got.value() == 0) {
    ended_ = true;
    return size_t{0};
  }
  return static_cast<size_t>(got.value());
}

Status TlsStream::writeAll(std::string_view data, const net::Deadline& deadline) {
  if (broken_) return Error{"tls: write: connection already failed"};
  if (deadline.passed()) {
    broken_ = true;
    return Error{"tls: write: " + std::string(kTimeout)};
  }
  while (!data.empty()) {
    // A retried SSL_write must see the same buffer and length: data only
    // moves on after a call has succeeded.
    const int chunk = static_cast<int>(std::min(data.size(), kMaxSslChunk));
    Result<int> put =
        drive([&] { return lib().SSL_write(ssl_, data.data(), chunk); }, "write", deadline);
    if (!put) {
      broken_ = true;
      return put.takeError();
    }
    if (put.value() == 0) {
      broken_ = true;
      return Error{"tls: write failure: the server has closed the connection"};
    }
    data.remove_prefix(static_cast<size_t>(put.value()));
  }
  return Ok{};
}

bool TlsStream::reusable() {
  if (broken_ || ended_ || innerEnded_) return false;
  // Anything the server sent that nobody asked for (close_notify included)
  // sits decrypted in OpenSSL or still encrypted in the BIO pair.
  if (lib().SSL_has_pending(ssl_) != 0 || lib().BIO_ctrl_pending(lib().SSL_get_rbio(ssl_)) != 0)
    return false;
  if ((lib().SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return false;
  return inner_->reusable();
}

}  // namespace trvx::tls
