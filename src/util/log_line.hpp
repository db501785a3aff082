// The dated line of the read-failure path.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace trvx {

// "YYYY/MM/DD hh:mm:ss " + text + "\n", with the local date and time of `now`
// in the process's time zone (TZ honoured).
std::string logLine(std::string_view text, time_t now);

}  // namespace trvx
