/* The FastCGI floor of the whole GET page: a plain libfcgi responder that
 * answers every request with the bytes kel_page.c answered with (read
 * once at start from PAGE_BYTES_GZIP and PAGE_BYTES, chosen by the
 * request's Accept-Encoding, as fixed_page.c does). */
#include <fcgiapp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *slurp(const char *path, int *len) {
  FILE *fp = path ? fopen(path, "rb") : NULL;
  static char empty[1];
  char *buf = NULL;
  *len = 0;
  if (!fp) return empty;
  buf = malloc(1 << 20);
  if (buf) *len = (int)fread(buf, 1, 1 << 20, fp);
  fclose(fp);
  return buf ? buf : empty;
}

int main(void) {
  int plain_len, gzip_len;
  char *plain = slurp(getenv("PAGE_BYTES"), &plain_len);
  char *gzip = slurp(getenv("PAGE_BYTES_GZIP"), &gzip_len);
  FCGX_Stream *in, *out, *err;
  FCGX_ParamArray envp;
  while (FCGX_Accept(&in, &out, &err, &envp) >= 0) {
    const char *enc = FCGX_GetParam("HTTP_ACCEPT_ENCODING", envp);
    if (enc && strstr(enc, "gzip"))
      FCGX_PutStr(gzip, gzip_len, out);
    else
      FCGX_PutStr(plain, plain_len, out);
  }
  return 0;
}
