/* tls_floor: the least one process can do to deliver one notification over
 * https, the yardstick of bench/run's https figures.
 *
 *   tls_floor redirect CERT_DIR RELAY_ADDRESS
 *   tls_floor proxy CERT_DIR PROXY_ADDRESS PROXY_PORT RELAY_NAME
 *
 * redirect: POSTs the body to http://RELAY_ADDRESS:8083/message, reads the
 * reply (a redirect), and POSTs the body again to the https URL its Location
 * names (an IPv4 literal and a port; no name lookup).
 * proxy: makes a TLS connection to PROXY_ADDRESS:PROXY_PORT and POSTs the
 * body to http://RELAY_NAME:8083/message through it (absolute form), as an
 * https proxy is used for a plain http relay.
 *
 * TLS is OpenSSL's, used the plain way a C program uses it: OPENSSL's default
 * initialisation, a client context trusting the hashed certificate directory
 * CERT_DIR alone (SSL_CTX_load_verify_dir), full verification of the chain
 * and of the address against the certificate's IP SAN, TLS 1.2 at least and
 * ALPN "http/1.1", as trvx-notify does. It prints the final reply as
 * trvx-notify does ("Response status: ...", the body) and exits 0 on 200.
 * Nothing else: no options, no JSON, no proxy variables, no Referer.
 */
#define _GNU_SOURCE /* strcasestr */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kRelayPort = 8083, kMaxReply = 64 * 1024, kMaxHead = 1024 };

#include "floor_common.h"

static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

/* A connection: the socket, and the TLS session on it when there is one. */
struct Conn {
  int fd;
  SSL *ssl;
};

static int sendAll(struct Conn *c, const char *p, size_t n) {
  while (n > 0) {
    int w = c->ssl != NULL ? SSL_write(c->ssl, p, (int)n) : (int)write(c->fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int connectTo(const char *ip, int port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) fail("tls_floor: not an IPv4 literal\n");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) fail("tls_floor: socket failed\n");
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) fail("tls_floor: connect failed\n");
  return fd;
}

/* TLS over fd, the certificate checked against the address ip. */
static SSL *handshake(SSL_CTX *ctx, int fd, const char *ip) {
  SSL *ssl = SSL_new(ctx);
  if (ssl == NULL || SSL_set_fd(ssl, fd) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip) != 1) {
    fail("tls_floor: cannot set up the connection\n");
  }
  if (SSL_connect(ssl) != 1) fail("tls_floor: handshake failed\n");
  return ssl;
}

/* Sends a POST of the body to target with the Host field host, and reads the
 * reply until its Content-Length body is complete. Returns the body; *head
 * holds the head, NUL-terminated. */
static char *post(struct Conn *c, const char *target, const char *host, char *reply, char **head,
                  long *bodyLen) {
  char req[kMaxHead + sizeof kBody];
  if (strlen(target) + strlen(host) > kMaxHead / 2) fail("tls_floor: URL too long\n");
  char *p = put(req, "POST ");
  p = put(p, target);
  p = put(p, " HTTP/1.1\r\nHost: ");
  p = put(p, host);
  p = put(p,
          "\r\nUser-Agent: trvx-notify/0.1.0\r\nContent-Length: 235\r\n"
          "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n");
  p = put(p, kBody);
  if (sendAll(c, req, (size_t)(p - req)) != 0) fail("tls_floor: write failed\n");

  size_t got = 0;
  char *bodyStart = NULL;
  long want = -1;
  for (;;) {
    if (got == kMaxReply) fail("tls_floor: reply too long\n");
    int n = c->ssl != NULL ? SSL_read(c->ssl, reply + got, (int)(kMaxReply - got))
                           : (int)read(c->fd, reply + got, kMaxReply - got);
    if (n <= 0) fail("tls_floor: reply cut short\n");
    got += (size_t)n;
    reply[got] = '\0';
    if (bodyStart == NULL) {
      char *end = strstr(reply, "\r\n\r\n");
      if (end == NULL) continue;
      *end = '\0';
      char *cl = strcasestr(reply, "\r\ncontent-length:");
      want = cl != NULL ? strtol(cl + 17, NULL, 10) : 0;
      if (want < 0 || want > kMaxReply) fail("tls_floor: bad Content-Length\n");
      bodyStart = end + 4;
    }
    if (reply + got - bodyStart >= want) break;
  }
  *head = reply;
  *bodyLen = want;
  return bodyStart;
}

static SSL_CTX *clientContext(const char *certDir) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_load_verify_dir(ctx, certDir) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn) != 0) {
    fail("tls_floor: cannot set up TLS\n");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  return ctx;
}

int main(int argc, char **argv) {
  static char reply[kMaxReply + 1];
  char *head = NULL, *body = NULL;
  long bodyLen = 0;
  char host[kMaxHead];

  if (argc == 4 && strcmp(argv[1], "redirect") == 0) {
    const char *relay = argv[3];
    struct Conn plain = {connectTo(relay, kRelayPort), NULL};
    if (strlen(relay) > kMaxHead / 4) fail("tls_floor: relay address too long\n");
    *put(put(host, relay), ":8083") = '\0';
    post(&plain, "/message", host, reply, &head, &bodyLen);
    /* Location: https://IP:PORT/PATH */
    char *loc = strcasestr(head, "\r\nlocation: https://");
    if (loc == NULL) fail("tls_floor: no https Location\n");
    loc += strlen("\r\nlocation: https://");
    char *colon = strchr(loc, ':');
    char *slash = colon != NULL ? strchr(colon, '/') : NULL;
    char *eol = slash != NULL ? strstr(slash, "\r\n") : NULL;
    if (slash == NULL) fail("tls_floor: Location without address, port and path\n");
    if (eol != NULL) *eol = '\0';
    char path[kMaxHead];
    if (strlen(slash) >= sizeof path) fail("tls_floor: Location too long\n");
    strcpy(path, slash);
    *slash = '\0';
    strcpy(host, loc); /* IP:PORT, the Host field */
    *colon = '\0';
    const int port = atoi(colon + 1);

    SSL_CTX *ctx = clientContext(argv[2]);
    struct Conn secure = {connectTo(loc, port), NULL};
    secure.ssl = handshake(ctx, secure.fd, loc);
    body = post(&secure, path, host, reply, &head, &bodyLen);
  } else if (argc == 6 && strcmp(argv[1], "proxy") == 0) {
    SSL_CTX *ctx = clientContext(argv[2]);
    struct Conn proxy = {connectTo(argv[3], atoi(argv[4])), NULL};
    proxy.ssl = handshake(ctx, proxy.fd, argv[3]);
    char target[kMaxHead];
    if (strlen(argv[5]) > kMaxHead / 4) fail("tls_floor: relay name too long\n");
    *put(put(host, argv[5]), ":8083") = '\0';
    *put(put(put(target, "http://"), host), "/message") = '\0';
    body = post(&proxy, target, host, reply, &head, &bodyLen);
  } else {
    fail("usage: tls_floor redirect CERT_DIR RELAY_ADDRESS\n"
         "       tls_floor proxy CERT_DIR PROXY_ADDRESS PROXY_PORT RELAY_NAME\n");
  }

  char *lineEnd = strstr(head, "\r\n");
  if (lineEnd != NULL) *lineEnd = '\0';
  char *status = strchr(head, ' ');
  if (status == NULL) fail("tls_floor: malformed status line\n");
  while (*status == ' ') ++status;
  char out[kMaxReply + 64];
  char *o = put(out, "Response status: ");
  o = put(o, status);
  o = put(o, "\n");
  memcpy(o, body, (size_t)bodyLen);
  o += bodyLen;
  *o++ = '\n';
  struct Conn stdoutConn = {1, NULL};
  (void)!sendAll(&stdoutConn, out, (size_t)(o - out));
  _exit(strncmp(status, "200", 3) == 0 && (status[3] == ' ' || status[3] == '\0') ? 0 : 1);
}
