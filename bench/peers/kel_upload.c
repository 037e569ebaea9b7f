/* The request reader of this library as a CGI program would use it: the
 * body on standard input, uploads into UPLOAD_DIR. Prints what it stored
 * in the summary form every peer of bench/peers prints:
 *
 *   fields COUNT BYTES     (plain fields; BYTES = names + values)
 *   file NAME SIZE [CRC]   (one line per upload; CRC-32 with CHECK=1)
 *
 * With KEEP_UPLOADS set, every stored file is also linked into UPLOAD_DIR
 * under a name of its own, so that its data outlives the program and is
 * released by the caller, as the peers leave theirs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/peers/crc32.h"
#include "cgi/cgi.h"
#include "cgi/rfc2388.h"

static unsigned long file_crc(FILE *fp) {
  static char buf[1 << 16];
  uint32_t crc = 0;
  size_t n;
  fseeko(fp, 0, SEEK_SET);
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) crc = bench_crc32(crc, buf, n);
  return crc;
}

int main(int argc, char **argv, char **envp) {
  const char *dir = getenv("UPLOAD_DIR");
  int check = getenv("CHECK") != NULL;
  int keep = getenv("KEEP_UPLOADS") != NULL && dir;
  int serial = 0;
  HDF *hdf = NULL;
  CGI *cgi = NULL;
  KELERR *err;

  cgiwrap_init_std(argc, argv, envp);
  err = hdf_init(&hdf);
  if (!err && dir) err = hdf_set_value(hdf, "Config.Upload.TmpDir", dir);
  /* The peers store any number of parts and form bytes by default; so
   * does this reader here (0 lifts its limits). */
  if (!err) err = hdf_set_value(hdf, "Config.Upload.MaxParts", "0");
  if (!err) err = hdf_set_value(hdf, "Config.MaxFormSize", "0");
  if (!err) err = cgi_init(&cgi, hdf);
  if (!err) err = cgi_parse(cgi);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    cgi_destroy(&cgi);
    return 1;
  }

  long fields = 0, bytes = 0;
  for (HDF *node = hdf_obj_child(hdf_get_obj(cgi->hdf, "Query")); node; node = hdf_obj_next(node)) {
    const char *name = hdf_obj_name(node);
    const char *value = hdf_obj_value(node);
    FILE *fp = hdf_get_obj(node, "FileHandle") ? cgi_filehandle(cgi, name) : NULL;
    if (fp) {
      struct stat st;
      fstat(fileno(fp), &st);
      printf("file %s %lld", name, (long long)st.st_size);
      if (check) printf(" %08lx", file_crc(fp));
      printf("\n");
      if (keep) {
        char from[64], to[4096];
        snprintf(from, sizeof from, "/proc/self/fd/%d", fileno(fp));
        snprintf(to, sizeof to, "%s/kel_upload.%d.%d", dir, (int)getpid(), serial++);
        if (linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) != 0) perror(to);
      }
    } else {
      fields++;
      bytes += (long)strlen(name) + (value ? (long)strlen(value) : 0);
    }
  }
  printf("fields %ld %ld\n", fields, bytes);
  cgi_destroy(&cgi);
  return 0;
}
