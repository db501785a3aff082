// Unbuffered output: every line goes out in one write(2) call as soon as it is
// produced, so the order across stdout and stderr is the order of the steps.
#pragma once

#include <string_view>

namespace trvx {

// Writes all of data to fd, retrying on EINTR and short writes and waiting
// when a non-blocking descriptor is full (EAGAIN). Returns false, with errno
// saying why, when the descriptor refuses the bytes (closed pipe, full disk).
bool writeAll(int fd, std::string_view data);

// Opens /dev/null read-only on each of descriptors 0, 1 and 2 that is closed,
// so that no socket opened later takes one of them and receives the report or
// a diagnostic; a write there then fails (EBADF) instead. Call it before
// anything else opens a descriptor. Returns 0, or the errno of a failed open.
int fillStandardDescriptors();

inline bool writeOut(std::string_view data) { return writeAll(1, data); }
inline bool writeErr(std::string_view data) { return writeAll(2, data); }

}  // namespace trvx
