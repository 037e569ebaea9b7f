// A request run in-process through the emulated gateway, with its own
// upload directory, for the body-reading tests.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "cgi/rfc2388.h"
#include "support/emu.h"
#include "support/errors.h"

namespace kel_test {

// A fresh directory below /tmp, emptied and removed at the end.
struct TmpDir {
  std::string path;
  TmpDir() {
    char tmpl[] = "/tmp/kel_upload_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TmpDir() {
    for (const std::string &name : entries()) unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
  std::vector<std::string> entries() const { return entries_in(path); }
  static size_t count_in(const std::string &path) { return entries_in(path).size(); }
  static std::vector<std::string> entries_in(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return names;
  }
  size_t count() const { return entries().size(); }
};

// The text of an error (empty for none).
inline std::string error_text(const KELERR *err) { return error_message(err); }

// Everything left in a stream from its present position.
inline std::string slurp(FILE *fp) {
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) data.append(buf, n);
  return data;
}

// One request: set env and body on emu, call init() (cgi_init with the
// upload configuration), then parse(). Destroys the record, checks
// nothing and uninstalls the gateway at the end.
struct Request {
  Emu emu;
  TmpDir dir;
  CGI *cgi = nullptr;
  KELERR *err = nullptr;
  int unlink_flag = 1;

  Request(const std::string &method, const std::string &ctype, const std::string &body,
          bool with_length = true) {
    if (!method.empty()) emu.env["REQUEST_METHOD"] = method;
    if (!ctype.empty()) emu.env["CONTENT_TYPE"] = ctype;
    if (with_length) emu.env["CONTENT_LENGTH"] = std::to_string(body.size());
    emu.body = body;
    emu.install();
  }
  ~Request() {
    kerr_ignore(&err);
    cgi_destroy(&cgi);
    Emu::uninstall();
  }

  bool init() {
    HDF *hdf = nullptr;
    if (hdf_init(&hdf)) return false;
    hdf_set_value(hdf, "Config.Upload.TmpDir", dir.path.c_str());
    hdf_set_int_value(hdf, "Config.Upload.Unlink", unlink_flag);
    KELERR *e = cgi_init(&cgi, hdf);
    if (e) {
      kerr_ignore(&e);
      return false;
    }
    return true;
  }
  // cgi_init and cgi_parse; the parse error stays in err.
  KELERR *parse() {
    if (!cgi && !init()) {
      ADD_FAILURE() << "cgi_init failed";
      return err;
    }
    err = cgi_parse(cgi);
    return err;
  }
  // parse() with files limited to bytes (RLIMIT_FSIZE) and SIGXFSZ at its
  // default action, which kills the process unless the library ignores
  // the signal while it writes; checks that the action is restored.
  KELERR *parse_with_file_limit(rlim_t bytes) {
    if (!cgi && !init()) {
      ADD_FAILURE() << "cgi_init failed";
      return err;
    }
    auto old_handler = signal(SIGXFSZ, SIG_DFL);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
    err = cgi_parse(cgi);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(signal(SIGXFSZ, old_handler), SIG_DFL);
    return err;
  }
  std::string message() const { return error_text(err); }

  const char *value(const std::string &key) const {
    return hdf_get_value(cgi->hdf, key.c_str(), nullptr);
  }
  bool has(const std::string &key) const { return value(key) != nullptr; }
  std::string get(const std::string &key) const {
    const char *v = value(key);
    return v ? v : "<none>";
  }
  // The whole upload of a form field (null name: the PUT body), or
  // "<none>" when there is no handle; the handle is rewound afterwards.
  std::string file(const char *name) const {
    FILE *fp = cgi_filehandle(cgi, name);
    if (!fp) return "<none>";
    std::string data = slurp(fp);
    fseek(fp, 0, SEEK_SET);
    return data;
  }
  // Removes the record now (files must be gone afterwards).
  void destroy() { cgi_destroy(&cgi); }
};

// A multipart body with the boundary B, built part by part.
struct Multipart {
  std::string boundary = "B";
  std::string body;
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
  Multipart &field(const std::string &name, const std::string &value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  Multipart &file(const std::string &name, const std::string &filename, const std::string &data,
                  const std::string &type = "application/octet-stream") {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"; filename=\"" + filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data +
            "\r\n";
    return *this;
  }
  Multipart &raw(const std::string &text) {
    body += text;
    return *this;
  }
  std::string close() const { return body + "--" + boundary + "--\r\n"; }
};

}  // namespace kel_test
