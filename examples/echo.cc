// echo.cgi: prints what the library made of a request, as plain text.
//
// Every valued node of the tree comes out as PATH=VALUE, depth first (the
// "Config" settings first), then after a "#files" line the size and CRC-32
// of every upload, and a last "#error=" line when cgi_parse failed. Bytes that could break
// the line format are escaped (\\ \n \r \t, \xHH for other control bytes
// and bytes from 0x80; "=" in a path as \x3d).
//
// Environment: ECHO_TMPDIR sets Config.Upload.TmpDir, ECHO_UNLINK sets
// Config.Upload.Unlink, ECHO_ANONYMOUS Config.Upload.Anonymous,
// ECHO_IGNORE_EMPTY=1 drops empty form values, ECHO_CANCEL_AFTER=N
// cancels the upload once N body bytes are read (an early answer),
// ECHO_DRAIN_LIMIT sets Config.Upload.DrainLimit, ECHO_MAX_REQUESTS=N ends
// a FastCGI process after N requests (read once, from the process
// environment).
//
// Two query fields do the same for one request: "echo_cancel_at=N" cancels
// a multipart upload once N bytes of the body are read (when
// ECHO_CANCEL_AFTER is not set), and
// "echo_format=html" sends the same lines HTML-escaped in a <pre> element
// as a text/html page, compressed when the client accepts it. The answer
// goes out through cgi_output either way.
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
#include "cgi/html.h"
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

// Sends the lines through cgi_output, which first reads what is left of
// the body (the answer may come before the body was read to its end): as
// text/plain, or with
// "echo_format=html" as an HTML page that the client may take compressed
// (no time footer, so that the page is the same on every run).
void send_page(CGI *cgi, const std::string &lines) {
  bool html = strcmp(hdf_get_value(cgi->hdf, "Query.echo_format", ""), "html") == 0;
  STRING page;
  string_init(&page);
  KELERR *err = nullptr;
  if (html) {
    char *escaped = nullptr;
    err = html_escape_alloc(lines.data(), static_cast<int>(lines.size()), &escaped);
    if (!err) err = string_appendf(&page, "<html><body><pre>%s</pre></body></html>\n", escaped);
    free(escaped);
  } else {
    err = string_appendn(&page, lines.data(), static_cast<int>(lines.size()));
  }
  if (!err) err = hdf_set_value(cgi->hdf, "cgiout.ContentType", html ? "text/html" : "text/plain");
  if (!err && html) err = hdf_set_int_value(cgi->hdf, "Config.CompressionEnabled", 1);
  if (!err && html) err = hdf_set_int_value(cgi->hdf, "Config.TimeFooter", 0);
  if (!err) err = cgi_output(cgi, &page);
  if (err) {
    // Nothing better is left to say than that the answer failed.
    kerr_log_error(err);
    kerr_ignore(&err);
  }
  string_clear(&page);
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

// Cancels the upload once the body read passes ECHO_CANCEL_AFTER, or else
// the query's echo_cancel_at.
int cancel_past_limit(CGI *cgi, int nread, int) {
  long long limit = cancel_after >= 0 ? cancel_after : hdf_get_int_value(cgi->hdf, "Query.echo_cancel_at", -1);
  return limit >= 0 && nread >= limit;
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
      {"ECHO_ANONYMOUS", "Config.Upload.Anonymous", true},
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
  std::string out;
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
  send_page(cgi, out);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  cgiwrap_init_std(argc, argv, envp);
  if (const char *ignore = getenv("ECHO_IGNORE_EMPTY"); ignore && strcmp(ignore, "1") == 0) {
    IgnoreEmptyFormVars = 1;
  }
  HDF *config = nullptr;
  KELERR *err = hdf_init(&config);
  if (const char *max = getenv("ECHO_MAX_REQUESTS"); !err && max) {
    err = hdf_set_int_value(config, "Config.FastCGI.MaxRequests", atoi(max));
  }
  if (!err) err = fcgi_serve(config, echo, nullptr);
  hdf_destroy(&config);
  fflush(stdout);
  if (err) {
    kerr_log_error(err);
    kerr_ignore(&err);
    return 1;
  }
  return 0;
}
