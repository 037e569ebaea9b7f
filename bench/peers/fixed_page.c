/* The exec floor of a whole GET request: a C program that writes the
 * bytes kel_page.c answered with, read from the file PAGE_BYTES_GZIP when
 * the client accepts gzip and from PAGE_BYTES otherwise, to compare a
 * page served by kel_page.c with. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  static char page[1 << 20];
  const char *enc = getenv("HTTP_ACCEPT_ENCODING");
  const char *path = getenv(enc && strstr(enc, "gzip") ? "PAGE_BYTES_GZIP" : "PAGE_BYTES");
  int fd = path ? open(path, O_RDONLY) : -1;
  ssize_t n = fd >= 0 ? read(fd, page, sizeof page) : -1;
  if (n <= 0) return 1;
  return write(1, page, (size_t)n) == n ? 0 : 1;
}
