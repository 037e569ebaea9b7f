// Stale upload files: cgi_upload_sweep removes the "cgi_upload.*" files
// that programs killed before cgi_destroy left in an upload directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "cgi/cgi_internal.h"
#include "cgi/rfc2388.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/rfc2388_sweep"

namespace {

// "cgi_upload." and the six letters or digits that the library fills in:
// the only names the sweep may remove.
bool _is_upload_name(const char *name) {
  static const char kPrefix[] = "cgi_upload.";
  const size_t n = sizeof kPrefix - 1;
  if (strncmp(name, kPrefix, n) != 0 || strlen(name) != n + 6) return false;
  for (const char *p = name + n; *p; p++)
    if (!kel::is_alnum(*p)) return false;
  return true;
}

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};

}  // namespace

KELERR *cgi_upload_sweep(const char *dir, long long max_age, int *removed) {
  if (removed) *removed = 0;
  if (!dir || max_age < 0)
    return KERR_RAISE(KERR_ASSERT, "cgi_upload_sweep: null directory or negative age");
  // The directory is read through its descriptor, and every entry is
  // examined and removed relative to it without following a link, so
  // that a name swapped for a link while the sweep runs removes nothing
  // outside the directory.
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open upload directory %s", dir);
  std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
  if (!d) {
    KELERR *err = KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open upload directory %s", dir);
    close(fd);
    return err;
  }
  const time_t now = time(nullptr);
  const uid_t me = geteuid();
  while (dirent *e = readdir(d.get())) {
    if (!_is_upload_name(e->d_name)) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only the sweeper's own regular files, and only those no request
    // has written to for max_age seconds: a program still running keeps
    // its files.
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (static_cast<long long>(now) - static_cast<long long>(st.st_mtime) <= max_age) continue;
    if (unlinkat(fd, e->d_name, 0) == 0) {
      if (removed) (*removed)++;
    } else if (errno != ENOENT) {
      ke_warn("Unable to remove stale upload %s/%s: %s", dir, e->d_name, strerror(errno));
    }
  }
  return nullptr;
}
