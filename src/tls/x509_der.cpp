#include "tls/x509_der.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace trvx::tls::x509 {

namespace {

// Universal tags.
constexpr unsigned char kBoolean = 0x01;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kUtf8String = 0x0C;
constexpr unsigned char kPrintableString = 0x13;
constexpr unsigned char kT61String = 0x14;
constexpr unsigned char kIa5String = 0x16;
constexpr unsigned char kUtcTime = 0x17;
constexpr unsigned char kGeneralizedTime = 0x18;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
// The context tags of TBSCertificate: [0] EXPLICIT version, [1] and [2]
// IMPLICIT unique identifiers (BIT STRING), [3] EXPLICIT extensions.
constexpr unsigned char kVersionTag = 0xA0;
constexpr unsigned char kIssuerUidTag = 0x81;
constexpr unsigned char kSubjectUidTag = 0x82;
constexpr unsigned char kExtensionsTag = 0xA3;

constexpr unsigned char kHighTagNumber = 0x1F;  // low five bits all set: a longer tag follows
constexpr unsigned char kLongLength = 0x80;
// Longest length field read: 4 bytes, far beyond any certificate.
constexpr size_t kMaxLengthBytes = 4;
// Longest attribute type kept in a name key: its length is one byte there.
constexpr size_t kMaxOidBytes = 255;
constexpr unsigned char kMaxUnusedBits = 7;
// Largest certificate read. OpenSSL reads names up to 1 MiB; this keeps every
// name below that.
constexpr size_t kMaxCertificateBytes = 512 * 1024;

struct Element {
  unsigned char tag = 0;
  std::string_view content;
  std::string_view whole;  // tag, length and content
};

// What a read of an element's tag and length found.
enum class Header {
  kOk,
  kShort,  // the bytes end inside the tag and length
  kBad,    // not a tag and length this reader accepts
};

// Reads the tag and length at the front of in into tag, length (of the
// content) and size (of the tag and length).
// Inlined: take() runs it for every element of every certificate read.
[[gnu::always_inline]] inline Header readHeader(std::string_view in, unsigned char& tag,
                                                size_t& length, size_t& size) {
  if (in.size() < 2) return Header::kShort;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  tag = byte(0);
  if ((tag & kHighTagNumber) == kHighTagNumber) return Header::kBad;
  length = byte(1);
  size = 2;
  if ((length & kLongLength) != 0) {
    const size_t count = length & ~size_t{kLongLength};
    // 0: the indefinite form of BER.
    if (count == 0 || count > kMaxLengthBytes) return Header::kBad;
    if (in.size() < 2 + count) return Header::kShort;
    // A leading zero byte, or a long form for a length the short form holds,
    // is not the minimal DER form.
    if (byte(2) == 0) return Header::kBad;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
    if (length < kLongLength) return Header::kBad;
    size += count;
  }
  return Header::kOk;
}

// Takes one DER element off the front of in. kShort when in ends inside it,
// with *needed (when given) the length of in at which more can be read; in
// is unchanged unless it is kOk.
Header takeOrShort(std::string_view& in, Element& out, size_t* needed = nullptr) {
  unsigned char tag = 0;
  size_t length = 0, header = 0;
  const Header h = readHeader(in, tag, length, header);
  if (h == Header::kShort && needed != nullptr) *needed = in.size() + 1;
  if (h != Header::kOk) return h;
  if (length > in.size() - header) {
    if (needed != nullptr) *needed = header + length;
    return Header::kShort;
  }
  out.tag = tag;
  out.content = in.substr(header, length);
  out.whole = in.substr(0, header + length);
  in.remove_prefix(header + length);
  return Header::kOk;
}

// Takes one DER element off the front of in. False, with in unchanged, when
// in does not start with one.
bool take(std::string_view& in, Element& out) {
  unsigned char tag = 0;
  size_t length = 0, header = 0;
  if (readHeader(in, tag, length, header) != Header::kOk || length > in.size() - header) {
    return false;
  }
  out.tag = tag;
  out.content = in.substr(header, length);
  out.whole = in.substr(0, header + length);
  in.remove_prefix(header + length);
  return true;
}

// Takes an element with the given tag off the front of in.
bool take(std::string_view& in, unsigned char tag, Element& out) {
  std::string_view rest = in;
  if (!take(rest, out) || out.tag != tag) return false;
  in = rest;
  return true;
}

bool nextTagIs(std::string_view in, unsigned char tag) {
  return !in.empty() && static_cast<unsigned char>(in[0]) == tag;
}

// INTEGER: at least one byte, no leading byte that only repeats the sign.
bool integerOk(std::string_view c) {
  if (c.empty()) return false;
  if (c.size() == 1) return true;
  const auto b0 = static_cast<unsigned char>(c[0]);
  const bool b1High = (static_cast<unsigned char>(c[1]) & 0x80) != 0;
  return !(b0 == 0x00 && !b1High) && !(b0 == 0xFF && b1High);
}

// OBJECT IDENTIFIER: at least one byte, every sub-identifier complete and
// without a leading 0x80 byte.
bool oidOk(std::string_view c) {
  if (c.empty() || (static_cast<unsigned char>(c.back()) & 0x80) != 0) return false;
  bool startsSubidentifier = true;
  for (const char ch : c) {
    const auto b = static_cast<unsigned char>(ch);
    if (startsSubidentifier && b == 0x80) return false;
    startsSubidentifier = (b & 0x80) == 0;
  }
  return true;
}

bool bitStringOk(std::string_view c) {
  return !c.empty() && static_cast<unsigned char>(c[0]) <= kMaxUnusedBits;
}

bool takeInteger(std::string_view& in) {
  Element e;
  return take(in, kInteger, e) && integerOk(e.content);
}

bool takeBitString(std::string_view& in, unsigned char tag) {
  Element e;
  return take(in, tag, e) && bitStringOk(e.content);
}

// AlgorithmIdentifier: an OID, then parameters that are absent, NULL, an OID
// or a SEQUENCE (RSA-PSS), read by OpenSSL as an ASN.1 ANY.
bool takeAlgorithm(std::string_view& in) {
  Element algorithm, oid;
  if (!take(in, kSequence, algorithm)) return false;
  std::string_view c = algorithm.content;
  if (!take(c, kOid, oid) || !oidOk(oid.content)) return false;
  if (c.empty()) return true;
  Element parameters;
  if (!take(c, parameters) || !c.empty()) return false;
  switch (parameters.tag) {
    case kNull:
      return parameters.content.empty();
    case kOid:
      return oidOk(parameters.content);
    case kSequence:
      return true;
    default:
      return false;
  }
}

bool takeTime(std::string_view& in) {
  Element e;
  // OpenSSL reads the time's text only when it compares it.
  return take(in, e) && (e.tag == kUtcTime || e.tag == kGeneralizedTime);
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Appends value (valid UTF-8) in the canonical form OpenSSL compares names
// in: white space trimmed at both ends and each inner run of it made one
// space, ASCII upper case made lower case, other bytes as they are.
void appendCanonical(std::string& key, std::string_view value) {
  size_t begin = 0, end = value.size();
  while (begin < end && isSpace(static_cast<unsigned char>(value[begin]))) ++begin;
  while (end > begin && isSpace(static_cast<unsigned char>(value[end - 1]))) --end;
  const size_t start = key.size();
  key.resize(start + (end - begin));
  char* out = key.data() + start;
  for (size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (isSpace(c)) {
      *out++ = ' ';
      while (isSpace(static_cast<unsigned char>(value[i + 1]))) ++i;
    } else {
      *out++ = text::asciiLower(static_cast<char>(c));
    }
  }
  key.resize(static_cast<size_t>(out - key.data()));
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if ((static_cast<unsigned char>(s[i]) & 0x80) == 0) {
      ++i;
      continue;
    }
    const text::Decoded d = text::decodeUtf8(s.substr(i));
    if (d.size == 0) return false;
    i += d.size;
  }
  return true;
}

bool allAscii(std::string_view s) {
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return false;
  }
  return true;
}

// Takes one relative distinguished name off the front of rdns (the content
// of a Name): its attribute's type and value, checked. One attribute per
// relative distinguished name: a SET with several would be compared in DER's
// sorted order, which is not read here.
bool takeAttribute(std::string_view& rdns, Element& type, Element& value) {
  Element set, attribute;
  if (!take(rdns, kSet, set)) return false;
  std::string_view entries = set.content;
  if (!take(entries, kSequence, attribute) || !entries.empty()) return false;
  std::string_view fields = attribute.content;
  if (!take(fields, kOid, type) || !oidOk(type.content) || type.content.size() > kMaxOidBytes ||
      !take(fields, value) || !fields.empty()) {
    return false;
  }
  switch (value.tag) {
    case kUtf8String:
      return validUtf8(value.content);
    case kPrintableString:
    case kIa5String:
    case kT61String:
      // OpenSSL reads these as Latin-1: ASCII bytes are the same in UTF-8.
      return allAscii(value.content);
    default:
      return false;
  }
}

// Appends an attribute's part of a name key: the type, then the canonical
// value after its length. Each part says where it ends, so two keys are equal
// exactly when their parts are, one by one.
void appendAttributeKey(std::string& key, const Element& type, const Element& value) {
  key += static_cast<char>(type.content.size());
  key += type.content;
  const size_t lengthAt = key.size();
  key.append(4, '\0');
  appendCanonical(key, value.content);
  const size_t length = key.size() - lengthAt - 4;
  for (size_t i = 0; i < 4; ++i) {
    key[lengthAt + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  }
}

// Reads the DER Name name; with key, also makes its key (see nameKey).
bool readName(std::string_view name, std::string* key) {
  Element sequence;
  if (!take(name, kSequence, sequence) || !name.empty()) return false;
  if (key != nullptr) key->reserve(sequence.content.size());
  std::string_view rdns = sequence.content;
  while (!rdns.empty()) {
    Element type, value;
    if (!takeAttribute(rdns, type, value)) return false;
    if (key != nullptr) appendAttributeKey(*key, type, value);
  }
  return true;
}

}  // namespace

std::optional<std::string> nameKey(std::string_view name) {
  std::string key;
  if (!readName(name, &key)) return std::nullopt;
  return key;
}

NameMatch compareNameKey(std::string_view name, std::string_view key) {
  Element sequence;
  if (!take(name, kSequence, sequence) || !name.empty()) return NameMatch::kNotSure;
  std::string_view rdns = sequence.content;
  std::string part;
  while (!rdns.empty()) {
    Element type, value;
    if (!takeAttribute(rdns, type, value)) return NameMatch::kNotSure;
    part.clear();
    appendAttributeKey(part, type, value);
    if (key.substr(0, part.size()) != part) return NameMatch::kDiffers;
    key.remove_prefix(part.size());
  }
  return key.empty() ? NameMatch::kEqual : NameMatch::kDiffers;
}

std::optional<CertificateSubject> certificateSubject(std::string_view der) {
  Element certificate, tbs, validity, extensionsWrapper, extensions;
  if (der.size() > kMaxCertificateBytes) return std::nullopt;
  if (!take(der, kSequence, certificate) || !der.empty()) return std::nullopt;
  std::string_view c = certificate.content;
  if (!take(c, kSequence, tbs) || !takeAlgorithm(c) || !takeBitString(c, kBitString) ||
      !c.empty()) {
    return std::nullopt;
  }
  std::string_view t = tbs.content;
  if (nextTagIs(t, kVersionTag)) {
    Element version;
    if (!take(t, kVersionTag, version)) return std::nullopt;
    std::string_view v = version.content;
    if (!takeInteger(v) || !v.empty()) return std::nullopt;
  }
  Element issuer, subject;
  std::string subjectKey;
  if (!takeInteger(t) || !takeAlgorithm(t) || !take(t, kSequence, issuer) ||
      !readName(issuer.whole, nullptr) || !take(t, kSequence, validity) ||
      !take(t, kSequence, subject) || !readName(subject.whole, &subjectKey)) {
    return std::nullopt;
  }
  std::string_view times = validity.content;
  if (!takeTime(times) || !takeTime(times) || !times.empty()) return std::nullopt;
  Element publicKey;
  if (!take(t, kSequence, publicKey)) return std::nullopt;
  std::string_view k = publicKey.content;
  if (!takeAlgorithm(k) || !takeBitString(k, kBitString) || !k.empty()) return std::nullopt;
  if (nextTagIs(t, kIssuerUidTag) && !takeBitString(t, kIssuerUidTag)) return std::nullopt;
  if (nextTagIs(t, kSubjectUidTag) && !takeBitString(t, kSubjectUidTag)) return std::nullopt;
  if (nextTagIs(t, kExtensionsTag)) {
    std::string_view wrapper;
    if (!take(t, kExtensionsTag, extensionsWrapper)) return std::nullopt;
    wrapper = extensionsWrapper.content;
    if (!take(wrapper, kSequence, extensions) || !wrapper.empty()) return std::nullopt;
    std::string_view list = extensions.content;
    while (!list.empty()) {
      Element extension, id, critical, value;
      if (!take(list, kSequence, extension)) return std::nullopt;
      std::string_view e = extension.content;
      if (!take(e, kOid, id) || !oidOk(id.content)) return std::nullopt;
      if (nextTagIs(e, kBoolean) &&
          (!take(e, kBoolean, critical) || critical.content.size() != 1)) {
        return std::nullopt;
      }
      if (!take(e, kOctetString, value) || !e.empty()) return std::nullopt;
    }
  }
  if (!t.empty()) return std::nullopt;
  return CertificateSubject{subject.whole, std::move(subjectKey)};
}

PrefixSubject subjectInPrefix(std::string_view prefix) {
  const PrefixSubject notSure{PrefixSubject::kNotSure, {}, 0};
  const auto needMore = [&](std::string_view rest, size_t more) {
    return PrefixSubject{PrefixSubject::kNeedMore, {}, prefix.size() - rest.size() + more};
  };
  std::string_view in = prefix;
  // Certificate, then TBSCertificate: only their tags and lengths.
  for (int i = 0; i < 2; ++i) {
    unsigned char tag = 0;
    size_t length = 0, header = 0;
    const Header h = readHeader(in, tag, length, header);
    if (h == Header::kShort) return needMore(in, in.size() + 1);
    if (h == Header::kBad || tag != kSequence) return notSure;
    in.remove_prefix(header);
  }
  if (in.empty()) return needMore(in, 1);
  // [0] version (optional), serialNumber, signature, issuer, validity, subject.
  constexpr unsigned char kBefore[] = {kVersionTag, kInteger, kSequence, kSequence, kSequence};
  for (size_t i = nextTagIs(in, kVersionTag) ? 0 : 1; i <= std::size(kBefore); ++i) {
    const unsigned char wanted = i < std::size(kBefore) ? kBefore[i] : kSequence;
    Element e;
    size_t more = 0;
    const Header h = takeOrShort(in, e, &more);
    if (h == Header::kShort) return needMore(in, more);
    if (h == Header::kBad || e.tag != wanted) return notSure;
    if (i == std::size(kBefore)) return {PrefixSubject::kFound, e.whole, 0};
  }
  return notSure;
}

}  // namespace trvx::tls::x509
