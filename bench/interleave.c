/* interleave: times several commands side by side, one run of each per round
 * in an order shuffled every round, so that a change in the machine's load
 * falls on every command alike instead of on whichever ran in that block.
 *
 *   interleave [-r ROUNDS] [-w WARMUP] [-s SEED] [-f] \
 *     -- NAME [VAR=VALUE...] PROGRAM [ARG...] \; NAME ...
 *
 * Commands are separated by a lone ";" argument; NAME labels a command in the
 * output and PROGRAM is run by path (no shell, no PATH search), with this
 * process's environment and the VAR=VALUE settings before it on top (as env(1)
 * would give them, but without a process of its own in the span timed). Each run has
 * /dev/null as standard input and output and inherits standard error; a run
 * that does not exit with status 0 stops everything with a message (exit 1).
 * WARMUP rounds (default 20) run first and are not reported; then ROUNDS
 * rounds (default 200) print one line per run on standard output:
 *
 *   ROUND <tab> NAME <tab> NANOSECONDS <tab> MINOR_FAULTS <tab> MAX_RSS_KIB
 *
 * The span timed is from just before the child is created to just after it
 * has been waited for, both read with CLOCK_MONOTONIC; nothing else happens
 * inside it. Children are created with posix_spawn (a vfork, which does not
 * copy this process), whose children report this process's peak memory as
 * their own; -f creates them with fork instead, for figures of peak memory
 * (ru_maxrss) that are the child's: build this program static so that its
 * own footprint, which the forked child starts with, is the smallest.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 16 };

struct Command {
  const char *name;
  char **argv;
  char **env;
};

extern char **environ;

static void usage(void) {
  fprintf(stderr,
          "usage: interleave [-r ROUNDS] [-w WARMUP] [-s SEED] [-f] -- NAME [VAR=VALUE...] "
          "PROGRAM [ARG...] [';' NAME [VAR=VALUE...] PROGRAM [ARG...]]...\n");
  exit(2);
}

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* One run of c; returns its wall time in ns and its resource usage. */
static long long runOnce(const struct Command *c, int useFork, int devNull, struct rusage *ru) {
  pid_t pid;
  int status;
  long long start = nowNs();
  if (useFork) {
    pid = fork();
    if (pid == 0) {
      dup2(devNull, 0);
      dup2(devNull, 1);
      execve(c->argv[0], c->argv, c->env);
      _exit(127);
    }
    if (pid < 0) {
      perror("interleave: fork");
      exit(1);
    }
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, devNull, 0);
    posix_spawn_file_actions_adddup2(&fa, devNull, 1);
    int rc = posix_spawn(&pid, c->argv[0], &fa, NULL, c->argv, c->env);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      fprintf(stderr, "interleave: cannot run %s: %s\n", c->argv[0], strerror(rc));
      exit(1);
    }
  }
  while (wait4(pid, &status, 0, ru) < 0) {
    if (errno != EINTR) {
      perror("interleave: wait4");
      exit(1);
    }
  }
  long long end = nowNs();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "interleave: %s failed (wait status %d)\n", c->name, status);
    exit(1);
  }
  return end - start;
}

/* environ with the settings (VAR=VALUE) in place of the variables they name. */
static char **withSettings(char **settings, int count) {
  int size = 0;
  while (environ[size] != NULL) ++size;
  char **env = calloc((size_t)(size + count + 1), sizeof *env);
  if (env == NULL) {
    perror("interleave: calloc");
    exit(1);
  }
  int n = 0;
  for (int i = 0; i < size; ++i) {
    int replaced = 0;
    for (int k = 0; k < count && !replaced; ++k) {
      size_t nameLen = (size_t)(strchr(settings[k], '=') - settings[k]);
      replaced = strncmp(environ[i], settings[k], nameLen + 1) == 0;
    }
    if (!replaced) env[n++] = environ[i];
  }
  for (int k = 0; k < count; ++k) env[n++] = settings[k];
  return env;
}

int main(int argc, char **argv) {
  long rounds = 200, warmup = 20;
  unsigned seed = (unsigned)nowNs();
  int useFork = 0;
  int opt;
  while ((opt = getopt(argc, argv, "+r:w:s:f")) != -1) {
    switch (opt) {
      case 'r': rounds = atol(optarg); break;
      case 'w': warmup = atol(optarg); break;
      case 's': seed = (unsigned)strtoul(optarg, NULL, 10); break;
      case 'f': useFork = 1; break;
      default: usage();
    }
  }
  if (rounds < 1 || warmup < 0 || optind >= argc) usage();

  struct Command cmds[kMaxCommands];
  int n = 0;
  for (int i = optind; i < argc;) {
    if (n == kMaxCommands || i + 1 >= argc) usage();
    cmds[n].name = argv[i];
    int first = i + 1; /* the first argument after the settings: PROGRAM */
    while (first < argc && argv[first][0] != '/' && strchr(argv[first], '=') != NULL) ++first;
    cmds[n].env = withSettings(&argv[i + 1], first - (i + 1));
    cmds[n].argv = &argv[first];
    int j = first;
    while (j < argc && strcmp(argv[j], ";") != 0) ++j;
    if (j == first) usage();
    argv[j < argc ? j : argc] = NULL; /* ends this command's argv (argv[argc] is NULL already) */
    ++n;
    i = j + 1;
  }

  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    perror("interleave: /dev/null");
    return 1;
  }
  srandom(seed);
  int order[kMaxCommands];
  for (int i = 0; i < n; ++i) order[i] = i;
  for (long round = -warmup; round < rounds; ++round) {
    for (int i = n - 1; i > 0; --i) { /* Fisher-Yates */
      int k = (int)(random() % (i + 1));
      int t = order[i];
      order[i] = order[k];
      order[k] = t;
    }
    for (int i = 0; i < n; ++i) {
      const struct Command *c = &cmds[order[i]];
      struct rusage ru;
      long long ns = runOnce(c, useFork, devNull, &ru);
      if (round >= 0) {
        printf("%ld\t%s\t%lld\t%ld\t%ld\n", round, c->name, ns, ru.ru_minflt, ru.ru_maxrss);
      }
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
