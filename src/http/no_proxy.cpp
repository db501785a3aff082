#include "http/no_proxy.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "http/idna.hpp"
#include "text/ascii.hpp"

namespace trvx::http {

namespace {

// The longest IPv6 text inet_pton can accept (embedded IPv4 form), without
// the terminating NUL.
constexpr size_t kMaxIpTextLength = 45;
constexpr uint8_t kIpv4PrefixOffset = 96;  // bits before an IPv4 address in the mapped form
constexpr uint8_t kMaxIpv4PrefixBits = 32;
constexpr uint8_t kMaxIpv6PrefixBits = 128;
constexpr uint32_t kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Reads a decimal number of at most maxDigits digits; nullopt for anything
// else, including an empty text.
std::optional<uint32_t> readDecimal(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// An IP literal and whether it was written as IPv4 dotted quad.
struct ParsedIp {
  IpAddress address;
  bool writtenAsV4 = false;
};

std::optional<ParsedIp> parseIp(std::string_view text) {
  const size_t percent = text.find('%');
  std::string_view addressText = text.substr(0, percent);
  if (addressText.size() > kMaxIpTextLength) return std::nullopt;
  // An empty view may have a null data pointer, which memcpy must not see.
  if (addressText.empty()) return std::nullopt;
  char buf[kMaxIpTextLength + 1];
  std::memcpy(buf, addressText.data(), addressText.size());
  buf[addressText.size()] = '\0';

  ParsedIp parsed;
  if (percent == std::string_view::npos) {
    uint8_t v4[4];
    if (inet_pton(AF_INET, buf, v4) == 1) {
      parsed.address.bytes[10] = 0xff;
      parsed.address.bytes[11] = 0xff;
      std::memcpy(parsed.address.bytes.data() + 12, v4, sizeof v4);
      parsed.writtenAsV4 = true;
      return parsed;
    }
  } else if (percent + 1 == text.size()) {
    return std::nullopt;  // "%" without a zone
  }
  // A zone only follows an IPv6 address.
  if (inet_pton(AF_INET6, buf, parsed.address.bytes.data()) != 1) return std::nullopt;
  return parsed;
}

// True when the first prefixBits bits of a and b agree.
bool samePrefix(const IpAddress& a, const IpAddress& b, unsigned prefixBits) {
  const unsigned fullBytes = prefixBits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), fullBytes) != 0) return false;
  const unsigned restBits = prefixBits % 8;
  if (restBits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - restBits));
  return (a.bytes[fullBytes] & mask) == (b.bytes[fullBytes] & mask);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool IpAddress::isV4() const {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

std::optional<IpAddress> parseIpLiteral(std::string_view text) {
  auto parsed = parseIp(text);
  if (!parsed) return std::nullopt;
  return parsed->address;
}

bool isLoopback(const IpAddress& address) {
  static constexpr IpAddress kV6Loopback = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  if (address == kV6Loopback) return true;
  return address.isV4() && address.bytes[12] == 127;
}

ExemptionList ExemptionList::parse(std::string_view list) {
  ExemptionList result;
  while (!list.empty() && !result.all_) {
    const size_t comma = list.find(',');
    result.addEntry(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return result;
}

void ExemptionList::addEntry(std::string_view raw) {
  const std::string entry = text::lowerAscii(trim(raw));
  if (entry.empty()) return;
  if (entry == "*") {
    all_ = true;
    return;
  }

  // An address block: address "/" prefix length. No host can hold a "/", so
  // an entry with one that is not a block can never match and is skipped.
  if (const size_t slash = entry.find('/'); slash != std::string::npos) {
    const auto ip = parseIp(std::string_view(entry).substr(0, slash));
    const uint8_t maxBits = ip && ip->writtenAsV4 ? kMaxIpv4PrefixBits : kMaxIpv6PrefixBits;
    const auto bits = readDecimal(std::string_view(entry).substr(slash + 1), 3);
    if (!ip || !bits || *bits > maxBits) return;
    AddressEntry block;
    block.network = ip->address;
    block.prefixBits = static_cast<uint8_t>(*bits + (ip->writtenAsV4 ? kIpv4PrefixOffset : 0));
    addresses_.push_back(block);
    return;
  }

  // A bare IPv6 address is an address without a port, even when it ends in
  // what looks like one (::1:8083); a port needs brackets ([::1]:8083).
  if (const auto ip = parseIp(entry)) {
    addresses_.push_back(AddressEntry{ip->address});
    return;
  }

  std::string_view host;
  std::string_view portText;
  bool bracketed = false;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos) return;
    host = std::string_view(entry).substr(1, close - 1);
    const std::string_view rest = std::string_view(entry).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return;
      portText = rest.substr(1);
    }
    bracketed = true;
  } else if (const size_t colon = entry.rfind(':'); colon != std::string::npos) {
    host = std::string_view(entry).substr(0, colon);
    portText = std::string_view(entry).substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return;  // neither an address nor a name
  } else {
    host = entry;
  }
  if (host.empty()) return;

  bool hasPort = false;
  uint16_t port = 0;
  if (!portText.empty()) {  // "name:" reads as the name on any port
    const auto value = readDecimal(portText, kMaxPortDigits);
    if (!value || *value > kMaxPort) return;
    hasPort = true;
    port = static_cast<uint16_t>(*value);
  }

  if (const auto ip = parseIp(host)) {
    addresses_.push_back(AddressEntry{ip->address, kMaxIpv6PrefixBits, hasPort, port});
    return;
  }
  if (bracketed) return;  // brackets hold only addresses

  NameEntry name;
  name.hasPort = hasPort;
  name.port = port;
  if (host.substr(0, 2) == "*.") host.remove_prefix(1);
  if (host.front() == '.') {
    host.remove_prefix(1);
  } else {
    name.matchesSelf = true;
  }
  if (host.empty()) return;  // "." or "*."
  name.suffix = "." + comparableHostName(host);
  names_.push_back(std::move(name));
}

bool ExemptionList::exempts(std::string_view rawHost, uint16_t port) const {
  if (all_) return true;
  const std::string_view host = trim(rawHost);
  if (const auto ip = parseIpLiteral(host)) {
    for (const AddressEntry& e : addresses_) {
      if (e.hasPort && e.port != port) continue;
      // An IPv4 destination is only inside blocks of IPv4 addresses: "::/0"
      // means every IPv6 address, not every address.
      if (ip->isV4() && !(e.network.isV4() && e.prefixBits >= kIpv4PrefixOffset)) continue;
      if (samePrefix(*ip, e.network, e.prefixBits)) return true;
    }
    return false;  // name entries never exempt an address
  }
  if (names_.empty()) return false;
  const std::string name = comparableHostName(host);
  for (const NameEntry& e : names_) {
    if (e.hasPort && e.port != port) continue;
    if (endsWith(name, e.suffix)) return true;
    if (e.matchesSelf && std::string_view(name) == std::string_view(e.suffix).substr(1)) {
      return true;
    }
  }
  return false;
}

}  // namespace trvx::http
