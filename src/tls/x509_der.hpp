// Certificates and names read from their DER bytes, without OpenSSL: enough
// of X.509 to index a CA bundle by subject without decoding every
// certificate (OpenSSL 3 decodes each public key as it reads a certificate,
// which is most of what reading a 145-certificate bundle costs).
//
// Both readers are conservative: they accept only what they can vouch that
// OpenSSL 3.0 reads too, and say "not sure" (nullopt) for the rest, so the
// caller can hand such input to OpenSSL itself. They accept strict DER
// (definite, minimal lengths; low tag numbers; primitive strings) and:
//   - a certificate whose every field d2i_X509 checks passes those checks
//     (INTEGER without padding, OBJECT IDENTIFIER well formed, BIT STRING
//     with at most 7 unused bits, BOOLEAN of one byte, NULL empty, algorithm
//     parameters absent, NULL, an OID or a SEQUENCE, names as below), and
//     nothing after the certificate;
//   - a name whose every relative distinguished name holds one attribute with
//     a UTF8String (valid UTF-8 by RFC 3629) or a PrintableString, IA5String
//     or T61String of ASCII bytes: the kinds CA certificates use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trvx::tls::x509 {

// The subject of a certificate.
struct CertificateSubject {
  std::string_view name;  // the whole DER Name element, inside the certificate's bytes
  std::string key;        // nameKey(name)
};

// The subject of the certificate der, or nullopt when der is not one
// certificate this reader accepts.
std::optional<CertificateSubject> certificateSubject(std::string_view der);

// The subject of a certificate read only as far as the subject: prefix is
// the start of the certificate's DER bytes. Only the tags and lengths on the
// way are read; neither the subject nor anything else is checked, so a
// certificate found here may still be one OpenSSL refuses.
struct PrefixSubject {
  enum Status {
    kFound,     // name is the subject's DER Name, inside prefix
    kNeedMore,  // prefix ends before the subject does
    kNotSure,   // not the start of a certificate this reader accepts
  };
  Status status;
  std::string_view name;
  // With kNeedMore: the length of prefix at which reading it again can get
  // further.
  size_t needed;
};
PrefixSubject subjectInPrefix(std::string_view prefix);

// A key that two names share exactly when OpenSSL's X509_NAME_cmp finds them
// equal: each attribute's type with its value in the canonical form OpenSSL
// compares (leading and trailing white space dropped, inner runs of it made
// one space, ASCII letters in lower case, whatever the string type). nullopt
// when name is not a DER Name this reader accepts.
std::optional<std::string> nameKey(std::string_view name);

// Whether the DER Name name has the name key key (of nameKey), read only as
// far as it takes to tell: the first attribute whose part of the key differs
// decides, whatever follows it. kNotSure when an attribute before that is not
// one nameKey reads.
enum class NameMatch { kEqual, kDiffers, kNotSure };
NameMatch compareNameKey(std::string_view name, std::string_view key);

}  // namespace trvx::tls::x509
