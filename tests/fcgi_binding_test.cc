// The FastCGI loop seen from the protocol: a child process serves a
// listening socket on its descriptor 0 (as spawn-fcgi hands it over), and
// the test speaks FastCGI to it directly. Checks what a handler sees of
// the gateway (the request's parameters, never the process environment;
// variables it sets, only in its own request) and what the loop does with
// a handler that fails before and after writing.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
  if (what == "page") {
    if (hdf_get_int_value(cgi->hdf, "Query.gzip", 0)) {
      KELERR *err = hdf_set_value(cgi->hdf, "Config.CompressionEnabled", "1");
      if (err) return err;
    }
    if (const char *type = hdf_get_value(cgi->hdf, "Query.type", nullptr)) {
      KELERR *err = hdf_set_value(cgi->hdf, "cgiout.ContentType", type);
      if (err) return err;
    }
    return cgi_display(cgi, hdf_get_value(cgi->hdf, "Query.tpl", ""));
  }
  if (what == "sign") {
    // The signed cookie "s" under the key file of Query.key (and
    // Query.prev as the previous one), whether the cookie "s" the request
    // sent verifies, and with Query.dump the request's tree after it.
    KELERR *err = hdf_set_value(cgi->hdf, "Config.SecretFile", hdf_get_value(cgi->hdf, "Query.key", ""));
    if (!err && hdf_get_value(cgi->hdf, "Query.prev", nullptr))
      err = hdf_set_value(cgi->hdf, "Config.SecretFile.Previous", hdf_get_value(cgi->hdf, "Query.prev", ""));
    if (!err) err = cgi_cookie_set_signed(cgi, "s", "v", nullptr);
    if (!err) out += std::string("VERIFIED=") + (cgi_cookie_verified(cgi, "s") ? "yes" : "no") + "\n";
    if (!err) err = cgiwrap_write(out.data(), static_cast<int>(out.size()));
    if (!err && hdf_get_int_value(cgi->hdf, "Query.dump", 0)) {
      STRING dump;
      string_init(&dump);
      err = hdf_dump_str(cgi->hdf, nullptr, 0, &dump);
      if (!err) err = cgiwrap_write(dump.buf, dump.len);
      string_clear(&dump);
    }
    return err;
  }
  if (what == "vars") {
    for (const char *key : {"CGI.RemoteAddress", "HTTP.UserAgent", "HTTP.Host"})
      out += std::string(key) + "=" + hdf_get_value(cgi->hdf, key, "<none>") + "\n";
    return cgiwrap_write(out.data(), static_cast<int>(out.size()));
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

// A connection to a FastCGI process: over TCP to 127.0.0.1 (from the
// source address given, else the one the kernel picks) or to a Unix
// socket.
class Connection {
 public:
  explicit Connection(int port, const char *to = "127.0.0.1", const char *source = nullptr)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (source) {
      inet_pton(AF_INET, source, &addr.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) drop();
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to, &addr.sin_addr);
    open(reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  }
  explicit Connection(const std::string &path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    open(reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  }
  ~Connection() { drop(); }
  bool connected() const { return fd_ >= 0; }

  // One request; with keep set the process is asked to keep the
  // connection open after it (FCGI_KEEP_CONN). With between set, the body
  // is sent in two halves and between() runs after the first. The answer
  // is read up to the request's end, or the end of the connection.
  Answer request(const std::map<std::string, std::string> &params, const std::string &body = "",
                 const std::function<void()> &between = {}, bool keep = false) {
    return request(Params(params.begin(), params.end()), body, between, keep);
  }
  // The same with the parameters in the order given, a name perhaps twice.
  using Params = std::vector<std::pair<std::string, std::string>>;
  Answer request(const Params &params, const std::string &body = "",
                 const std::function<void()> &between = {}, bool keep = false) {
    std::string req;
    put_record(req, 1, std::string("\0\1", 2) + static_cast<char>(keep ? 1 : 0) + std::string(5, '\0'));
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
    if (!send_all(req)) return answer;
    if (between) {
      between();
      if (!send_all(rest)) return answer;
    }
    char buf[4096];
    ssize_t n;
    while (!answer.ended && (n = read(fd_, buf, sizeof buf)) > 0) {
      in_.append(buf, static_cast<size_t>(n));
      size_t pos = 0;
      while (pos + 8 <= in_.size()) {
        const unsigned char *h = reinterpret_cast<const unsigned char *>(in_.data() + pos);
        size_t len = (h[4] << 8) | h[5], pad = h[6];
        if (pos + 8 + len + pad > in_.size()) break;
        std::string content = in_.substr(pos + 8, len);
        if (h[1] == 6) answer.out += content;
        if (h[1] == 7) answer.err += content;
        if (h[1] == 3) answer.ended = true;
        pos += 8 + len + pad;
      }
      in_.erase(0, pos);
    }
    return answer;
  }

 private:
  // A process that never answers fails the test instead of holding it.
  void open(const sockaddr *addr, socklen_t len) {
    timeval limit = {10, 0};
    if (fd_ >= 0 && (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
                     connect(fd_, addr, len) != 0)) {
      drop();
    }
  }
  bool send_all(const std::string &data) {
    return fd_ >= 0 && write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::string in_;
};

// One request on a new connection.
Answer fastcgi_request(int port, const std::map<std::string, std::string> &params,
                       const std::string &body = "", const std::function<void()> &between = {}) {
  Connection c(port);
  return c.request(params, body, between);
}

// A socket listening on a free loopback port, as a starter hands it over;
// -1 on failure.
int loopback_listener(int *port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(sock, 16) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    close(sock);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return sock;
}

// The child: a FastCGI process on a listening socket given as descriptor 0.
class FastCgiChild : public testing::Test {
 protected:
  void SetUp() override {
    int sock = loopback_listener(&port_);
    ASSERT_GE(sock, 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(sock, 0);
      close(sock);
      setenv("KEL_TEST_PROCESS", "from the process", 1);
      setenv("HTTP_HOST", "process.example", 1);
      HDF *config = nullptr;
      KELERR *err = hdf_init(&config);
      if (!err) err = hdf_set_value(config, "Config.Name", "kel");
      if (!err) err = hdf_set_value(config, "Config.TimeFooter", "0");
      if (!err && template_cache_ >= 0)
        err = hdf_set_int_value(config, "Config.FastCGI.TemplateCache", template_cache_);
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
  int template_cache_ = -1;  // Config.FastCGI.TemplateCache, unless negative
};

std::map<std::string, std::string> get(const std::string &query) {
  return {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
}

// ---- Templates the process keeps ----

// A directory of templates that the test changes between requests, and
// the body of a page of one of them.
class FastCgiTemplates : public FastCgiChild {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kel_tpl_cache_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    FastCgiChild::SetUp();
  }
  void TearDown() override {
    FastCgiChild::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string &file) const { return dir_ + "/" + file; }
  void write(const std::string &file, const std::string &text) {
    std::ofstream(path(file), std::ios::binary | std::ios::trunc) << text;
  }
  // Replaces the file's bytes with text of the same length, and gives it
  // back its modification time: the same file as far as its identity,
  // time and size tell, so only a page parsed again shows the new text.
  void swap_unseen(const std::string &file, const std::string &text) {
    struct stat st;
    ASSERT_EQ(stat(path(file).c_str(), &st), 0);
    ASSERT_EQ(static_cast<off_t>(text.size()), st.st_size);
    write(file, text);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path(file).c_str(), times, 0), 0);
  }
  std::string page(const std::string &file, const std::string &v = "x") {
    Answer a = fastcgi_request(port_, get("do=page&v=" + v + "&tpl=" + path(file)));
    size_t end = a.out.find("\r\n\r\n");
    return end == std::string::npos ? "no page: " + a.out + a.err : a.out.substr(end + 4);
  }
  std::string dir_;
};

TEST_F(FastCgiTemplates, KeptTemplateTakesEachRequestsValues) {
  write("a.tpl", "A {{ Query.v }}");
  EXPECT_EQ(page("a.tpl", "1"), "A 1");
  swap_unseen("a.tpl", "B {{ Query.v }}");
  // Kept: the text parsed first, with the second request's value and
  // nothing of the first's.
  EXPECT_EQ(page("a.tpl", "2"), "A 2");
  // A new size, a new file in its place, or a new time: parsed again.
  write("a.tpl", "Longer {{ Query.v }}");
  EXPECT_EQ(page("a.tpl", "3"), "Longer 3");
  write("new.tpl", "Renamed {{ Query.v }}");
  std::filesystem::rename(path("new.tpl"), path("a.tpl"));
  EXPECT_EQ(page("a.tpl", "4"), "Renamed 4");
  swap_unseen("a.tpl", "Touched {{ Query.v }}");
  struct timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("a.tpl").c_str(), later, 0), 0);
  EXPECT_EQ(page("a.tpl", "5"), "Touched 5");
}

// The page's media type decides how a template is read and its values
// escaped, so one file kept for an HTML page is not the one a JSON or a
// plain-text page gets.
TEST_F(FastCgiTemplates, EachKindOfPageKeepsItsOwnParse) {
  write("a.tpl", "{\"v\": \"{{ Query.v }}\"}");
  auto as = [&](const std::string &type) {
    Answer a = fastcgi_request(port_, get("do=page&v=%3C%22&type=" + type + "&tpl=" + path("a.tpl")));
    size_t end = a.out.find("\r\n\r\n");
    return end == std::string::npos ? "no page: " + a.out + a.err : a.out.substr(end + 4);
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(as("text/html"), "{\"v\": \"&lt;&quot;\"}");
    EXPECT_EQ(as("application/json"), "{\"v\": \"\\u003C\\\"\"}");
    EXPECT_EQ(as("text/plain"), "{\"v\": \"<\"\"}");
  }
}

TEST_F(FastCgiTemplates, ChangedIncludeIsParsedAgain) {
  write("inc.tpl", "one");
  write("a.tpl", "[{{#include \"inc.tpl\"}}]");
  EXPECT_EQ(page("a.tpl"), "[one]");
  write("inc.tpl", "three");
  EXPECT_EQ(page("a.tpl"), "[three]");
  // A template that no longer parses is an error, and is not kept.
  write("a.tpl", "[{{#if x}}]");
  Answer failed = fastcgi_request(port_, get("do=page&tpl=" + path("a.tpl")));
  EXPECT_EQ(failed.out.rfind("Status: 500", 0), 0u) << failed.out;
  write("a.tpl", "[{{#include \"inc.tpl\"}}]");
  EXPECT_EQ(page("a.tpl"), "[three]");
}

TEST_F(FastCgiTemplates, SighupDropsTheKeptTemplates) {
  write("a.tpl", "A {{ Query.v }}");
  EXPECT_EQ(page("a.tpl"), "A x");
  swap_unseen("a.tpl", "B {{ Query.v }}");
  EXPECT_EQ(page("a.tpl"), "A x");
  kill(pid_, SIGHUP);
  usleep(100000);
  EXPECT_EQ(page("a.tpl"), "B x");
}

// Room for two of the 15-byte templates below, not three.
class FastCgiSmallTemplateCache : public FastCgiTemplates {
 protected:
  FastCgiSmallTemplateCache() { template_cache_ = 40; }
};

TEST_F(FastCgiSmallTemplateCache, LeastRecentlyUsedGoesFirst) {
  for (const char *f : {"a.tpl", "b.tpl", "c.tpl"}) write(f, std::string(f, 1) + " {{ Query.v }}");
  EXPECT_EQ(page("a.tpl"), "a x");
  EXPECT_EQ(page("b.tpl"), "b x");
  EXPECT_EQ(page("a.tpl"), "a x");
  EXPECT_EQ(page("c.tpl"), "c x");  // b, used least recently, goes
  swap_unseen("a.tpl", "A {{ Query.v }}");
  swap_unseen("b.tpl", "B {{ Query.v }}");
  EXPECT_EQ(page("a.tpl"), "a x");
  EXPECT_EQ(page("b.tpl"), "B x");
}

// The compressor's state is the process's and serves page after page, of
// sizes on both sides of the point where the backend changes.
TEST_F(FastCgiTemplates, KeptCompressorServesPageAfterPage) {
  const char *words[] = {"red ", "shoes ", "size ", "sale ", "new\n", "order ", "free "};
  unsigned seed = 1;
  int n = 0;
  for (size_t size : {100u, 50000u, 3000u, 50000u, 100u}) {
    SCOPED_TRACE(size);
    std::string text;
    while (text.size() < size) text += words[((seed = seed * 1103515245u + 12345u) >> 16) % 7];
    std::string file = "p" + std::to_string(n++) + ".tpl";
    write(file, text);
    auto params = get("do=page&gzip=1&tpl=" + path(file));
    params["HTTP_ACCEPT_ENCODING"] = "gzip";
    params["HTTP_USER_AGENT"] = "Mozilla/5.0 (X11; Linux x86_64)";
    Answer a = fastcgi_request(port_, params);
    size_t end = a.out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << a.out << a.err;
    ASSERT_NE(a.out.find("Content-Encoding: gzip\r\n"), std::string::npos) << a.out.substr(0, end);
    std::string body = a.out.substr(end + 4), page(size * 2, '\0');
    uLongf got = page.size();
    z_stream z = {};
    ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef *>(page.data());
    z.avail_out = static_cast<uInt>(got);
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    page.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_TRUE(page == text) << page.size() << " bytes, not " << text.size();
  }
}

TEST_F(FastCgiSmallTemplateCache, TemplateBiggerThanTheSettingIsNotKept) {
  const std::string big(50, 'a');
  write("big.tpl", big + " {{ Query.v }}");
  EXPECT_EQ(page("big.tpl"), big + " x");
  swap_unseen("big.tpl", std::string(50, 'b') + " {{ Query.v }}");
  EXPECT_EQ(page("big.tpl"), std::string(50, 'b') + " x");
}

class FastCgiNoTemplateCache : public FastCgiTemplates {
 protected:
  FastCgiNoTemplateCache() { template_cache_ = 0; }
};

TEST_F(FastCgiNoTemplateCache, ZeroKeepsNoTemplate) {
  write("a.tpl", "A {{ Query.v }}");
  EXPECT_EQ(page("a.tpl"), "A x");
  swap_unseen("a.tpl", "B {{ Query.v }}");
  EXPECT_EQ(page("a.tpl"), "B x");
}

// ---- The signing key the process keeps ----

// A key file that the test changes between requests, and the signature of
// the cookie a request signs with it.
class FastCgiKeys : public FastCgiTemplates {
 protected:
  // Writes the key file with a modification time well in the past (the
  // process keeps only a key whose file has not just changed), seconds_ago
  // apart for each version the test writes.
  void write_key(const std::string &bytes, time_t seconds_ago = 100) {
    write("key", bytes);
    ASSERT_EQ(chmod(path("key").c_str(), 0600), 0);
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - seconds_ago, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("key").c_str(), times, 0), 0);
  }
  // The MAC of the cookie the request signs, or what went wrong.
  std::string signature(bool dump = false) {
    Answer a = fastcgi_request(port_, get("do=sign&key=" + path("key") + (dump ? "&dump=1" : "")));
    last_ = a.out + a.err;
    size_t at = a.out.find("Set-Cookie: s=v.0.");
    return at == std::string::npos ? "refused" : a.out.substr(at + 18, 43);
  }
  // The signature that a fresh read of a file holding bytes gives (asked
  // before the test's own key file is kept: a file at another path takes
  // the kept key's place).
  std::string fresh_signature(const std::string &bytes) {
    write("fresh", bytes);
    chmod(path("fresh").c_str(), 0600);
    Answer a = fastcgi_request(port_, get("do=sign&key=" + path("fresh")));
    size_t at = a.out.find("Set-Cookie: s=v.0.");
    return at == std::string::npos ? "refused: " + a.out + a.err : a.out.substr(at + 18, 43);
  }
  std::string last_;
};

const std::string kKeyOne(32, '1'), kKeyTwo(32, '2');

TEST_F(FastCgiKeys, KeptWhileTheFileIsUnchangedAndReadAgainWhenItChanges) {
  const std::string one = fresh_signature(kKeyOne), two = fresh_signature(kKeyTwo),
                    one_more = fresh_signature(kKeyOne + "1"), two_more = fresh_signature(kKeyTwo + "2");
  ASSERT_NE(one, two);
  write_key(kKeyOne);
  EXPECT_EQ(signature(), one);
  // The same identity, time and size: the kept key signs.
  swap_unseen("key", kKeyTwo);
  EXPECT_EQ(signature(), one);
  // A new time, a new size, or a new file in its place: read again.
  write_key(kKeyTwo, 200);
  EXPECT_EQ(signature(), two);
  write_key(kKeyOne + "1");
  EXPECT_EQ(signature(), one_more);
  write("new", kKeyTwo + "2");
  chmod(path("new").c_str(), 0600);
  std::filesystem::rename(path("new"), path("key"));
  EXPECT_EQ(signature(), two_more);
  // A file just written is read for every request, however it is
  // rewritten.
  write("key", kKeyOne);
  EXPECT_EQ(signature(), one);
  swap_unseen("key", kKeyTwo);
  EXPECT_EQ(signature(), two);
}

TEST_F(FastCgiKeys, KeyThatOthersMayReadIsRefusedAtOnce) {
  write_key(kKeyOne);
  const std::string one = signature();
  ASSERT_EQ(one.size(), 43u) << last_;
  // chmod changes neither the time nor the size the key is kept by.
  for (mode_t loose : {0640, 0604, 0620}) {
    SCOPED_TRACE(loose);
    ASSERT_EQ(chmod(path("key").c_str(), loose), 0);
    EXPECT_EQ(signature(), "refused");
    EXPECT_EQ(last_.rfind("Status: 500", 0), 0u) << last_;
    EXPECT_NE(last_.find("may be read or written by its group or others"), std::string::npos) << last_;
    ASSERT_EQ(chmod(path("key").c_str(), 0600), 0);
    EXPECT_EQ(signature(), one);
  }
  // Gone, then back.
  ASSERT_EQ(rename(path("key").c_str(), path("away").c_str()), 0);
  EXPECT_EQ(signature(), "refused");
  EXPECT_NE(last_.find("Unable to open Config.SecretFile file"), std::string::npos) << last_;
  ASSERT_EQ(rename(path("away").c_str(), path("key").c_str()), 0);
  EXPECT_EQ(signature(), one);
}

TEST_F(FastCgiKeys, SighupDropsTheKeptKey) {
  const std::string two = fresh_signature(kKeyTwo);
  write_key(kKeyOne);
  const std::string one = signature();
  swap_unseen("key", kKeyTwo);
  EXPECT_EQ(signature(), one);
  kill(pid_, SIGHUP);
  usleep(100000);
  EXPECT_EQ(signature(), two);
}

// During a rotation the kept previous key verifies what the old key
// signed; once the rotation is over it no longer does.
TEST_F(FastCgiKeys, RotationVerifiesWithThePreviousKeyUntilItEnds) {
  write_key(kKeyOne);
  const std::string one = signature();
  ASSERT_EQ(one.size(), 43u) << last_;
  write("new", kKeyTwo);
  chmod(path("new").c_str(), 0600);
  auto verified = [&](const std::string &extra) {
    auto params = get("do=sign&key=" + path("new") + extra);
    params["HTTP_COOKIE"] = "s=v.0." + one;
    Answer a = fastcgi_request(port_, params);
    return a.out.find("VERIFIED=yes") != std::string::npos ? "yes" : "no: " + a.out + a.err;
  };
  for (int round = 0; round < 2; ++round) EXPECT_EQ(verified("&prev=" + path("key")), "yes");
  EXPECT_NE(verified(""), "yes");
  EXPECT_EQ(verified("&prev=" + path("key")), "yes");
}

// Neither the file's bytes nor the key made of them reach a later
// request's tree.
TEST_F(FastCgiKeys, KeptKeyNeverInADump) {
  const std::string secret = "SECRET-bytes-of-the-key-file-SECRET";
  unsigned char key[crypto_auth_hmacsha256_BYTES];
  const std::string label = "kelcgi cookie signing key";
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char *>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char *>(label.data()), label.size());
  crypto_auth_hmacsha256_final(&st, key);
  char hex[2 * sizeof key + 1], b64[sodium_base64_ENCODED_LEN(sizeof key, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2hex(hex, sizeof hex, key, sizeof key);
  sodium_bin2base64(b64, sizeof b64, key, sizeof key, sodium_base64_VARIANT_URLSAFE_NO_PADDING);

  write_key(secret);
  const std::string first = signature();
  ASSERT_EQ(first.size(), 43u) << last_;
  EXPECT_EQ(signature(true), first);
  EXPECT_NE(last_.find("Config.SecretFile = "), std::string::npos) << "no dump:\n" << last_;
  for (const std::string &shown : {std::string("SECRET"), std::string(reinterpret_cast<char *>(key), sizeof key),
                                   std::string(hex), std::string(b64)})
    EXPECT_EQ(last_.find(shown), std::string::npos) << last_;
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

// The variables of CGI.* and HTTP.* come from the request's parameters
// (the first of a name, as FCGX_GetParam reads them), never from the
// process environment nor from an earlier request.
TEST_F(FastCgiChild, TreeTakesTheRequestsParameters) {
  Connection::Params first = {{"REQUEST_METHOD", "GET"},
                              {"QUERY_STRING", "do=vars"},
                              {"REMOTE_ADDR", "192.0.2.1"},
                              {"HTTP_USER_AGENT", "agent one"},
                              {"HTTP_USER_AGENT", "agent two"}};
  Answer a = Connection(port_).request(first);
  EXPECT_EQ(a.out,
            "Content-Type: text/plain\r\n\r\nCGI.RemoteAddress=192.0.2.1\n"
            "HTTP.UserAgent=agent one\nHTTP.Host=<none>\n");
  Answer b = fastcgi_request(port_, get("do=vars"));
  EXPECT_EQ(b.out,
            "Content-Type: text/plain\r\n\r\nCGI.RemoteAddress=<none>\n"
            "HTTP.UserAgent=<none>\nHTTP.Host=<none>\n");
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

// ---- A worker on a socket of its own (KEL_FCGI_LISTEN) ----

// A port free on the loopback addresses at the moment.
int free_port() {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len);
  close(sock);
  return ntohs(addr.sin_port);
}

// A child serving with the environment and configuration given, on the
// address of its KEL_FCGI_LISTEN or on the listening socket inherited as
// descriptor 0. The loop's error, if any, comes back through a pipe.
class Worker {
 public:
  Worker(const std::map<std::string, std::string> &env, int max_requests = 0, int inherit = -1) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
      close(fds[1]);
      error_fd_ = fds[0];
      return;
    }
    close(fds[0]);
    int null = ::open("/dev/null", O_RDONLY);
    dup2(inherit >= 0 ? inherit : null, 0);
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    HDF *config = nullptr;
    KELERR *err = hdf_init(&config);
    if (!err) err = hdf_set_int_value(config, "Config.FastCGI.MaxRequests", max_requests);
    if (!err) err = fcgi_serve(config, handler, nullptr);
    hdf_destroy(&config);
    if (err) {
      STRING text;
      string_init(&text);
      kerr_error_string(err, &text);
      if (text.buf && write(fds[1], text.buf, text.len) < 0) _exit(2);
      _exit(1);
    }
    _exit(0);
  }
  ~Worker() {
    if (pid_ > 0 && exit_status(0) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (error_fd_ >= 0) close(error_fd_);
  }

  pid_t pid() const { return pid_; }

  // Whether a connection to the address is taken (and answered), trying
  // for up to two seconds while the worker starts.
  template <typename... Where>
  bool answers(Where... where) {
    for (int i = 0; i < 200; i++) {
      Connection c(where...);
      if (c.connected()) return c.request(get("n=0")).ended;
      usleep(10000);
    }
    return false;
  }

  // The exit status once the process has ended within seconds, else -1.
  int exit_status(double seconds) {
    if (status_ != -1) return status_;
    for (int i = 0; i <= seconds * 100; i++) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      usleep(10000);
    }
    return -1;
  }

  std::string error() {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(error_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int error_fd_ = -1;
  int status_ = -1;
};

// A port alone is a port of the loopback address; other hosts are reached
// only when the address says so.
TEST(FastCgiWorker, ListensWhereItsAddressSays) {
  struct Case {
    std::string listen;
    bool on_1, on_2;  // whether 127.0.0.1 and 127.0.0.2 answer
  };
  int port = free_port();
  const std::string p = std::to_string(port);
  for (const Case &c : {Case{p, true, false}, Case{":" + p, true, false},
                        Case{"127.0.0.2:" + p, false, true}, Case{"*:" + p, true, true}}) {
    Worker w({{"KEL_FCGI_LISTEN", c.listen}});
    // The address that should answer first, so that the worker is up
    // when the other is tried.
    EXPECT_EQ(w.answers(port, c.on_1 ? "127.0.0.1" : "127.0.0.2"), true) << c.listen;
    {
      Connection other(port, c.on_1 ? "127.0.0.2" : "127.0.0.1");
      EXPECT_EQ(other.connected() && other.request(get("n=1")).ended, c.on_1 && c.on_2) << c.listen;
    }
    kill(w.pid(), SIGTERM);
    EXPECT_EQ(w.exit_status(5), 0) << c.listen;
  }
  char dir[] = "/tmp/kel_fcgi_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/app.sock";
  {
    Worker w({{"KEL_FCGI_LISTEN", "unix:" + path}});
    EXPECT_TRUE(w.answers(path));
    kill(w.pid(), SIGTERM);
    EXPECT_EQ(w.exit_status(5), 0);
  }
  // A clean stop takes its own socket's path with it.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  rmdir(dir);
}

// libfcgi closes a connection from an address off FCGI_WEB_SERVER_ADDRS
// unanswered, and the worker goes on serving the listed ones.
TEST(FastCgiWorker, AllowListRefusesOtherAddresses) {
  int port = free_port();
  Worker w({{"KEL_FCGI_LISTEN", "*:" + std::to_string(port)}, {"FCGI_WEB_SERVER_ADDRS", "127.0.0.1,127.0.0.3"}});
  ASSERT_TRUE(w.answers(port, "127.0.0.1", "127.0.0.1"));
  for (const char *source : {"127.0.0.4", "127.0.0.2"}) {
    Connection c(port, "127.0.0.1", source);
    ASSERT_TRUE(c.connected()) << source;
    Answer a = c.request(get("n=1"));
    EXPECT_FALSE(a.ended) << source;
    EXPECT_EQ(a.out, "") << source;
  }
  EXPECT_TRUE(w.answers(port, "127.0.0.1", "127.0.0.3"));
  EXPECT_TRUE(w.answers(port, "127.0.0.1", "127.0.0.1"));
}

// SIGTERM while a slow upload is in flight on the worker's own socket:
// the upload is answered in full, then the worker exits 0 and its port
// takes nothing more.
TEST(FastCgiWorker, SigtermFinishesTheUploadInFlightThenExits) {
  int port = free_port();
  Worker w({{"KEL_FCGI_LISTEN", std::to_string(port)}});
  ASSERT_TRUE(w.answers(port));
  std::string body = "x=" + std::string(300000, 'u');
  std::map<std::string, std::string> params = {
      {"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "do=form&n=6"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", std::to_string(body.size())}};
  Connection c(port);
  Answer a = c.request(params, body, [&w] {
    usleep(200000);
    kill(w.pid(), SIGTERM);
    usleep(300000);
  });
  EXPECT_TRUE(a.ended);
  EXPECT_NE(a.out.find("x=" + std::string(300000, 'u') + "\n"), std::string::npos);
  EXPECT_EQ(w.exit_status(5), 0);
  EXPECT_FALSE(Connection(port).connected());
}

// Config.FastCGI.MaxRequests: the worker answers that many requests (on
// new and kept connections alike), then exits 0 so that its starter
// replaces it.
TEST(FastCgiWorker, EndsAfterMaxRequests) {
  int port = free_port();
  Worker w({{"KEL_FCGI_LISTEN", std::to_string(port)}}, 4);
  ASSERT_TRUE(w.answers(port));
  Connection kept(port);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(kept.request(get("n=1"), "", {}, true).ended) << i;
  EXPECT_EQ(w.exit_status(0.2), -1);
  EXPECT_TRUE(fastcgi_request(port, get("n=3")).ended);
  EXPECT_EQ(w.exit_status(5), 0);
  EXPECT_FALSE(Connection(port).connected());
}

// A server that keeps connections open (FCGI_KEEP_CONN) may send its
// next request on another connection while one sits idle: every
// connection the worker holds is served.
TEST(FastCgiWorker, ServesEveryKeptConnection) {
  int port = free_port();
  Worker w({{"KEL_FCGI_LISTEN", std::to_string(port)}});
  ASSERT_TRUE(w.answers(port));
  Connection first(port), second(port);
  auto n = [](int i) { return get("n=" + std::to_string(i)); };
  EXPECT_NE(first.request(n(1), "", {}, true).out.find("SET_AFTER=1\n"), std::string::npos);
  EXPECT_NE(second.request(n(2), "", {}, true).out.find("SET_AFTER=2\n"), std::string::npos);
  EXPECT_NE(first.request(n(3), "", {}, true).out.find("SET_AFTER=3\n"), std::string::npos);
  {
    Connection third(port);
    EXPECT_NE(third.request(n(4), "", {}, true).out.find("SET_AFTER=4\n"), std::string::npos);
  }
  // The third connection is gone; the others are still served.
  EXPECT_NE(second.request(n(5), "", {}, true).out.find("SET_AFTER=5\n"), std::string::npos);
  // A request the server has sent when the stop comes is answered; then
  // the kept connections are closed.
  kill(w.pid(), SIGTERM);
  EXPECT_EQ(w.exit_status(5), 0);
  EXPECT_FALSE(first.request(n(6), "", {}, true).ended);
}

// A worker that can never get another connection ends with an error
// instead of waiting or spinning: its Unix socket's path removed, or its
// listening socket shut down by the starter that handed it over.
TEST(FastCgiWorker, EndsWithAnErrorWhenItsSocketIsGone) {
  char dir[] = "/tmp/kel_fcgi_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/app.sock";
  {
    Worker w({{"KEL_FCGI_LISTEN", path}});
    ASSERT_TRUE(w.answers(path));
    unlink(path.c_str());
    EXPECT_EQ(w.exit_status(5), 1);
    EXPECT_EQ(w.error(), "The FastCGI socket " + path + " was removed or replaced");
  }
  rmdir(dir);

  int port = 0;
  int sock = loopback_listener(&port);
  ASSERT_GE(sock, 0);
  Worker w({}, 0, sock);
  ASSERT_TRUE(w.answers(port));
  shutdown(sock, SHUT_RDWR);
  EXPECT_EQ(w.exit_status(5), 1);
  EXPECT_EQ(w.error(), "Unable to accept FastCGI connections: Invalid argument");
  close(sock);
}

}  // namespace
