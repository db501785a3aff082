/*
 * Turns a time the caller passes in and a text into one dated line; it never reads the clock.
 */
#include "util/log_line.hpp"

#include <cstdio>

namespace trvx {

std::string logLine(std::string_view text, time_t now) {
  // localtime_r need not read TZ itself.
  tzset();
  tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<size_t>(n) : 0);
  line += text;
  line += '\n';
  return line;
}

}  // namespace trvx
