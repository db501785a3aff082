// The proxy exemption list (NO_PROXY / no_proxy), read once per run into a
// compact matcher, and the IP-literal reading it shares with proxy selection.
// Sans-I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trvx::http {

// An IP address in 16 bytes; an IPv4 address is held in its IPv4-mapped form
// (::ffff:a.b.c.d), so 127.0.0.1 and ::ffff:127.0.0.1 are the same address.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool isV4() const;  // in ::ffff:0:0/96
  bool operator==(const IpAddress&) const = default;
};

// Reads an IP literal: an IPv4 dotted quad (four decimal parts without leading
// zeros) or an IPv6 address, optionally followed by "%" and a non-empty zone,
// which is ignored. Brackets are not part of a literal. nullopt for anything else.
std::optional<IpAddress> parseIpLiteral(std::string_view text);

// True for 127.0.0.0/8 (in either form) and ::1.
bool isLoopback(const IpAddress& address);

// Which destinations are reached without the proxy. Entries are separated by
// commas, trimmed of ASCII white space and lower-cased; see parse.
class ExemptionList {
 public:
  ExemptionList() = default;  // exempts nothing

  // Reads the list. Entries that cannot be read (an empty host part, a port
  // that is not a decimal number up to 65535, a malformed address block) are
  // skipped; reading stops at a "*" entry, which exempts everything.
  static ExemptionList parse(std::string_view list);

  // True when a destination, host as in Url::host (brackets removed) and its
  // effective port, is exempt. The host is compared trimmed, lower-cased and,
  // when it holds non-ASCII bytes, in its IDNA ASCII form.
  bool exempts(std::string_view host, uint16_t port) const;

  // True when no entry was read (nothing is exempt).
  bool empty() const { return !all_ && addresses_.empty() && names_.empty(); }

 private:
  // An address block; a single address is a block of 128 bits, with an
  // optional port.
  struct AddressEntry {
    IpAddress network;
    uint8_t prefixBits = 128;  // counted over the 16-byte form
    bool hasPort = false;
    uint16_t port = 0;
  };
  // A name entry: matches hosts ending in suffix (".example.com") and, when
  // matchesSelf, the name itself (suffix without its dot).
  struct NameEntry {
    std::string suffix;
    bool matchesSelf = false;
    bool hasPort = false;
    uint16_t port = 0;
  };

  void addEntry(std::string_view entry);

  bool all_ = false;
  std::vector<AddressEntry> addresses_;
  std::vector<NameEntry> names_;
};

}  // namespace trvx::http
