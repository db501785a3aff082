/*
 * Builds the relay URL by joining a fixed head and tail around the given host, or around the
 * default host.
 */
#include "cli/relay_address.hpp"

#include <cstring>

namespace trvx::cli {

namespace {
constexpr std::string_view kUrlHead = "http://";
constexpr std::string_view kUrlTail = ":8083/message";
}  // namespace

std::string relayUrl(const char* envAddress) {
  // The null test must come first, because the second test reads a character.
  const std::string_view address = (envAddress != nullptr && envAddress[0] != '\0')
                                       ? std::string_view(envAddress, std::strlen(envAddress))
                                       : kDefaultRelayHost;
  std::string url;
  url.reserve(kUrlHead.size() + address.size() + kUrlTail.size());
  url.append(kUrlHead).append(address).append(kUrlTail);
  return url;
}

}  // namespace trvx::cli
