// Temporary upload files: created unnamed or named, committed to the record,
// named once the body is read, SIGXFSZ ignored while written; open_upload,
// cgi_filehandle and the upload listing, cgi_upload_count and
// cgi_upload_get.
#include "cgi/rfc2388.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi/cgi_internal.h"
#include "util/random_internal.h"

#define KERR_SOURCE "cgi/rfc2388_upload"

using kel::cgi_detail::Key;

namespace kel::cgi_detail {

void PendingUpload::discard() {
  if (fp) fclose(fp);
  fp = nullptr;
  if (named) unlink(path);
  named = false;
}

KELERR *create_upload(CGI *cgi, UploadName naming, PendingUpload &up) {
  up.discard();
  up.naming = naming;
  up.anonymous = false;
  const char *dir = hdf_get_value(cgi->hdf, "Config.Upload.TmpDir", "/var/tmp");
  int n = snprintf(up.path, sizeof up.path, "%s/cgi_upload.XXXXXX", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof up.path) {
    errno = ENAMETOOLONG;
    return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
  }
  int fd = -1;
  if (naming != UploadName::kNow && hdf_get_int_value(cgi->hdf, "Config.Upload.Anonymous", 1)) {
    fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // File systems without O_TMPFILE refuse it with EOPNOTSUPP (older
    // kernels with EISDIR or EINVAL); those get a named file instead.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
    }
    up.anonymous = fd >= 0;
  }
  if (fd < 0) {
    fd = mkostemp(up.path, O_CLOEXEC);
    if (fd < 0) return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
    up.named = true;
  }
  up.fp = fdopen(fd, "w+");
  if (!up.fp) {
    KELERR *err = KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to fdopen file %s", up.path);
    close(fd);
    up.discard();
    return err;
  }
  // Without O_TMPFILE a file to be named later loses the name mkostemp
  // gave it at once, and gets a new one by copy (name_upload): a name
  // held while the body is read is one that a kill leaves behind.
  if (up.named && naming != UploadName::kNow) {
    unlink(up.path);
    up.named = false;
    memcpy(up.path + n - 6, "XXXXXX", 6);
  }
  return nullptr;
}

namespace {

// Adds a copy of path to the files cgi_destroy removes; *kept (when
// given) receives the copy. Nothing is registered on failure.
KELERR *_register_path(CGI *cgi, const char *path, const char **kept = nullptr) {
  char *copy = kel_strdup(path);
  KELERR *err = copy ? nullptr : KERR_RAISE(KERR_NOMEM, "Unable to allocate upload path %s", path);
  if (!err && !cgi->upload_paths) err = uListInit(&cgi->upload_paths, 10, 0);
  if (!err) err = uListAppend(cgi->upload_paths, copy);
  if (err) {
    free(copy);
    return KERR_PASS(err);
  }
  if (kept) *kept = copy;
  return nullptr;
}

}  // namespace

KELERR *commit_upload(CGI *cgi, PendingUpload &up, UnnamedUpload *unnamed) {
  KELERR *err = nullptr;
  // A kept path is registered first: once it is in upload_paths,
  // cgi_destroy removes the file whatever fails after.
  if (up.named) {
    err = _register_path(cgi, up.path);
    if (!err) up.named = false;
  }
  if (!err && up.naming == UploadName::kLater && unnamed) {
    try {
      unnamed->path = up.path;
      unnamed->fp = up.fp;
      unnamed->anonymous = up.anonymous;
    } catch (const std::bad_alloc &) {
      err = KERR_RAISE(KERR_NOMEM, "Unable to allocate upload path %s", up.path);
    }
  }
  if (!err && !cgi->upload_files) err = uListInit(&cgi->upload_files, 10, 0);
  if (!err) err = uListAppend(cgi->upload_files, up.fp);
  if (err) {
    if (unnamed) unnamed->fp = nullptr;
    up.discard();
    return KERR_PASS(err);
  }
  up.fp = nullptr;
  return nullptr;
}

namespace {

// Fills the template's six trailing X with random letters and digits.
void _fill_template(char *path) {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  fill_random(bytes, sizeof bytes);
  char *x = path + strlen(path) - sizeof bytes;
  for (size_t i = 0; i < sizeof bytes; i++) x[i] = kChars[bytes[i] % (sizeof kChars - 1)];
}

// Links an O_TMPFILE file under a unique name in its directory: through
// /proc/self/fd (or, without /proc, by descriptor, which needs
// CAP_DAC_READ_SEARCH), retried with fresh names while the name is taken.
// False when the system refuses the link, with errno set.
bool _link_upload(int fd, const std::string &tmpl, char (&path)[256]) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; attempt++) {
    snprintf(path, sizeof path, "%s", tmpl.c_str());
    _fill_template(path);
    int rc = linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) rc = linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
    if (rc == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Copies the whole file from to the empty file to, in the kernel where it
// can (copy_file_range shares the blocks on file systems that allow it).
bool _copy_file(int from, int to) {
  loff_t in = 0, out = 0;
  for (;;) {
    ssize_t n = copy_file_range(from, &in, to, &out, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = pread(from, buf, sizeof buf, in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(to, buf + done, static_cast<size_t>(n - done), out);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
      out += w;
    }
    in += n;
  }
}

}  // namespace

KELERR *name_upload(CGI *cgi, const UnnamedUpload &u, const char **path) {
  *path = nullptr;
  char name[256];
  // Whatever the stream holds back goes to the file before it is linked
  // or copied.
  if (fflush(u.fp) != 0) return KERR_RAISE_ERRNO(KERR_IO, "Unable to copy temp file %s", u.path.c_str());
  const int fd = fileno(u.fp);
  if (!u.anonymous || !_link_upload(fd, u.path, name)) {
    snprintf(name, sizeof name, "%s", u.path.c_str());
    int copy = mkostemp(name, O_CLOEXEC);
    if (copy < 0) return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to name temp file %s", name);
    // The copy's descriptor takes the number of the old one, so that the
    // stream (which the record and the application hold) reads the copy.
    if (!_copy_file(fd, copy) || dup3(copy, fd, O_CLOEXEC) < 0) {
      KELERR *err = KERR_RAISE_ERRNO(KERR_IO, "Unable to copy temp file %s", name);
      close(copy);
      unlink(name);
      return err;
    }
    close(copy);
  }
  if (fseek(u.fp, 0, SEEK_SET) != 0) {
    unlink(name);
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to copy temp file %s", name);
  }
  if (KELERR *err = _register_path(cgi, name, path)) {
    unlink(name);
    return KERR_PASS(err);
  }
  return nullptr;
}

FileSizeSignalIgnored::FileSizeSignalIgnored() {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  restore_ = sigaction(SIGXFSZ, &ignore, &saved_) == 0;
}

FileSizeSignalIgnored::~FileSizeSignalIgnored() {
  if (restore_) sigaction(SIGXFSZ, &saved_, nullptr);
}

}  // namespace kel::cgi_detail

KELERR *open_upload(CGI *cgi, int unlink_now, FILE **fpw) {
  *fpw = nullptr;
  using kel::cgi_detail::UploadName;
  kel::cgi_detail::PendingUpload up;
  KELERR *err = kel::cgi_detail::create_upload(
      cgi, unlink_now ? UploadName::kNever : UploadName::kNow, up);
  if (!err) {
    FILE *fp = up.fp;
    err = kel::cgi_detail::commit_upload(cgi, up);
    if (!err) *fpw = fp;
  }
  return KERR_PASS(err);
}

namespace {

// The node of the uploads of a field, "Query.NAME", or of the PUT body.
HDF *_upload_node(CGI *cgi, const char *name) {
  if (!cgi || !cgi->upload_files || uListLength(cgi->upload_files) == 0) return nullptr;
  if (!name || !*name) return hdf_get_obj(cgi->hdf, "PUT");
  return hdf_get_obj(cgi->hdf, Key("Query.", name).c_str());
}

// The uploads under node, in order: node alone for a single file; for
// several, the numbered children that hold one (the first upload's keys
// are copied to "0" when the second comes, and node repeats the latest).
// Numbered children of a plain field that shares the name hold no
// FileHandle and are passed over. Returns the count, or, when want is
// not negative, stops at upload want and hands its node out in *found.
int _walk_uploads(HDF *node, int want, HDF **found) {
  if (!node || !hdf_get_obj(node, "FileHandle")) return 0;
  int count = 0;
  char digits[16];
  for (int n = 0;; n++) {
    snprintf(digits, sizeof digits, "%d", n);
    HDF *child = hdf_get_obj(node, digits);
    if (!child) break;
    if (!hdf_get_obj(child, "FileHandle")) continue;
    if (count++ == want) {
      *found = child;
      return count;
    }
  }
  if (count == 0) {
    if (want == 0) *found = node;
    return 1;
  }
  return count;
}

}  // namespace

int cgi_upload_count(CGI *cgi, const char *name) {
  return _walk_uploads(_upload_node(cgi, name), -1, nullptr);
}

int cgi_upload_get(CGI *cgi, const char *name, int i, CGI_UPLOAD *up) {
  HDF *node = nullptr;
  if (!up || i < 0) return -1;
  _walk_uploads(_upload_node(cgi, name), i, &node);
  if (!node) return -1;
  const int n = hdf_get_int_value(node, "FileHandle", -1);
  if (n < 1 || n > uListLength(cgi->upload_files)) return -1;
  void *fp = nullptr;
  KELERR *err = uListGet(cgi->upload_files, n - 1, &fp);
  if (err) {
    kerr_ignore(&err);
    return -1;
  }
  struct stat st;
  const char *file_name = hdf_obj_value(node);
  up->fp = static_cast<FILE *>(fp);
  up->file_name = file_name ? file_name : "";
  up->type = hdf_get_value(node, "Type", nullptr);
  up->size = fstat(fileno(up->fp), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  up->path = hdf_get_value(node, "FileName", nullptr);
  return 0;
}

FILE *cgi_filehandle(CGI *cgi, const char *form_name) {
  // Without uploads there is nothing to look up: a program that asks for
  // every field of a large form pays no path lookup per field.
  if (!cgi->upload_files || uListLength(cgi->upload_files) == 0) return nullptr;
  int n;
  if (!form_name || !*form_name) {
    n = hdf_get_int_value(cgi->hdf, "PUT.FileHandle", -1);
  } else {
    n = hdf_get_int_value(cgi->hdf, Key("Query.", form_name, ".FileHandle").c_str(), -1);
  }
  if (n == -1) return nullptr;
  void *fp = nullptr;
  KELERR *err = uListGet(cgi->upload_files, n - 1, &fp);
  if (err) {
    kerr_ignore(&err);
    return nullptr;
  }
  return static_cast<FILE *>(fp);
}
