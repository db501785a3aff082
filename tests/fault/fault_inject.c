/* Fault injection for the end-to-end tests: loaded with LD_PRELOAD into the
 * built binary, it wraps send, recv, read, write, connect and poll and makes
 * them fail or come up short on a deterministic schedule, so the tests can
 * show that delivery copes with what a busy system does to system calls.
 *
 * TRVX_FAULTS holds the schedule, rules separated by ";":
 *   FUNC ":" ACTION ("," ACTION)*
 *   FUNC    send | recv | read | write | connect | poll
 *   ACTION  ERR "%" N    calls N, 2N, 3N ... of FUNC fail with ERR
 *           ERR "@" N    only call N fails with ERR
 *           "short=" K   byte counts are cut to at most K (send, recv, read, write)
 *   ERR     eintr | eagain | econnreset | epipe
 * Calls are counted from 1 per function. A failing call does nothing and
 * returns -1 with errno set; for connect, EINTR and EAGAIN come after the
 * real call has started the connection (as a signal would leave it), and for
 * poll, EINTR comes at once, without waiting.
 *
 * TRVX_FAULTS_LOG, when set, names a file that gets one line per injected
 * fault ("send eintr 2", "recv short 1 of 16384"), so a test can check that
 * the schedule really was applied. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kSend, kRecv, kRead, kWrite, kConnect, kPoll, kFuncCount };
static const char* const kFuncNames[kFuncCount] = {"send",  "recv",    "read",
                                                   "write", "connect", "poll"};

enum { kMaxActions = 8 };

struct Action {
  int err;    /* errno to fail with; 0 for a short-count action */
  int every;  /* fail calls every, 2*every ...; 0 when `only` is used */
  long only;  /* fail only this call; 0 when unused */
  size_t cap; /* short=: largest count passed on */
  const char* errName;
};

struct Schedule {
  struct Action actions[kMaxActions];
  int count;
  atomic_long calls;
};

static struct Schedule schedules[kFuncCount];
static int logFd = -1;
static atomic_int ready;

static void logLine(const char* text) {
  if (logFd >= 0) (void)syscall(SYS_write, logFd, text, strlen(text));
}

static int errFromName(const char* name, size_t len) {
  if (len == 5 && strncmp(name, "eintr", 5) == 0) return EINTR;
  if (len == 6 && strncmp(name, "eagain", 6) == 0) return EAGAIN;
  if (len == 10 && strncmp(name, "econnreset", 10) == 0) return ECONNRESET;
  if (len == 5 && strncmp(name, "epipe", 5) == 0) return EPIPE;
  return 0;
}

static const char* errName(int err) {
  switch (err) {
    case EINTR:
      return "eintr";
    case EAGAIN:
      return "eagain";
    case ECONNRESET:
      return "econnreset";
    case EPIPE:
      return "epipe";
    default:
      return "?";
  }
}

/* A schedule that cannot be read is a broken test: say so and stop. */
static void badSchedule(const char* spec) {
  static const char prefix[] = "fault_inject: cannot read TRVX_FAULTS: ";
  (void)syscall(SYS_write, 2, prefix, sizeof prefix - 1);
  (void)syscall(SYS_write, 2, spec, strlen(spec));
  (void)syscall(SYS_write, 2, "\n", 1);
  _exit(99);
}

static void parseAction(struct Schedule* s, const char* a, size_t len, const char* spec) {
  if (s->count == kMaxActions) badSchedule(spec);
  struct Action* act = &s->actions[s->count++];
  memset(act, 0, sizeof *act);
  if (len > 6 && strncmp(a, "short=", 6) == 0) {
    act->cap = strtoul(a + 6, NULL, 10);
    if (act->cap == 0) badSchedule(spec);
    return;
  }
  size_t sep = 0;
  while (sep < len && a[sep] != '%' && a[sep] != '@') ++sep;
  if (sep == len) badSchedule(spec);
  act->err = errFromName(a, sep);
  if (act->err == 0) badSchedule(spec);
  act->errName = errName(act->err);
  const long n = strtol(a + sep + 1, NULL, 10);
  if (n <= 0) badSchedule(spec);
  if (a[sep] == '%') {
    act->every = (int)n;
  } else {
    act->only = n;
  }
}

__attribute__((constructor)) static void readSchedule(void) {
  const char* log = getenv("TRVX_FAULTS_LOG");
  if (log != NULL && *log != '\0') {
    logFd =
        (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  const char* spec = getenv("TRVX_FAULTS");
  if (spec == NULL) spec = "";
  const char* p = spec;
  while (*p != '\0') {
    const char* end = strchr(p, ';');
    if (end == NULL) end = p + strlen(p);
    const char* colon = memchr(p, ':', (size_t)(end - p));
    if (colon == NULL) badSchedule(spec);
    int func = -1;
    for (int f = 0; f < kFuncCount; ++f) {
      if (strlen(kFuncNames[f]) == (size_t)(colon - p) &&
          strncmp(kFuncNames[f], p, (size_t)(colon - p)) == 0) {
        func = f;
      }
    }
    if (func < 0) badSchedule(spec);
    const char* a = colon + 1;
    while (a < end) {
      const char* comma = memchr(a, ',', (size_t)(end - a));
      if (comma == NULL) comma = end;
      parseAction(&schedules[func], a, (size_t)(comma - a), spec);
      a = comma + 1;
    }
    p = *end == ';' ? end + 1 : end;
  }
  atomic_store(&ready, 1);
}

/* Decides the fate of one call: returns the errno to fail with (0: go on)
 * and cuts *len to the short-count cap. */
static int decide(int func, size_t* len) {
  if (!atomic_load(&ready)) return 0;
  struct Schedule* s = &schedules[func];
  if (s->count == 0) return 0;
  const long call = atomic_fetch_add(&s->calls, 1) + 1;
  char line[96];
  for (int i = 0; i < s->count; ++i) {
    const struct Action* a = &s->actions[i];
    if (a->err != 0 && ((a->every > 0 && call % a->every == 0) || a->only == call)) {
      snprintf(line, sizeof line, "%s %s %ld\n", kFuncNames[func], a->errName, call);
      logLine(line);
      return a->err;
    }
  }
  for (int i = 0; i < s->count; ++i) {
    const struct Action* a = &s->actions[i];
    if (a->err == 0 && len != NULL && *len > a->cap) {
      snprintf(line, sizeof line, "%s short %zu of %zu\n", kFuncNames[func], a->cap, *len);
      logLine(line);
      *len = a->cap;
    }
  }
  return 0;
}

typedef ssize_t (*SendFn)(int, const void*, size_t, int);
typedef ssize_t (*RecvFn)(int, void*, size_t, int);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef int (*ConnectFn)(int, const struct sockaddr*, socklen_t);
typedef int (*PollFn)(struct pollfd*, nfds_t, int);

/* The next definition of a wrapped function: libc's. */
static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static SendFn real;
  if (real == NULL) real = (SendFn)next("send");
  const int err = decide(kSend, &len);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(fd, buf, len, flags);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
  static RecvFn real;
  if (real == NULL) real = (RecvFn)next("recv");
  const int err = decide(kRecv, &len);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(fd, buf, len, flags);
}

ssize_t read(int fd, void* buf, size_t len) {
  static ReadFn real;
  if (real == NULL) real = (ReadFn)next("read");
  const int err = decide(kRead, &len);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
  static WriteFn real;
  if (real == NULL) real = (WriteFn)next("write");
  const int err = decide(kWrite, &len);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(fd, buf, len);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static ConnectFn real;
  if (real == NULL) real = (ConnectFn)next("connect");
  const int err = decide(kConnect, NULL);
  const int rc = real(fd, addr, len);
  if (err == EINTR || err == EAGAIN) {
    /* The attempt is under way (or done); only the report is disturbed. */
    if (rc == 0 || errno == EINPROGRESS) {
      errno = err;
      return -1;
    }
    return rc;
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  return rc;
}

int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static PollFn real;
  if (real == NULL) real = (PollFn)next("poll");
  const int err = decide(kPoll, NULL);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return real(fds, n, timeout);
}
