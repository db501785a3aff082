/* A name service module for the end-to-end tests, built as
 * libnss_trvxtest.so.2. It answers "A-B-C-D.trvx-nss.test" with the IPv4
 * address A.B.C.D and knows no other name. A run with "hosts: trvxtest" in
 * nsswitch.conf and this module on LD_LIBRARY_PATH reaches the relay only if
 * the binary's getaddrinfo loads the modules nsswitch.conf names, as the
 * system's resolver does. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <nss.h>
#include <stdint.h>
#include <string.h>

static const char kSuffix[] = ".trvx-nss.test";

/* The address a name stands for, if it is one of ours. */
static int addressOf(const char* name, struct in_addr* out) {
  const size_t len = strlen(name);
  const size_t suffixLen = sizeof kSuffix - 1;
  if (len <= suffixLen || len - suffixLen >= 16) return 0;
  if (strcmp(name + len - suffixLen, kSuffix) != 0) return 0;
  char dotted[16];
  memcpy(dotted, name, len - suffixLen);
  dotted[len - suffixLen] = '\0';
  for (char* p = dotted; *p != '\0'; ++p) {
    if (*p == '-') *p = '.';
  }
  return inet_pton(AF_INET, dotted, out) == 1;
}

enum nss_status _nss_trvxtest_gethostbyname2_r(const char* name, int af, struct hostent* result,
                                               char* buffer, size_t buflen, int* errnop,
                                               int* h_errnop) {
  struct in_addr addr;
  if (!addressOf(name, &addr)) {
    *errnop = ENOENT;
    *h_errnop = HOST_NOT_FOUND;
    return NSS_STATUS_NOTFOUND;
  }
  if (af != AF_INET) {
    *errnop = EAFNOSUPPORT;
    *h_errnop = NO_DATA;
    return NSS_STATUS_NOTFOUND;
  }
  /* buffer: three pointers (the address list and the empty alias list),
   * then the address, then the name. */
  const size_t nameLen = strlen(name) + 1;
  const size_t need = 3 * sizeof(char*) + sizeof addr + nameLen + sizeof(char*);
  if (buflen < need) {
    *errnop = ERANGE;
    *h_errnop = NETDB_INTERNAL;
    return NSS_STATUS_TRYAGAIN;
  }
  /* Pointers must be aligned; the caller's buffer need not be. */
  const size_t skew = (uintptr_t)buffer % sizeof(char*);
  char* p = buffer + (skew == 0 ? 0 : sizeof(char*) - skew);
  char** list = (char**)p;
  char* addrBytes = p + 3 * sizeof(char*);
  char* nameCopy = addrBytes + sizeof addr;
  memcpy(addrBytes, &addr, sizeof addr);
  memcpy(nameCopy, name, nameLen);
  list[0] = addrBytes;
  list[1] = NULL;
  list[2] = NULL;
  result->h_name = nameCopy;
  result->h_aliases = &list[2];
  result->h_addrtype = AF_INET;
  result->h_length = sizeof addr;
  result->h_addr_list = list;
  return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_trvxtest_gethostbyname_r(const char* name, struct hostent* result,
                                              char* buffer, size_t buflen, int* errnop,
                                              int* h_errnop) {
  return _nss_trvxtest_gethostbyname2_r(name, AF_INET, result, buffer, buflen, errnop, h_errnop);
}
