// Shared pieces of the fuzz targets that run requests: a body served from
// memory through the gateway's read callback, a fresh upload directory per
// process that must be empty again after every request, and the fields of
// a record (its "Query" and "PUT" nodes with the uploads' contents) in one
// comparable text; and an answer captured in a string.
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

// What a target's answer is written to, by capture_writef and
// capture_write.
inline std::string *&captured() {
  static std::string *out = nullptr;
  return out;
}

inline int capture_writef(void *, const char *fmt, va_list ap) {
  char *text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  if (n < 0) return -1;
  captured()->append(text, n);
  free(text);
  return 0;
}

inline int capture_write(void *, const char *buf, int len) {
  captured()->append(buf, len);
  return len;
}
inline int discard_write(void *, const char *, int len) { return len; }

// A record for a GET whose answer is captured in out, its variables read
// through getenv_cb; null when cgi_init fails.
inline CGI *captured_request(std::string &out, GETENV_FUNC getenv_cb) {
  captured() = &out;
  cgiwrap_init_emu(nullptr, nullptr, capture_writef, capture_write, getenv_cb, nullptr, nullptr);
  CGI *cgi = nullptr;
  if (KELERR *err = cgi_init(&cgi, nullptr)) {
    kerr_ignore(&err);
    return nullptr;
  }
  return cgi;
}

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


// The input of the body targets: a flag byte, a signed second byte, a head
// line up to the first LF, and the body. The flag byte picks the size of
// the host's reads (bits 0-4; 0: whatever is asked for), whether
// Content-Length is sent (bit 5), whether upload paths are kept (bit 6)
// and whether the announced length is off by the second byte (bit 7).
struct BodyInput {
  unsigned flags = 0;
  int offset = 0;
  std::string head;
  Body body;
  bool exact_length() const { return !(flags & 0x20) || !(flags & 0x80) || offset == 0; }
};

// Splits data into in; false when it is too short or has no head line.
inline bool split_body_input(const uint8_t *data, size_t size, BodyInput &in) {
  if (size < 2) return false;
  in.flags = data[0];
  in.offset = static_cast<int8_t>(data[1]);
  std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  in.head = text.substr(0, nl);
  in.body.data = text.substr(nl + 1);
  if (in.flags & 0x1f) in.body.pieces = {static_cast<int>(in.flags & 0x1f)};
  return true;
}

// Serves in's body through the gateway and returns a tree for a request
// of that method and content type, set up as the flag byte says.
inline HDF *body_request_tree(BodyInput &in, const char *method, const std::string &type) {
  current_body() = &in.body;
  cgiwrap_init_emu(nullptr, read_body, nullptr, nullptr, nullptr, nullptr, nullptr);
  HDF *hdf = nullptr;
  if (hdf_init(&hdf)) abort();
  hdf_set_value(hdf, "Config.Upload.TmpDir", upload_dir());
  hdf_set_int_value(hdf, "Config.Upload.Unlink", (in.flags & 0x40) ? 0 : 1);
  hdf_set_value(hdf, "CGI.RequestMethod", method);
  hdf_set_value(hdf, "CGI.ContentType", type.c_str());
  if (in.flags & 0x20) {
    int length = static_cast<int>(in.body.data.size()) + ((in.flags & 0x80) ? in.offset : 0);
    hdf_set_int_value(hdf, "CGI.ContentLength", length);
  }
  return hdf;
}

}  // namespace fuzz

#endif
