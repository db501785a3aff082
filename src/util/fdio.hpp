// Unbuffered output: every line goes out in one write(2) call as soon as it is
// produced, so the order across stdout and stderr is the order of the steps.
#pragma once

#include <string_view>

namespace trvx {

// Writes all of data to fd, retrying on EINTR and short writes and waiting
// when a non-blocking descriptor is full (EAGAIN). Returns false
// when the descriptor refuses the bytes (closed pipe, full disk).
bool writeAll(int fd, std::string_view data);

inline bool writeOut(std::string_view data) { return writeAll(1, data); }
inline bool writeErr(std::string_view data) { return writeAll(2, data); }

}  // namespace trvx
