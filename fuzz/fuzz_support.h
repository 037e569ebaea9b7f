// Shared pieces of the fuzz targets that run requests: a body served from
// memory through the gateway's read callback, a fresh upload directory per
// process that must be empty again after every request, and the fields of
// a record (its "Query" and "PUT" nodes with the uploads' contents) in one
// comparable text.
#ifndef KEL_FUZZ_FUZZ_SUPPORT_H
#define KEL_FUZZ_FUZZ_SUPPORT_H

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "cgi/rfc2388.h"

namespace fuzz {

// The request body, handed out in pieces: pieces[i % size] bytes per read
// (0 or an empty list: as many as asked for).
struct Body {
  std::string data;
  size_t pos = 0;
  std::vector<int> pieces;
  size_t reads = 0;
};

inline Body *&current_body() {
  static Body *body = nullptr;
  return body;
}

inline int read_body(void *, char *buf, int len) {
  Body *b = current_body();
  size_t n = std::min(static_cast<size_t>(len), b->data.size() - b->pos);
  if (!b->pieces.empty()) {
    int piece = b->pieces[b->reads++ % b->pieces.size()];
    if (piece > 0) n = std::min(n, static_cast<size_t>(piece));
  }
  memcpy(buf, b->data.data() + b->pos, n);
  b->pos += n;
  return static_cast<int>(n);
}

inline int discard_writef(void *, const char *, va_list) { return 0; }
inline int discard_write(void *, const char *, int len) { return len; }

// A directory of its own for the process, removed (empty) at exit.
inline const char *upload_dir() {
  static char dir[] = "/tmp/kel_fuzz_XXXXXX";
  static bool made = [] {
    if (!mkdtemp(dir)) abort();
    atexit([] { rmdir(dir); });
    return true;
  }();
  (void)made;
  return dir;
}

inline bool upload_dir_empty() {
  DIR *d = opendir(upload_dir());
  if (!d) return true;
  bool empty = true;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(d);
  return empty;
}

// The contents of an upload, read from its handle, which is left at the
// start again.
inline std::string file_contents(FILE *fp) {
  std::string out;
  if (!fp) return "<no handle>";
  fseeko(fp, 0, SEEK_SET);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  fseeko(fp, 0, SEEK_SET);
  return out;
}

// PATH=VALUE lines of a subtree, depth first; kept upload paths are
// replaced by a mark (they differ from run to run) and every upload's
// contents follow its handle's line.
inline void describe(CGI *cgi, HDF *node, const std::string &path, const std::string &rel,
                     std::string &out) {
  for (HDF *child = hdf_obj_child(node); child; child = hdf_obj_next(child)) {
    std::string name = hdf_obj_name(child);
    std::string child_path = path + "." + name;
    std::string child_rel = rel.empty() ? name : rel + "." + name;
    if (const char *value = hdf_obj_value(child)) {
      out += child_path + "=" + (name == "FileName" ? std::string("<kept>") : value) + "\n";
      if (name == "FileHandle") {
        out += "<contents>" + file_contents(cgi_filehandle(cgi, rel.c_str())) + "</contents>\n";
      }
    }
    describe(cgi, child, child_path, child_rel, out);
  }
}

inline std::string describe_request(CGI *cgi, KELERR *err) {
  std::string out;
  if (cgi) {
    if (HDF *query = hdf_get_obj(cgi->hdf, "Query")) describe(cgi, query, "Query", "", out);
    if (HDF *put = hdf_get_obj(cgi->hdf, "PUT")) {
      out += std::string("PUT=") + (hdf_obj_value(put) ? hdf_obj_value(put) : "") + "\n";
      out += "<contents>" + file_contents(cgi_filehandle(cgi, nullptr)) + "</contents>\n";
    }
  }
  if (err) {
    out += "#error " + std::string(kerr_type_name(kerr_type(err))) + ": " + kerr_message(err) + "\n";
  }
  return out;
}

}  // namespace fuzz

#endif
