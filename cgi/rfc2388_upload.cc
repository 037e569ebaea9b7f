// Temporary upload files: created unnamed or named, committed to the record,
// SIGXFSZ ignored while written; open_upload, cgi_filehandle and the upload
// listing, cgi_upload_count and cgi_upload_get.
#include "cgi/rfc2388.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

KELERR *create_upload(CGI *cgi, bool keep_name, PendingUpload &up) {
  up.discard();
  up.keep_name = keep_name;
  const char *dir = hdf_get_value(cgi->hdf, "Config.Upload.TmpDir", "/var/tmp");
  int n = snprintf(up.path, sizeof up.path, "%s/cgi_upload.XXXXXX", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof up.path) {
    errno = ENAMETOOLONG;
    return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
  }
  int fd = -1;
  if (hdf_get_int_value(cgi->hdf, "Config.Upload.Anonymous", 1)) {
    fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // File systems without O_TMPFILE refuse it with EOPNOTSUPP (older
    // kernels with EISDIR or EINVAL); those get a named file instead.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
    }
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
  if (up.named && !keep_name) {
    unlink(up.path);
    up.named = false;
  }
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

// Gives an anonymous file a unique name in its directory: linkat through
// /proc/self/fd (or, without /proc, by descriptor, which needs
// CAP_DAC_READ_SEARCH), retried with fresh names while the name is taken.
KELERR *_name_upload(PendingUpload &up) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fileno(up.fp));
  char tmpl[sizeof up.path];
  memcpy(tmpl, up.path, sizeof tmpl);
  for (int attempt = 0; attempt < 100; attempt++) {
    memcpy(up.path, tmpl, sizeof tmpl);
    _fill_template(up.path);
    int rc = linkat(AT_FDCWD, proc_path, AT_FDCWD, up.path, AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) rc = linkat(fileno(up.fp), "", AT_FDCWD, up.path, AT_EMPTY_PATH);
    if (rc == 0) {
      up.named = true;
      return nullptr;
    }
    if (errno != EEXIST) break;
  }
  return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to name temp file %s", up.path);
}

}  // namespace

KELERR *commit_upload(CGI *cgi, PendingUpload &up) {
  KELERR *err = nullptr;
  if (up.keep_name && !up.named) err = _name_upload(up);
  // A kept path is registered first: once it is in upload_paths,
  // cgi_destroy removes the file whatever fails after.
  if (!err && up.keep_name) {
    char *copy = kel_strdup(up.path);
    if (!copy) err = KERR_RAISE(KERR_NOMEM, "Unable to allocate upload path %s", up.path);
    if (!err && !cgi->upload_paths) err = uListInit(&cgi->upload_paths, 10, 0);
    if (!err) err = uListAppend(cgi->upload_paths, copy);
    if (err) {
      free(copy);
    } else {
      up.named = false;
    }
  }
  if (!err && !cgi->upload_files) err = uListInit(&cgi->upload_files, 10, 0);
  if (!err) err = uListAppend(cgi->upload_files, up.fp);
  if (err) {
    up.discard();
    return KERR_PASS(err);
  }
  up.fp = nullptr;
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
  kel::cgi_detail::PendingUpload up;
  KELERR *err = kel::cgi_detail::create_upload(cgi, unlink_now == 0, up);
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
