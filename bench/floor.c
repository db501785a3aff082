/* floor: the least one process can do to deliver one notification.
 *
 * It connects to port 8083 of the relay host (argv[1], else TRVX_ADDRESS,
 * else 127.0.0.1; an IPv4 or IPv6 literal only: no name lookup), writes one
 * fixed request with the same head fields and the same body size as
 * trvx-notify's, reads the reply until its Content-Length body is complete,
 * prints it as trvx-notify does and exits with 0 on status 200. bench/run
 * builds it as a distribution links a C program, against the shared glibc
 * with full RELRO and immediate binding, which is the yardstick; and static,
 * for reference. Nothing else: no parsing of options, no JSON encoding.
 */
#define _GNU_SOURCE /* strcasestr */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kRelayPort = 8083, kMaxReply = 64 * 1024, kMaxHead = 1024 };

#include "floor_common.h"

static int writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char **argv) {
  const char *host = argc > 1 ? argv[1] : getenv("TRVX_ADDRESS");
  if (host == NULL || host[0] == '\0') host = "127.0.0.1";

  struct sockaddr_storage ss;
  socklen_t len;
  memset(&ss, 0, sizeof ss);
  struct sockaddr_in *in4 = (struct sockaddr_in *)&ss;
  struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
  int v6 = 0;
  if (inet_pton(AF_INET, host, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(kRelayPort);
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
    v6 = 1;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kRelayPort);
    len = sizeof *in6;
  } else {
    fail("floor: the relay host must be an IP literal\n");
  }

  /* The same fields in the same order as trvx-notify's request. */
  char req[kMaxHead + sizeof kBody];
  if (strlen(host) > kMaxHead / 2) fail("floor: host too long\n");
  char *p = req;
  p = put(p, "POST /message HTTP/1.1\r\nHost: ");
  if (v6) p = put(p, "[");
  p = put(p, host);
  p = put(p, v6 ? "]:8083\r\n" : ":8083\r\n");
  p = put(p,
          "User-Agent: trvx-notify/0.1.0\r\nContent-Length: 235\r\n"
          "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n");
  p = put(p, kBody);

  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) fail("floor: socket failed\n");
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&ss, len) != 0) fail("floor: connect failed\n");
  if (writeAll(fd, req, (size_t)(p - req)) != 0) fail("floor: write failed\n");

  /* Read until the head is complete and then the Content-Length body. */
  static char reply[kMaxReply + 1];
  size_t got = 0;
  char *bodyStart = NULL;
  long want = -1;
  for (;;) {
    if (got == kMaxReply) fail("floor: reply too long\n");
    ssize_t n = read(fd, reply + got, kMaxReply - got);
    if (n <= 0) fail("floor: reply cut short\n");
    got += (size_t)n;
    reply[got] = '\0';
    if (bodyStart == NULL) {
      char *end = strstr(reply, "\r\n\r\n");
      if (end == NULL) continue;
      *end = '\0';
      char *cl = strcasestr(reply, "\r\ncontent-length:");
      want = cl != NULL ? strtol(cl + 17, NULL, 10) : 0;
      if (want < 0 || want > kMaxReply) fail("floor: bad Content-Length\n");
      bodyStart = end + 4;
    }
    if (reply + got - bodyStart >= want) break;
  }

  /* "HTTP/1.1 200 OK": the status text is everything after the first space. */
  char *lineEnd = strstr(reply, "\r\n");
  if (lineEnd != NULL) *lineEnd = '\0';
  char *status = strchr(reply, ' ');
  if (status == NULL) fail("floor: malformed status line\n");
  while (*status == ' ') ++status;

  char out[kMaxReply + 64];
  char *o = put(out, "Response status: ");
  o = put(o, status);
  o = put(o, "\n");
  (void)!writeAll(1, out, (size_t)(o - out));
  memcpy(out, bodyStart, (size_t)want);
  out[want] = '\n';
  (void)!writeAll(1, out, (size_t)want + 1);
  _exit(strncmp(status, "200", 3) == 0 && (status[3] == ' ' || status[3] == '\0') ? 0 : 1);
}
