/* What both floors (floor.c, tls_floor.c) send and how they write: the body
 * and two small helpers, kept in one place so that the two yardsticks post
 * the same bytes. */
#ifndef TRVX_BENCH_FLOOR_COMMON_H
#define TRVX_BENCH_FLOOR_COMMON_H

#include <string.h>
#include <unistd.h>

/* The body of bench/body.json: 235 bytes, like trvx-notify's body for the
 * options bench/run gives it. */
static const char kBody[] =
    "{\"timestamp\":1765000000,\"userId\":7,\"type\":\"service\",\"hostUuid\":"
    "\"c36b8ed5a7f14d62\",\"serviceUuid\":\"74e0b1f9c2d84a35\",\"icon\":\"\","
    "\"state\":2,\"notificationtype\":\"PROBLEM\",\"output\":\"CRITICAL - load "
    "average 12.5\",\"ackauthor\":\"\",\"ackcomment\":\"\"}";

/* Writes what and ends the process with status 1. */
static void fail(const char *what) {
  (void)!write(2, what, strlen(what));
  _exit(1);
}

/* Copies s to p; returns the end of the copy. */
static char *put(char *p, const char *s) {
  size_t n = strlen(s);
  memcpy(p, s, n);
  return p + n;
}

#endif
