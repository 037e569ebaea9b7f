// Fuzz target for the parameters of a FastCGI request, as fcgi_serve
// imports them: the input's lines up to the first empty one are the
// request's parameters (NAME=VALUE, split at the first "=", any bytes but
// LF), sent with FastCGI's one- and four-byte lengths; the rest is the
// request's body. A client thread sends the request over a Unix socket to
// fcgi_serve, which answers it (one request, then it returns) with a
// handler that parses the body, sets a variable (the request's parameters
// are then copied) and reads every parameter back. Every run must leave
// the upload directory empty.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgi/fcgi.h"
#include "fuzz/fuzz_support.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Record types of the FastCGI protocol.
enum : int { kBeginRequest = 1, kParams = 4, kStdin = 5 };

void put_length(std::string &out, size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x80 | ((n >> 24) & 0x7f));
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  }
}

// Records of request 1 carrying content (an empty content is one empty
// record, the end of a stream).
void put_record(std::string &out, int type, const std::string &content) {
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(content.size() - pos, 65535);
    const unsigned char h[8] = {1, static_cast<unsigned char>(type), 0, 1,
                                static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n & 255), 0, 0};
    out.append(reinterpret_cast<const char *>(h), 8).append(content, pos, n);
    pos += n;
  } while (pos < content.size());
}

std::string request_bytes(const Params &params, const std::string &body) {
  std::string out;
  put_record(out, kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));
  std::string pairs;
  for (const auto &[name, value] : params) {
    put_length(pairs, name.size());
    put_length(pairs, value.size());
    pairs += name;
    pairs += value;
  }
  if (!pairs.empty()) put_record(out, kParams, pairs);
  put_record(out, kParams, "");
  if (!body.empty()) put_record(out, kStdin, body);
  put_record(out, kStdin, "");
  return out;
}

const std::string &socket_path() {
  static const std::string path = [] {
    static char dir[] = "/tmp/kel_fuzz_fcgi_XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::string p = std::string(dir) + "/sock";
    atexit([] {
      unlink((std::string(dir) + "/sock").c_str());
      rmdir(dir);
    });
    setenv("KEL_FCGI_LISTEN", ("unix:" + p).c_str(), 1);
    return p;
  }();
  return path;
}

// Connects (the server may not listen yet), sends the request and reads
// the answer to its end, both at once so that neither side waits for the
// other.
void client(const std::string &request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
  int fd = -1;
  for (int tries = 0; tries < 20000; tries++) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) abort();
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
    close(fd);
    fd = -1;
    std::this_thread::yield();
  }
  if (fd < 0) abort();
  size_t sent = 0;
  char buf[65536];
  for (;;) {
    pollfd p = {fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) break;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = request.size();  // the server closed
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
  }
  close(fd);
}

KELERR *handler(CGI *cgi, void *data) {
  const Params &params = *static_cast<const Params *>(data);
  KELERR *err = cgi_parse(cgi);
  std::string seen = fuzz::describe_request(cgi, err);
  kerr_ignore(&err);
  // The parameters read in place, then from the request's own copy once
  // a variable is set; the first of a name counts either way.
  for (int pass = 0; pass < 2; pass++) {
    for (const auto &entry : params) {
      char *value = nullptr;
      err = cgiwrap_getenv(entry.first.c_str(), &value);
      kerr_ignore(&err);
      free(value);
    }
    if (pass == 0) {
      err = cgiwrap_putenv("KEL_FUZZ_SET", "1");
      kerr_ignore(&err);
    }
  }
  for (int i = 0;; i++) {
    char *name = nullptr, *value = nullptr;
    err = cgiwrap_iterenv(i, &name, &value);
    kerr_ignore(&err);
    const bool end = name == nullptr;
    free(name);
    free(value);
    if (end) break;
  }
  return cgiwrap_writef("Content-Type: text/plain\r\n\r\n%zu\n", seen.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  Params params;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      params.emplace_back(line, "");
    } else {
      params.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  std::string body = pos < text.size() ? text.substr(pos) : "";
  // A name holding NUL would be cut by libfcgi's NAME=VALUE strings; the
  // lookups would then disagree with what was sent for no fault of ours.
  for (auto &entry : params)
    for (char &c : entry.first)
      if (c == '\0') c = '_';

  socket_path();
  HDF *config = nullptr;
  if (hdf_init(&config)) abort();
  hdf_set_value(config, "Config.Upload.TmpDir", fuzz::upload_dir());
  hdf_set_int_value(config, "Config.Upload.Unlink", size % 2);
  hdf_set_int_value(config, "Config.FastCGI.MaxRequests", 1);
  std::thread peer(client, request_bytes(params, body));
  KELERR *err = fcgi_serve(config, handler, &params);
  peer.join();
  kerr_ignore(&err);
  hdf_destroy(&config);
  if (!fuzz::upload_dir_empty()) abort();
  return 0;
}
