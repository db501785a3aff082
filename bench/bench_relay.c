/* bench_relay: a fast loopback relay for bench/run.
 *
 * One thread, epoll, non-blocking sockets. Each request (head up to the blank
 * line plus its Content-Length body) is answered with
 * "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok". A connection stays open
 * for more requests until the client closes it, or is closed after the answer
 * when the request asked for that ("Connection: close"). It prints nothing
 * per request, so it costs the measured clients as little as possible.
 *
 *   bench_relay [ADDRESS [PORT [SECONDS]]]   defaults: 127.77.200.1 8083 3600
 *
 * It ends by itself after SECONDS, or at once on SIGINT or SIGTERM. It prints
 * "ready" on standard output once it listens.
 */
#define _GNU_SOURCE /* strcasestr, accept4 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
  kMaxEvents = 64,
  kMaxFds = 65536,
  kMaxRequestBytes = 1024 * 1024, /* a larger request closes its connection */
  kReadChunk = 64 * 1024,
  kBacklog = 4096,
};

static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Conn {
  char *buf;
  size_t len, cap;
};

static struct Conn conns[kMaxFds];
static volatile sig_atomic_t stop;

static void onSignal(int sig) {
  (void)sig;
  stop = 1;
}

static void dropConn(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
  free(conns[fd].buf);
  memset(&conns[fd], 0, sizeof conns[fd]);
}

/* Writes the whole answer; loopback buffers take it at once. */
static int answer(int fd) {
  size_t off = 0;
  while (off < sizeof kAnswer - 1) {
    ssize_t n = send(fd, kAnswer + off, sizeof kAnswer - 1 - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return -1;
    }
  }
  return 0;
}

/* Answers every complete request in the buffer. Returns -1 when the
 * connection is to be closed. */
static int serve(struct Conn *c, int fd) {
  for (;;) {
    if (c->len == 0) return 0;
    c->buf[c->len] = '\0';
    char *end = strstr(c->buf, "\r\n\r\n");
    if (end == NULL) return c->len > kMaxRequestBytes ? -1 : 0;
    size_t headLen = (size_t)(end - c->buf) + 4;
    *end = '\0';
    char *cl = strcasestr(c->buf, "\r\ncontent-length:");
    long bodyLen = cl != NULL ? strtol(cl + 17, NULL, 10) : 0;
    int closeAfter = strcasestr(c->buf, "\r\nconnection: close") != NULL;
    *end = '\r';
    if (bodyLen < 0 || headLen + (size_t)bodyLen > kMaxRequestBytes) return -1;
    size_t total = headLen + (size_t)bodyLen;
    if (c->len < total) return 0;
    if (answer(fd) != 0 || closeAfter) return -1;
    memmove(c->buf, c->buf + total, c->len - total);
    c->len -= total;
  }
}

static int readConn(struct Conn *c, int fd) {
  for (;;) {
    if (c->cap - c->len < kReadChunk + 1) {
      size_t cap = c->cap ? c->cap * 2 : kReadChunk * 2;
      char *grown = realloc(c->buf, cap);
      if (grown == NULL) return -1;
      c->buf = grown;
      c->cap = cap;
    }
    ssize_t n = recv(fd, c->buf + c->len, c->cap - c->len - 1, 0);
    if (n > 0) {
      c->len += (size_t)n;
      if (serve(c, fd) != 0) return -1;
      continue;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

int main(int argc, char **argv) {
  const char *address = argc > 1 ? argv[1] : "127.77.200.1";
  const int port = argc > 2 ? atoi(argv[2]) : 8083;
  const long lifetime = argc > 3 ? atol(argv[3]) : 3600;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  struct sockaddr_in *in4 = (struct sockaddr_in *)&ss;
  struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
  if (inet_pton(AF_INET, address, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons((uint16_t)port);
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((uint16_t)port);
    len = sizeof *in6;
  } else {
    fprintf(stderr, "bench_relay: not an IP address: %s\n", address);
    return 2;
  }

  int lfd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || bind(lfd, (struct sockaddr *)&ss, len) != 0 || listen(lfd, kBacklog) != 0) {
    fprintf(stderr, "bench_relay: cannot listen on %s:%d: %s\n", address, port, strerror(errno));
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  printf("ready\n");
  fflush(stdout);

  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct epoll_event events[kMaxEvents];
  while (!stop) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= lifetime) break;
    int n = epoll_wait(ep, events, kMaxEvents, 1000);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          if (cfd >= kMaxFds) {
            close(cfd);
            continue;
          }
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = cfd};
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
        }
        continue;
      }
      if (readConn(&conns[fd], fd) != 0) dropConn(ep, fd);
    }
  }
  return 0;
}
