#include "util/fdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace trvx {

namespace {

// Waits until fd takes bytes again. A descriptor the process inherited may
// be non-blocking (a pipe shared with the engine), and a full pipe then says
// EAGAIN instead of waiting: the output must still go out whole. False when
// the wait itself fails.
bool waitWritable(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, -1);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() takes fd itself.
    if (::open("/dev/null", O_RDONLY) < 0) return errno;
  }
  return 0;
}

}  // namespace trvx
