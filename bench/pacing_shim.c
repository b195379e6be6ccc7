// LD_PRELOAD shim for nginx: caps every accepted connection at TARN_BENCH_PACE_BPS bytes/s with
// SO_MAX_PACING_RATE. nginx's limit_rate caps each request, with a burst, so a client of many
// short range requests would never feel it; a CDN caps the connection. TCP paces on its own
// when this option is set, so no qdisc is needed.
// Build: cc -O2 -shared -fPIC -o pacing_shim.so pacing_shim.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

#ifndef SO_MAX_PACING_RATE
#define SO_MAX_PACING_RATE 47
#endif

typedef int (*accept_fn)(int, struct sockaddr*, socklen_t*);
typedef int (*accept4_fn)(int, struct sockaddr*, socklen_t*, int);

static unsigned int pace_bps;
static accept_fn real_accept;
static accept4_fn real_accept4;

// Read before nginx forks its workers and before it clears its environment.
__attribute__((constructor)) static void init(void) {
  const char* v = getenv("TARN_BENCH_PACE_BPS");
  if (v) pace_bps = (unsigned int)strtoul(v, NULL, 10);
  real_accept = (accept_fn)dlsym(RTLD_NEXT, "accept");
  real_accept4 = (accept4_fn)dlsym(RTLD_NEXT, "accept4");
}

static int pace(int fd) {
  // A socket that cannot be capped must not be served uncapped: the figures would lie.
  if (fd >= 0 && pace_bps &&
      setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &pace_bps, sizeof pace_bps) != 0)
    abort();
  return fd;
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) { return pace(real_accept(fd, addr, len)); }

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  return pace(real_accept4(fd, addr, len, flags));
}
