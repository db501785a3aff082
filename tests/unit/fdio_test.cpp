#include "util/fdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
  EXPECT_EQ(errno, EPIPE);  // the cause the report's diagnostic names
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
}

// Standard descriptors closed at the start get /dev/null, read-only, so the
// next descriptor opened (the connection to the relay) is never 0, 1 or 2
// and a write to a closed standard output still fails. Open ones are left
// alone. Runs in a child, which may close its descriptors freely.
TEST(FillStandardDescriptors, ClosedOnesGetDevNullReadOnly) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit status: the first check that failed, 0 when all held.
    dup2(pipeFds[1], 1);  // an open stdout that must stay as it is
    close(0);
    close(2);
    if (trvx::fillStandardDescriptors() != 0) _exit(10);
    for (int fd : {0, 2}) {
      if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(11 + fd);
      if (write(fd, "x", 1) != -1 || errno != EBADF) _exit(14 + fd);
    }
    if (write(1, "kept", 4) != 4) _exit(17);
    const int next = socket(AF_INET, SOCK_STREAM, 0);
    _exit(next > 2 ? 0 : 18);
  }
  close(pipeFds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char buf[8] = {};
  EXPECT_EQ(read(pipeFds[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "kept");
  close(pipeFds[0]);
}

}  // namespace
