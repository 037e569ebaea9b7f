// echo.cgi: prints what the library made of a request, as plain text.
//
// Every valued node of the tree comes out as PATH=VALUE, depth first (the
// "Config" settings first), then after a "#files" line the size and CRC-32
// of every upload, and a last "#error=" line when cgi_parse failed. Bytes that could break
// the line format are escaped (\\ \n \r \t, \xHH for other control bytes
// and bytes from 0x80; "=" in a path as \x3d).
//
// Environment: ECHO_TMPDIR sets Config.Upload.TmpDir, ECHO_UNLINK sets
// Config.Upload.Unlink, ECHO_IGNORE_EMPTY=1 drops empty form values,
// ECHO_CANCEL_AFTER=N cancels the upload once N body bytes are read (an
// early answer), ECHO_DRAIN_LIMIT sets Config.Upload.DrainLimit.
//
// The same binary answers as a CGI program or, started by a FastCGI server
// or spawn-fcgi, request after request (see cgi/fcgi.h). As FastCGI each
// setting comes from the request's parameters when the server sends it
// (fastcgi_param, setenv.add-environment), else from the environment the
// process was started with; ECHO_IGNORE_EMPTY only from the latter, since
// it must be known before the query string is decoded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "cgi/cgi.h"
#include "cgi/fcgi.h"
#include "cgi/rfc2388.h"

namespace {

void escape_into(std::string &out, const char *text, bool is_path) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    unsigned char c = *p;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f || (is_path && c == '=')) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Writes out in pieces that an int length can carry.
void emit(std::string &out) {
  for (size_t pos = 0; pos < out.size();) {
    size_t n = std::min<size_t>(out.size() - pos, 1 << 20);
    KELERR *err = cgiwrap_write(out.data() + pos, static_cast<int>(n));
    if (err) {
      kerr_ignore(&err);
      break;
    }
    pos += n;
  }
  out.clear();
}

void dump_node(std::string &out, HDF *node, const std::string &path);

// Depth-first, a node before its children, children in tree order, but
// skip (a top-level name) left out.
void dump_tree(std::string &out, HDF *node, const std::string &path, const char *skip = nullptr) {
  for (HDF *child = hdf_obj_child(node); child; child = hdf_obj_next(child)) {
    if (skip && strcmp(hdf_obj_name(child), skip) == 0) continue;
    dump_node(out, child, path.empty() ? hdf_obj_name(child) : path + "." + hdf_obj_name(child));
  }
}

void dump_node(std::string &out, HDF *node, const std::string &path) {
  if (const char *value = hdf_obj_value(node)) {
    escape_into(out, path.c_str(), true);
    out += '=';
    escape_into(out, value, false);
    out += '\n';
  }
  dump_tree(out, node, path);
  if (out.size() > (1 << 20)) emit(out);
}

// PATH.FileSize and PATH.FileCRC32 of one upload handle.
void describe_file(std::string &out, const std::string &path, FILE *fp) {
  escape_into(out, path.c_str(), true);
  if (!fp) {
    out += ".FileSize=-1\n";
    return;
  }
  fseeko(fp, 0, SEEK_SET);
  static char buf[64 * 1024];
  unsigned long long size = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
    crc = crc32(crc, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(n));
    size += n;
  }
  fseeko(fp, 0, SEEK_SET);
  char line[64];
  snprintf(line, sizeof line, ".FileSize=%llu\n", size);
  out += line;
  escape_into(out, path.c_str(), true);
  snprintf(line, sizeof line, ".FileCRC32=%08lx\n", static_cast<unsigned long>(crc));
  out += line;
}

// Every node below "Query" with a child "FileHandle" is an upload; its
// name for cgi_filehandle is its path relative to "Query".
void dump_files(std::string &out, CGI *cgi, HDF *node, const std::string &rel) {
  for (HDF *child = hdf_obj_child(node); child; child = hdf_obj_next(child)) {
    std::string name = rel.empty() ? hdf_obj_name(child) : rel + "." + hdf_obj_name(child);
    if (hdf_get_obj(child, "FileHandle")) {
      describe_file(out, "Query." + name, cgi_filehandle(cgi, name.c_str()));
    }
    dump_files(out, cgi, child, name);
  }
}

long long cancel_after = -1;

int cancel_past_limit(CGI *, int nread, int) {
  return cancel_after >= 0 && nread >= cancel_after;
}

// A setting from the request, else from the process environment.
bool setting(const char *var, std::string &value) {
  char *from_request = nullptr;
  KELERR *err = cgiwrap_getenv(var, &from_request);
  kerr_ignore(&err);
  const char *found = from_request ? from_request : getenv(var);
  if (found) value = found;
  free(from_request);
  return found != nullptr;
}

KELERR *apply_settings(CGI *cgi) {
  struct Setting {
    const char *var;
    const char *key;
    bool as_int;
  };
  const Setting settings[] = {
      {"ECHO_TMPDIR", "Config.Upload.TmpDir", false},
      {"ECHO_UNLINK", "Config.Upload.Unlink", true},
      {"ECHO_DRAIN_LIMIT", "Config.Upload.DrainLimit", true},
  };
  std::string value;
  for (const Setting &s : settings) {
    if (!setting(s.var, value)) continue;
    KELERR *err = s.as_int ? hdf_set_int_value(cgi->hdf, s.key, atoi(value.c_str()))
                           : hdf_set_value(cgi->hdf, s.key, value.c_str());
    if (err) return err;
  }
  cancel_after = setting("ECHO_CANCEL_AFTER", value) ? atoll(value.c_str()) : -1;
  return nullptr;
}

KELERR *echo(CGI *cgi, void *) {
  cgi->upload_progress_cb = cancel_past_limit;
  KELERR *err = apply_settings(cgi);
  if (!err) err = cgi_parse(cgi);
  std::string out = "Content-Type: text/plain\r\n\r\n";
  if (HDF *config = hdf_get_obj(cgi->hdf, "Config")) dump_node(out, config, "Config");
  dump_tree(out, cgi->hdf, "", "Config");
  out += "#files\n";
  if (HDF *query = hdf_get_obj(cgi->hdf, "Query")) dump_files(out, cgi, query, "");
  if (hdf_get_obj(cgi->hdf, "PUT.FileHandle")) describe_file(out, "PUT", cgi_filehandle(cgi, nullptr));
  if (err) {
    STRING text;
    string_init(&text);
    kerr_error_string(err, &text);
    out += "#error=";
    escape_into(out, text.buf ? text.buf : "", false);
    out += '\n';
    string_clear(&text);
    kerr_ignore(&err);
  }
  // The answer may come before the body was read to its end.
  cgi_drain_body(cgi);
  emit(out);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  cgiwrap_init_std(argc, argv, envp);
  if (const char *ignore = getenv("ECHO_IGNORE_EMPTY"); ignore && strcmp(ignore, "1") == 0) {
    IgnoreEmptyFormVars = 1;
  }
  KELERR *err = fcgi_serve(nullptr, echo, nullptr);
  fflush(stdout);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  return 0;
}
