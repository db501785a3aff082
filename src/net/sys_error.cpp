#include "net/sys_error.hpp"

#include <string.h>

namespace trvx::net {

namespace {

constexpr size_t kErrnoTextCap = 128;

// strerror_r comes in two flavours: the GNU one returns the text, the XSI one
// fills the buffer and returns a status. Overloads pick whichever is declared.
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }
[[maybe_unused]] const char* pick(int status, const char* buf) { return status == 0 ? buf : ""; }

}  // namespace

std::string errnoText(int err) {
  char buf[kErrnoTextCap] = {};
  std::string text = pick(strerror_r(err, buf, sizeof buf), buf);
  if (text.empty() || text.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(err);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace trvx::net
