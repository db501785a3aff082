/* Runs a program and reports its peak resident memory, the way time -v does:
 *   rss_probe REPORT-FILE PROGRAM ARGV0 ARGS...
 * The program runs as a child of this small process, so its peak counts from
 * a few hundred KiB rather than from whatever the test process held when it
 * forked. The peak (ru_maxrss, KiB) goes to REPORT-FILE as decimal digits;
 * the probe then ends as the program did (same status, same signal). Standard
 * input, output, error and the environment pass through unchanged. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: rss_probe REPORT-FILE PROGRAM ARGV0 [ARGS...]\n");
    return 125;
  }
  const pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execv(argv[2], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  pid_t r;
  do {
    r = wait4(pid, &status, 0, &usage);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return 123;
  FILE* report = fopen(argv[1], "w");
  if (report == NULL) return 124;
  fprintf(report, "%ld\n", usage.ru_maxrss);
  fclose(report);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 123;
}
