// Key files for the signed cookie and cross-site tests, and one request
// at a time through the emulated gateway with a configuration of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "cgi/cgi.h"
#include "support/emu.h"
#include "support/request.h"

namespace kel_test {

// A directory of key files, removed at the end.
class KeyDir {
 public:
  // Writes bytes to the file name with mode, and returns its path.
  std::string write(const std::string &name, const std::string &bytes, mode_t mode = 0600) {
    std::string file = dir_.path + "/" + name;
    unlink(file.c_str());
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    chmod(file.c_str(), mode);
    return file;
  }
  const std::string &path() const { return dir_.path; }

 private:
  TmpDir dir_;
};

// One request: the environment and configuration given, then cgi_init.
// The response goes to out(); the record goes with the object.
class OneRequest {
 public:
  OneRequest(const std::map<std::string, std::string> &env,
             const std::map<std::string, std::string> &config, const std::string &body = "") {
    emu_.env = env;
    emu_.body = body;
    if (!body.empty()) emu_.env["CONTENT_LENGTH"] = std::to_string(body.size());
    emu_.install();
    HDF *hdf = nullptr;
    EXPECT_EQ(hdf_init(&hdf), nullptr);
    for (const auto &[key, value] : config) hdf_set_value(hdf, key.c_str(), value.c_str());
    KELERR *err = cgi_init(&cgi_, hdf);
    EXPECT_EQ(err, nullptr);
    if (err) {
      kerr_ignore(&err);
      hdf_destroy(&hdf);
    }
  }
  ~OneRequest() {
    cgi_destroy(&cgi_);
    Emu::uninstall();
  }
  OneRequest(const OneRequest &) = delete;
  OneRequest &operator=(const OneRequest &) = delete;

  CGI *cgi() const { return cgi_; }
  const std::string &out() const { return emu_.out; }
  // The value of the cookie name in the first Set-Cookie line for it,
  // "" when none was written.
  std::string set_cookie_value(const std::string &name) const {
    std::string start = "Set-Cookie: " + name + "=";
    size_t at = emu_.out.find(start);
    if (at == std::string::npos) return "";
    at += start.size();
    return emu_.out.substr(at, emu_.out.find(';', at) - at);
  }

 private:
  Emu emu_;
  CGI *cgi_ = nullptr;
};

}  // namespace kel_test
