// Fuzz target for multipart bodies: the first byte picks the size of the
// host's reads (0: whatever is asked for), whether Content-Length is sent
// and whether upload paths are kept; the text up to the first LF is the
// content type, the rest the body. Every run must leave the upload
// directory empty once the record is destroyed.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"
#include "cgi/rfc2388.h"

namespace {

struct Input {
  std::string body;
  size_t pos = 0;
  int chunk = 0;
};

Input *current;

int fuzz_read(void *, char *buf, int len) {
  size_t n = std::min(static_cast<size_t>(len), current->body.size() - current->pos);
  if (current->chunk > 0) n = std::min(n, static_cast<size_t>(current->chunk));
  memcpy(buf, current->body.data() + current->pos, n);
  current->pos += n;
  return static_cast<int>(n);
}

// A directory of its own for the process, removed (empty) at exit.
const char *upload_dir() {
  static char dir[] = "/tmp/kel_fuzz_XXXXXX";
  static bool made = [] {
    if (!mkdtemp(dir)) abort();
    atexit([] { rmdir(dir); });
    return true;
  }();
  (void)made;
  return dir;
}

bool dir_empty(const char *path) {
  DIR *d = opendir(path);
  if (!d) return true;
  bool empty = true;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(d);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return 0;
  Input in;
  in.body = text.substr(nl + 1);
  in.chunk = data[0] & 0x1f;
  bool with_length = data[0] & 0x20;
  bool keep_paths = data[0] & 0x40;
  current = &in;
  cgiwrap_init_emu(nullptr, fuzz_read, nullptr, nullptr, nullptr, nullptr, nullptr);

  HDF *hdf = nullptr;
  if (hdf_init(&hdf)) abort();
  hdf_set_value(hdf, "Config.Upload.TmpDir", upload_dir());
  hdf_set_int_value(hdf, "Config.Upload.Unlink", keep_paths ? 0 : 1);
  hdf_set_value(hdf, "CGI.RequestMethod", "POST");
  hdf_set_value(hdf, "CGI.ContentType", text.substr(0, nl).c_str());
  if (with_length) hdf_set_int_value(hdf, "CGI.ContentLength", static_cast<int>(in.body.size()));
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, hdf);
  if (!err) err = parse_rfc2388(cgi);
  kerr_ignore(&err);
  for (HDF *q = cgi ? hdf_get_obj(cgi->hdf, "Query") : nullptr, *c = q ? hdf_obj_child(q) : nullptr;
       c; c = hdf_obj_next(c)) {
    if (FILE *fp = cgi_filehandle(cgi, hdf_obj_name(c))) fgetc(fp);
  }
  cgi_destroy(&cgi);
  if (!dir_empty(upload_dir())) abort();
  return 0;
}
