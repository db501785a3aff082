#include "util/fdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// A pipe whose write end is non-blocking, as a descriptor inherited from the
// engine may be: once it is full, write(2) says EAGAIN. Every byte must still
// arrive, in order, while a slow reader empties it.
TEST(WriteAll, WaitsOnAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string data;
  for (int i = 0; data.size() < 1'000'000; ++i) data += std::to_string(i) + ",";

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      usleep(100);  // slower than the writer, so the pipe fills up
    }
  });
  EXPECT_TRUE(trvx::writeAll(fds[1], data));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

TEST(WriteAll, ClosedPipeIsRefused) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // SIGPIPE is ignored for the test so the refusal shows as a return value.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  EXPECT_FALSE(trvx::writeAll(fds[1], "lost"));
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
}

}  // namespace
