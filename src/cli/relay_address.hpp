// The relay's address: the host comes from the environment, the rest of the
// URL is fixed.
#pragma once

#include <string>
#include <string_view>

namespace trvx::cli {

// Used when TRVX_ADDRESS is unset or empty.
inline constexpr std::string_view kDefaultRelayHost = "127.0.0.1";

// The relay URL "http://<host>:8083/message" for the value of TRVX_ADDRESS
// (nullptr when unset). The host goes in byte for byte: nothing is tested,
// trimmed, escaped or bracketed, so a port or path inside it stays there.
std::string relayUrl(const char* envAddress);

}  // namespace trvx::cli
