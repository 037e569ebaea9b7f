// The FastCGI loop seen from the protocol: a child process serves a
// listening socket on its descriptor 0 (as spawn-fcgi hands it over), and
// the test speaks FastCGI to it directly. Checks what a handler sees of
// the gateway (the request's parameters, never the process environment;
// variables it sets, only in its own request) and what the loop does with
// a handler that fails before and after writing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "cgi/fcgi.h"

// The loader as the library sees it: with refuse_libfcgi set, a machine
// without libfcgi.
static bool refuse_libfcgi = false;

extern "C" void *dlopen(const char *file, int mode) {
  using Real = void *(*)(const char *, int);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "dlopen"));
  if (refuse_libfcgi && file && strstr(file, "libfcgi")) return nullptr;
  return real(file, mode);
}

namespace {

// ---- The handler the child runs, by "Query.do" ----

std::string env_value(const char *name) {
  char *value = nullptr;
  KELERR *err = cgiwrap_getenv(name, &value);
  kerr_ignore(&err);
  std::string text = value ? value : "<unset>";
  free(value);
  return text;
}

bool listed(const char *wanted) {
  for (int i = 0;; i++) {
    char *name = nullptr, *value = nullptr;
    KELERR *err = cgiwrap_iterenv(i, &name, &value);
    kerr_ignore(&err);
    if (!name) return false;
    bool found = strcmp(name, wanted) == 0;
    free(name);
    free(value);
    if (found) return true;
  }
}

KELERR *handler(CGI *cgi, void *) {
  std::string what = hdf_get_value(cgi->hdf, "Query.do", "");
  if (what == "fail") return kerr_raisef("handler", "test", 1, KERR_IO, "handler failed on purpose");
  std::string out = "Content-Type: text/plain\r\n\r\n";
  if (what == "fail_late") {
    cgiwrap_writef("%s", out.c_str());
    return kerr_raisef("handler", "test", 2, KERR_IO, "failed after writing");
  }
  if (what == "form") {
    KELERR *err = cgi_parse(cgi);
    if (err) return err;
    out += std::string("x=") + hdf_get_value(cgi->hdf, "Query.x", "<none>") + "\n";
  }
  out += "A=" + env_value("A") + "\n";
  out += "PROCESS=" + env_value("KEL_TEST_PROCESS") + "\n";
  out += "SET=" + env_value("SET_HERE") + "\n";
  KELERR *err = cgiwrap_putenv("SET_HERE", hdf_get_value(cgi->hdf, "Query.n", "?"));
  kerr_ignore(&err);
  out += "SET_AFTER=" + env_value("SET_HERE") + "\n";
  out += std::string("LISTED=") + (listed("SET_HERE") ? "yes" : "no") + "\n";
  out += std::string("Config=") + hdf_get_value(cgi->hdf, "Config.Name", "<none>") + "\n";
  return cgiwrap_write(out.data(), static_cast<int>(out.size()));
}

// ---- A FastCGI client, just enough for one request per connection ----

// Records of request 1 carrying content, in pieces a record can hold (an
// empty content makes one empty record, the end of a stream).
void put_record(std::string &out, int type, const std::string &content) {
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(content.size() - pos, 65535);
    unsigned char h[8] = {1, static_cast<unsigned char>(type), 0, 1,
                          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 255), 0, 0};
    out.append(reinterpret_cast<char *>(h), 8).append(content, pos, n);
    pos += n;
  } while (pos < content.size());
}

void put_length(std::string &out, size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x80 | (n >> 24));
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  }
}

struct Answer {
  std::string out;  // the program's standard output stream
  std::string err;  // its error stream
  bool ended = false;
};

// One request on a new connection. With between set, the body is sent in
// two halves and between() runs after the first.
Answer fastcgi_request(int port, const std::map<std::string, std::string> &params,
                       const std::string &body = "", const std::function<void()> &between = {}) {
  std::string req;
  put_record(req, 1, std::string("\0\1\0\0\0\0\0\0", 8));  // BEGIN_REQUEST, responder
  std::string pairs;
  for (const auto &[name, value] : params) {
    put_length(pairs, name.size());
    put_length(pairs, value.size());
    pairs += name + value;
  }
  put_record(req, 4, pairs);
  put_record(req, 4, "");
  std::string rest;
  if (between) {
    put_record(req, 5, body.substr(0, body.size() / 2));
    put_record(rest, 5, body.substr(body.size() / 2));
  } else if (!body.empty()) {
    put_record(req, 5, body);
  }
  put_record(between ? rest : req, 5, "");

  Answer answer;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return answer;
  }
  if (between) {
    between();
    if (write(fd, rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) {
      close(fd);
      return answer;
    }
  }
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) in.append(buf, static_cast<size_t>(n));
  close(fd);
  for (size_t pos = 0; pos + 8 <= in.size();) {
    const unsigned char *h = reinterpret_cast<const unsigned char *>(in.data() + pos);
    size_t len = (h[4] << 8) | h[5], pad = h[6];
    std::string content = in.substr(pos + 8, len);
    if (h[1] == 6) answer.out += content;
    if (h[1] == 7) answer.err += content;
    if (h[1] == 3) answer.ended = true;
    pos += 8 + len + pad;
  }
  return answer;
}

// The child: a FastCGI process on a listening socket given as descriptor 0.
class FastCgiChild : public testing::Test {
 protected:
  void SetUp() override {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(sock, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(sock, 0);
      close(sock);
      setenv("KEL_TEST_PROCESS", "from the process", 1);
      HDF *config = nullptr;
      KELERR *err = hdf_init(&config);
      if (!err) err = hdf_set_value(config, "Config.Name", "kel");
      if (!err) err = fcgi_serve(config, handler, nullptr);
      hdf_destroy(&config);
      _exit(err ? 1 : 0);
    }
    close(sock);
  }

  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

std::map<std::string, std::string> get(const std::string &query) {
  return {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
}

TEST_F(FastCgiChild, HandlerSeesItsRequestAndNothingElse) {
  auto first = get("n=1");
  first["A"] = "one";
  Answer a = fastcgi_request(port_, first);
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.out,
            "Content-Type: text/plain\r\n\r\nA=one\nPROCESS=<unset>\nSET=<unset>\n"
            "SET_AFTER=1\nLISTED=yes\nConfig=kel\n");
  // The next request in the same process: no A, and the variable the
  // first one set is gone.
  Answer b = fastcgi_request(port_, get("n=2"));
  EXPECT_EQ(b.out,
            "Content-Type: text/plain\r\n\r\nA=<unset>\nPROCESS=<unset>\nSET=<unset>\n"
            "SET_AFTER=2\nLISTED=yes\nConfig=kel\n");
}

TEST_F(FastCgiChild, BodyComesFromTheRequestsStream) {
  std::map<std::string, std::string> params = {
      {"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "do=form&n=3"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", "7"}};
  Answer a = fastcgi_request(port_, params, "x=hello");
  EXPECT_EQ(a.out.substr(0, a.out.find("A=")), "Content-Type: text/plain\r\n\r\nx=hello\n");
}

// SIGTERM while a request waits for the rest of its body: the request is
// answered in full, then the loop ends and the program returns from main.
TEST_F(FastCgiChild, SigtermFinishesTheRequestInProgress) {
  std::string body = "x=" + std::string(200000, 'y');
  std::map<std::string, std::string> params = {
      {"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "do=form&n=5"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", std::to_string(body.size())}};
  Answer a = fastcgi_request(port_, params, body, [this] {
    usleep(200000);
    kill(pid_, SIGTERM);
    usleep(200000);
  });
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.out.substr(0, 40), "Content-Type: text/plain\r\n\r\nx=yyyyyyyyyy");
  EXPECT_NE(a.out.find("SET_AFTER=5\n"), std::string::npos);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  pid_ = -1;
}

TEST_F(FastCgiChild, FailingHandlerIsLoggedAndAnswered) {
  // Nothing written yet: a bare 500, the error in the error stream.
  Answer a = fastcgi_request(port_, get("do=fail"));
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.out.rfind("Status: 500 Internal Server Error\r\n", 0), 0u) << a.out;
  EXPECT_NE(a.err.find("handler failed on purpose"), std::string::npos) << a.err;
  // Something written: the answer is left as the handler made it.
  Answer b = fastcgi_request(port_, get("do=fail_late"));
  EXPECT_EQ(b.out, "Content-Type: text/plain\r\n\r\n");
  EXPECT_NE(b.err.find("failed after writing"), std::string::npos) << b.err;
  // And the process goes on.
  Answer c = fastcgi_request(port_, get("n=4"));
  EXPECT_NE(c.out.find("SET_AFTER=4\n"), std::string::npos) << c.out;
  EXPECT_EQ(c.err, "");
}

// libfcgi is loaded when a program first serves FastCGI; without it the
// loop fails before it listens, and the handler never runs.
TEST(FastCgiLoad, MissingLibfcgiIsReported) {
  refuse_libfcgi = true;
  setenv("KEL_FCGI_LISTEN", "127.0.0.1:0", 1);
  bool ran = false;
  KELERR *err = fcgi_serve(nullptr, [](CGI *, void *data) -> KELERR * {
    *static_cast<bool *>(data) = true;
    return nullptr;
  }, &ran);
  unsetenv("KEL_FCGI_LISTEN");
  refuse_libfcgi = false;
  EXPECT_TRUE(kerr_match(err, KERR_SYSTEM));
  STRING text;
  string_init(&text);
  kerr_error_string(err, &text);
  EXPECT_EQ(std::string(text.buf ? text.buf : ""),
            "Unable to load libfcgi.so.0 (FastCGI needs libfcgi): not found");
  string_clear(&text);
  kerr_ignore(&err);
  EXPECT_FALSE(ran);
}

}  // namespace
