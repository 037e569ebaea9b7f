/* The FastCGI client of the peer comparison (run.py, board_cpu.py): sends
 * the same request, one at a time, to one or more FastCGI responders on
 * Unix sockets, a new connection per request as a server without kept
 * connections does, and times each from connect to the end of the
 * answer.
 *
 *   fcgi_client -n ROUNDS [-o PREFIX] SOCKET... -- NAME=VALUE...
 *
 * The NAME=VALUE words are the request's parameters; the request has no
 * body. Every socket gets one request per round; round r starts with
 * socket r modulo their number. With -o, the last answer from socket k
 * (its standard output stream) is written to PREFIX.k. One line per
 * request on standard output: SOCKET_INDEX SECONDS. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6 };

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static size_t record(unsigned char *p, int type, const unsigned char *body, size_t len) {
  unsigned char pad = (unsigned char)((8 - len % 8) % 8);
  unsigned char head[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(len >> 8), (unsigned char)len, pad, 0};
  memcpy(p, head, 8);
  if (len) memcpy(p + 8, body, len);
  memset(p + 8 + len, 0, pad);
  return 8 + len + pad;
}

static size_t put_length(unsigned char *p, size_t n) {
  if (n < 128) {
    p[0] = (unsigned char)n;
    return 1;
  }
  p[0] = (unsigned char)(0x80 | (n >> 24));
  p[1] = (unsigned char)(n >> 16);
  p[2] = (unsigned char)(n >> 8);
  p[3] = (unsigned char)n;
  return 4;
}

static int read_full(int fd, unsigned char *p, size_t n) {
  while (n) {
    ssize_t got = read(fd, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

/* One request on a new connection; the answer's standard output stream
 * goes to *answer (grown as needed). */
static int request(const char *path, const unsigned char *msg, size_t msg_len, unsigned char **answer,
                   size_t *answer_len, size_t *answer_cap) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path);
  if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
    perror(path);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (write(fd, msg, msg_len) != (ssize_t)msg_len) {
    close(fd);
    return -1;
  }
  *answer_len = 0;
  for (;;) {
    unsigned char head[8], body[65536 + 256];
    if (read_full(fd, head, 8) != 0) break;
    size_t len = ((size_t)head[4] << 8) | head[5], pad = head[6];
    if (read_full(fd, body, len + pad) != 0) break;
    if (head[1] == STDOUT && len) {
      if (*answer_len + len > *answer_cap) {
        *answer_cap = (*answer_len + len) * 2;
        *answer = realloc(*answer, *answer_cap);
        if (!*answer) exit(1);
      }
      memcpy(*answer + *answer_len, body, len);
      *answer_len += len;
    }
    if (head[1] == END_REQUEST) {
      close(fd);
      return 0;
    }
  }
  fprintf(stderr, "fcgi_client: %s: the answer ended early\n", path);
  close(fd);
  return -1;
}

int main(int argc, char **argv) {
  long rounds = 1;
  const char *prefix = NULL;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i += 2) {
    if (strcmp(argv[i], "-n") == 0)
      rounds = atol(argv[i + 1]);
    else if (strcmp(argv[i], "-o") == 0)
      prefix = argv[i + 1];
    else
      break;
  }
  char **sockets = argv + i;
  int nsockets = 0;
  while (i < argc && strcmp(argv[i], "--") != 0) i++, nsockets++;
  if (nsockets == 0 || i >= argc || rounds < 1) {
    fprintf(stderr, "usage: fcgi_client -n ROUNDS [-o PREFIX] SOCKET... -- NAME=VALUE...\n");
    return 2;
  }

  /* The request: BEGIN_REQUEST (responder, connection closed after),
   * the parameters, their end, an empty body. */
  static unsigned char params[60000], msg[65536];
  size_t plen = 0, mlen = 0;
  for (i++; i < argc; i++) {
    const char *eq = strchr(argv[i], '=');
    if (!eq) continue;
    size_t nl = (size_t)(eq - argv[i]), vl = strlen(eq + 1);
    if (plen + nl + vl + 8 > sizeof params) return 2;
    plen += put_length(params + plen, nl);
    plen += put_length(params + plen, vl);
    memcpy(params + plen, argv[i], nl);
    plen += nl;
    memcpy(params + plen, eq + 1, vl);
    plen += vl;
  }
  const unsigned char begin[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  mlen += record(msg + mlen, BEGIN_REQUEST, begin, 8);
  for (size_t off = 0; off < plen; off += 32768) {
    size_t n = plen - off < 32768 ? plen - off : 32768;
    mlen += record(msg + mlen, PARAMS, params + off, n);
  }
  mlen += record(msg + mlen, PARAMS, NULL, 0);
  mlen += record(msg + mlen, STDIN, NULL, 0);

  unsigned char *answer = NULL;
  size_t answer_len = 0, answer_cap = 0;
  for (long r = 0; r < rounds; r++) {
    for (int k = 0; k < nsockets; k++) {
      int s = (int)((r + k) % nsockets);
      double t0 = now();
      if (request(sockets[s], msg, mlen, &answer, &answer_len, &answer_cap) != 0) return 1;
      double t1 = now();
      printf("%d %.9f\n", s, t1 - t0);
      if (prefix && r == rounds - 1) {
        char name[4096];
        snprintf(name, sizeof name, "%s.%d", prefix, s);
        FILE *fp = fopen(name, "wb");
        if (!fp || fwrite(answer, 1, answer_len, fp) != answer_len || fclose(fp) != 0) {
          perror(name);
          return 1;
        }
      }
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
