// Turning a host (name or IP literal) into the socket addresses to try.
// Literals are read on the spot; names go to the system resolver
// (getaddrinfo, so /etc/hosts and nsswitch apply) on a helper thread, so the
// lookup can never outlive the deadline.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/deadline.hpp"
#include "util/result.hpp"

namespace trvx::net {

// One IPv4 or IPv6 socket address, port included.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // Copies len bytes of an AF_INET or AF_INET6 address; other families give nullopt.
  static std::optional<Address> fromSockaddr(const sockaddr* sa, socklen_t len);

  int family() const { return storage.ss_family; }
  const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  uint16_t port() const;
  void setPort(uint16_t port);
  // The address alone: "127.0.0.1", "::1", "fe80::1%eth0".
  std::string ipText() const;
  // Address and port as diagnostics show them: "127.0.0.1:8083", "[::1]:8083".
  std::string text() const;
};

// Reads an IPv4 dotted quad or an IPv6 literal (without brackets, with an
// optional "%zone" naming an interface or giving its index). No system calls
// except for a zone given by interface name. nullopt when host is no literal.
std::optional<Address> parseIpLiteral(std::string_view host, uint16_t port);

// The addresses of host with port set, in the resolver's order of preference,
// never empty on success. Errors: "lookup HOST: no such host",
// "lookup HOST: <resolver text>", and "lookup HOST: i/o timeout" when the
// deadline ends the wait (the lookup thread is then left to finish alone).
Result<std::vector<Address>> resolve(std::string_view host, uint16_t port,
                                     const Deadline& deadline);

// What a blocking name lookup yields: addresses (port unset) or a getaddrinfo
// error code, with errno for EAI_SYSTEM.
struct LookupOutcome {
  int gaiCode = 0;
  int sysErrno = 0;
  std::vector<Address> addresses;
};
// A blocking lookup of one name. It runs on a detached thread and may outlive
// the call that started it, so it must own everything it touches.
using LookupFunction = std::function<LookupOutcome(const std::string& host)>;

// getaddrinfo with AF_UNSPEC / SOCK_STREAM.
LookupOutcome systemLookup(const std::string& host);

// resolve() with the blocking lookup supplied: the seam that lets tests stand
// in for a resolver that fails or never answers.
Result<std::vector<Address>> resolveWith(std::string_view host, uint16_t port,
                                         const Deadline& deadline, LookupFunction lookup);

// The error text of a failed lookup: "lookup HOST: " and the cause; EAI_NONAME
// (and EAI_NODATA) read "no such host", EAI_SYSTEM the errno description,
// everything else gai_strerror's text.
std::string lookupErrorText(std::string_view host, int gaiCode, int sysErrno);

}  // namespace trvx::net
