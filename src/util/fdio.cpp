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
  // One poll marks each closed descriptor POLLNVAL. Should it fail, all three
  // are taken as open, as they are by a start that does not look.
  pollfd standard[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  int rc;
  do {
    rc = ::poll(standard, 3, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return 0;
  for (const pollfd& p : standard) {
    if ((p.revents & POLLNVAL) == 0) continue;
    // The lower descriptors are open by now, so open() takes p.fd itself.
    if (::open("/dev/null", O_RDONLY) < 0) return errno;
  }
  return 0;
}

}  // namespace trvx
