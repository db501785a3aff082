// Base64 in the standard alphabet with "=" padding (RFC 4648 section 4), for the
// Basic credentials of Authorization and Proxy-Authorization.
#pragma once

#include <string>
#include <string_view>

namespace trvx::http {

// Encodes any bytes; the result is 4 * ceil(size / 3) characters long.
std::string base64Encode(std::string_view bytes);

}  // namespace trvx::http
