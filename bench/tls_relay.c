/* tls_relay: the servers of bench/run's https runs, in C so that their own
 * time takes as little of each measured run as it can.
 *
 *   tls_relay SECONDS SERVER...
 *
 * Each SERVER is one of
 *   redirect ADDRESS TARGET  ADDRESS:8083 answers every request with a 307
 *                            redirect to https://TARGET:8443/message;
 *   https ADDRESS CERT KEY   ADDRESS:8443 (certificate CERT, which may hold
 *                            the intermediate CAs after it, and key KEY)
 *                            answers "HTTP/1.1 200 OK" with the body "ok".
 * So a notification to a redirect's ADDRESS takes trvx-notify's https path:
 * it follows the redirect, loads OpenSSL, verifies the certificate against
 * the trust store bench/run gives it, makes the handshake and posts again
 * over TLS. An https server also stands for an https proxy
 * (HTTP_PROXY=https://ADDRESS:8443) that delivers the absolute-form POST a
 * plain http relay URL gets through it.
 *
 * One thread serves one connection at a time (bench/run runs one client at a
 * time): it reads one request (head and Content-Length body), answers, and
 * closes the connection (after close_notify over TLS). A client that stalls
 * is dropped after ten seconds (runs under valgrind are slow). It prints
 * "ready" once it listens, and stops after SECONDS or at once on SIGINT or
 * SIGTERM.
 */
#define _GNU_SOURCE /* strcasestr */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum { kPlainPort = 8083, kTlsPort = 8443, kMaxRequest = 1 << 20, kMaxServers = 8 };

static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

static volatile sig_atomic_t stopping = 0;
static void onSignal(int sig) {
  (void)sig;
  stopping = 1;
}

static void die(const char *what) {
  fprintf(stderr, "tls_relay: %s\n", what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

static int listenOn(const char *ip, int port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) die("not an IPv4 address");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 64) != 0) {
    perror("tls_relay: listen");
    exit(1);
  }
  return fd;
}

static SSL_CTX *serverContext(const char *cert, const char *key) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == NULL || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    die("cannot load the certificate");
  }
  return ctx;
}

/* Reads one request (head and Content-Length body) through ssl, or fd when
 * ssl is NULL. 0 once it is complete, -1 when the client goes first. */
static int readRequest(int fd, SSL *ssl) {
  static char buf[kMaxRequest + 1];
  size_t got = 0;
  long want = -1;
  char *body = NULL;
  for (;;) {
    if (got == kMaxRequest) return -1;
    int n = ssl != NULL ? SSL_read(ssl, buf + got, (int)(kMaxRequest - got))
                        : (int)read(fd, buf + got, kMaxRequest - got);
    if (n <= 0) return -1;
    got += (size_t)n;
    buf[got] = '\0';
    if (body == NULL) {
      char *end = strstr(buf, "\r\n\r\n");
      if (end == NULL) continue;
      body = end + 4;
      *end = '\0';
      char *cl = strcasestr(buf, "\r\ncontent-length:");
      want = cl != NULL ? strtol(cl + 17, NULL, 10) : 0;
    }
    if (buf + got - body >= want) return 0;
  }
}

static void sendAll(int fd, SSL *ssl, const char *p, size_t n) {
  while (n > 0) {
    int w = ssl != NULL ? SSL_write(ssl, p, (int)n) : (int)write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

/* One connection: the request, the answer, the end. */
static void serve(int fd, SSL_CTX *ctx, const char *answer) {
  struct timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL *ssl = NULL;
  if (ctx != NULL) {
    ssl = SSL_new(ctx);
    if (ssl == NULL || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) goto done;
  }
  if (readRequest(fd, ssl) == 0) {
    sendAll(fd, ssl, answer, strlen(answer));
    if (ssl != NULL) SSL_shutdown(ssl);
  }
done:
  SSL_free(ssl);
  ERR_clear_error();
  close(fd);
}

static void usage(void) {
  fprintf(stderr,
          "usage: tls_relay SECONDS SERVER...\n"
          "  SERVER: redirect ADDRESS TARGET | https ADDRESS CERT KEY\n");
  exit(2);
}

int main(int argc, char **argv) {
  if (argc < 3) usage();
  const long lifetime = atol(argv[1]);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  struct pollfd fds[kMaxServers];
  SSL_CTX *contexts[kMaxServers];
  const char *answers[kMaxServers];
  static char redirects[kMaxServers][512];
  int servers = 0;
  for (int i = 2; i < argc; ++servers) {
    if (servers == kMaxServers) usage();
    if (strcmp(argv[i], "redirect") == 0 && i + 2 < argc) {
      snprintf(redirects[servers], sizeof redirects[servers],
               "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://%s:%d/message\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n",
               argv[i + 2], kTlsPort);
      fds[servers] = (struct pollfd){listenOn(argv[i + 1], kPlainPort), POLLIN, 0};
      contexts[servers] = NULL;
      answers[servers] = redirects[servers];
      i += 3;
    } else if (strcmp(argv[i], "https") == 0 && i + 3 < argc) {
      fds[servers] = (struct pollfd){listenOn(argv[i + 1], kTlsPort), POLLIN, 0};
      contexts[servers] = serverContext(argv[i + 2], argv[i + 3]);
      answers[servers] = kOk;
      i += 4;
    } else {
      usage();
    }
  }
  printf("ready\n");
  fflush(stdout);

  const time_t end = time(NULL) + lifetime;
  while (!stopping && time(NULL) < end) {
    if (poll(fds, (nfds_t)servers, 1000) <= 0) continue;
    for (int i = 0; i < servers; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      int fd = accept4(fds[i].fd, NULL, NULL, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd, contexts[i], answers[i]);
    }
  }
  return 0;
}
