// Failure paths of one full request: a multipart body with two files and
// fields, then a page through cgi_display with gzip (or, when the body
// fails, the error page). The k-th allocation (C and C++), the k-th write
// and the k-th read (an error, and an early end) fail in turn, for every k
// the request reaches; each run must end in the error type that belongs to
// the fault, leave no file in the upload directory and no descriptor open
// (the sanitizer run checks for leaks). A disk that fills during an upload,
// a small tmpfs or RLIMIT_FSIZE, ends in the short-write error.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "cgi/cgi.h"
#include "cgi/rfc2388.h"
#include "support/emu.h"
#include "support/errors.h"

using kel_test::Emu;
using kel_test::error_message;

namespace {

int count_entries(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  }
  closedir(d);
  return n;
}

int open_descriptors() { return count_entries("/proc/self/fd"); }

std::string part(const std::string &headers, const std::string &data) {
  return "--kelfault\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}

std::string blob(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kel_fault_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    uploads_ = dir_ + "/uploads";
    ASSERT_EQ(mkdir(uploads_.c_str(), 0700), 0);
    tpl_ = dir_ + "/page.tpl";
    std::ofstream(tpl_) << "<html><body><h1>{{ Query.title | html_escape }}</h1>\n"
                           "<p>{{ Query.note | text_html }}</p>\n"
                           "{{#each f in Query}}<i>{{ f.__name | url_escape }}</i>{{/each}}\n"
                           "<pre>  kept  </pre>\n" + std::string(3000, 'x') + "</body></html>\n";
    body_ = part("Content-Disposition: form-data; name=\"title\"", "Hello <world>") +
            part("Content-Disposition: form-data; name=\"a\"; filename=\"a.bin\"\r\n"
                 "Content-Type: application/octet-stream", blob(20000, 1)) +
            part("Content-Disposition: form-data; name=\"note\"", "see http://example.com/ now") +
            part("Content-Disposition: form-data; name=\"b\"; filename=\"b.txt\"\r\n"
                 "Content-Type: text/plain", "line one\r\nline two\n") +
            "--kelfault--\r\n";
  }

  void TearDown() override {
    Emu::uninstall();
    if (!mounted_.empty()) {
      umount(mounted_.c_str());
      rmdir(mounted_.c_str());
    }
    rmdir(uploads_.c_str());
    unlink(tpl_.c_str());
    rmdir(dir_.c_str());
  }

  // One request through emu, as an application that follows the README
  // serves it. Returns the first error (null for none).
  KELERR *serve(Emu &emu, int unlink_uploads = 0, const std::string &tmpdir = "",
                int anonymous = 1) {
    emu.env = {{"REQUEST_METHOD", "POST"},
               {"CONTENT_TYPE", "multipart/form-data; boundary=kelfault"},
               {"CONTENT_LENGTH", std::to_string(body_.size())},
               {"QUERY_STRING", "q=1&q=2&x=%3C"},
               {"HTTP_COOKIE", "sid=abc; theme=dark"},
               {"HTTP_ACCEPT_ENCODING", "gzip"},
               {"HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64)"}};
    emu.body = body_;
    emu.install();
    CGI *cgi = nullptr;
    KELERR *err = cgi_init(&cgi, nullptr);
    if (!err) err = hdf_set_value(cgi->hdf, "Config.Upload.TmpDir", (tmpdir.empty() ? uploads_ : tmpdir).c_str());
    if (!err) err = hdf_set_int_value(cgi->hdf, "Config.Upload.Unlink", unlink_uploads);
    if (!err) err = hdf_set_int_value(cgi->hdf, "Config.Upload.Anonymous", anonymous);
    if (!err) err = hdf_set_int_value(cgi->hdf, "Config.CompressionEnabled", 1);
    if (!err) {
      err = cgi_parse(cgi);
      if (err) {
        cgi_kel_error(cgi, err);
      } else {
        err = cgi_display(cgi, tpl_.c_str());
      }
    }
    cgi_destroy(&cgi);
    return err;
  }

  // Runs the request once as it is, then once for every k with the fault
  // set up by arm(emu, k); check(k, err) judges each run. Every run must
  // leave the upload directory empty and no descriptor open.
  int each_fault(const std::function<void(Emu &, int)> &arm,
                 const std::function<void(int, KELERR *)> &check, int count) {
    int fds = open_descriptors();
    for (int k = 0; k < count; k++) {
      Emu emu;
      arm(emu, k);
      KELERR *err = serve(emu);
      check(k, err);
      kerr_ignore(&err);
      EXPECT_EQ(count_entries(uploads_), 0) << "k=" << k;
      EXPECT_EQ(open_descriptors(), fds) << "k=" << k;
      if (HasFailure()) return k;
    }
    return count;
  }

  // Mounts a tmpfs of the size given (options, "size=16k") in the test's
  // directory, unmounted at the end; false, errno set, where this process
  // may not mount one.
  bool small_tmpfs(const char *options, std::string *mnt) {
    *mnt = dir_ + "/small";
    if (mkdir(mnt->c_str(), 0700) != 0) return false;
    if (mount("kel_fault", mnt->c_str(), "tmpfs", 0, options) != 0) {
      int saved = errno;
      rmdir(mnt->c_str());
      errno = saved;
      return false;
    }
    mounted_ = *mnt;
    return true;
  }

  std::string dir_, uploads_, tpl_, body_, mounted_;
};

TEST_F(FaultTest, WholeRequestSucceedsAndLeavesNothing) {
  Emu emu;
  KELERR *err = serve(emu);
  EXPECT_EQ(err, nullptr) << error_message(err);
  kerr_ignore(&err);
  EXPECT_NE(emu.out.find("Content-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_GT(emu.read_requests.size(), 3u);
  EXPECT_EQ(count_entries(uploads_), 0);
}

// Every allocation of the request fails in turn, once and from then on;
// C allocations and the library's operator new alike.
TEST_F(FaultTest, EachAllocationFails) {
  Emu counting;
  long before = kel_alloc_count();
  KELERR *err = serve(counting);
  long count = kel_alloc_count() - before;
  ASSERT_EQ(err, nullptr) << error_message(err);
  ASSERT_GT(count, 50);
  for (int sticky : {0, 1}) {
    int failed = 0;
    each_fault([&](Emu &, int k) { kel_alloc_fail_at(k + 1, sticky); },
               [&](int k, KELERR *e) {
                 kel_alloc_fail_at(0, 0);
                 if (e == nullptr) return;
                 failed++;
                 EXPECT_TRUE(kerr_match(e, KERR_NOMEM)) << "sticky=" << sticky << " k=" << k + 1
                                                        << ": " << error_message(e);
               },
               static_cast<int>(count));
    EXPECT_GT(failed, 0);
  }
}

// Every write of the response fails in turn (and every later one): the
// error is KERR_IO.
TEST_F(FaultTest, EachWriteFails) {
  Emu counting;
  KELERR *err = serve(counting);
  ASSERT_EQ(err, nullptr) << error_message(err);
  ASSERT_GT(counting.writes, 1);
  each_fault([](Emu &emu, int k) { emu.fail_write_at = k; },
             [](int k, KELERR *e) {
               ASSERT_NE(e, nullptr) << "k=" << k;
               EXPECT_TRUE(kerr_match(e, KERR_IO)) << "k=" << k << ": " << error_message(e);
             },
             counting.writes);
}

// Every read of the body fails in turn, and the body ends early at every
// read: KERR_IO, the parts before stay, and the error page goes out.
TEST_F(FaultTest, EachReadFailsOrEndsEarly) {
  Emu counting;
  KELERR *err = serve(counting);
  ASSERT_EQ(err, nullptr) << error_message(err);
  int reads = static_cast<int>(counting.read_requests.size());
  for (bool fail : {true, false}) {
    each_fault([&](Emu &emu, int k) { (fail ? emu.fail_read_at : emu.end_read_at) = k; },
               [&](int k, KELERR *e) {
                 // The last read only finds the end of the input.
                 if (!fail && k == reads - 1 && e == nullptr) return;
                 ASSERT_NE(e, nullptr) << (fail ? "failed" : "ended") << " read " << k;
                 EXPECT_TRUE(kerr_match(e, KERR_IO)) << "read " << k << ": " << error_message(e);
               },
               reads);
  }
}

// An upload larger than the room left ends in the short-write error with
// nothing left, on a small file system (a tmpfs, where this process may
// mount one) and under RLIMIT_FSIZE.
bool short_write(const std::string &message) {
  return message.rfind("Short write on file ", 0) == 0 || message.rfind("Unable to flush file ", 0) == 0;
}

TEST_F(FaultTest, FullTmpfsEndsInShortWrite) {
  std::string mnt;
  if (!small_tmpfs("size=16k", &mnt)) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  for (int unlink_uploads : {0, 1}) {
    Emu emu;
    KELERR *err = serve(emu, unlink_uploads, mnt);
    EXPECT_TRUE(kerr_match(err, KERR_IO)) << error_message(err);
    EXPECT_TRUE(short_write(error_message(err))) << error_message(err);
    kerr_ignore(&err);
    EXPECT_EQ(count_entries(mnt), 0) << "Unlink " << unlink_uploads;
  }
}

// Without O_TMPFILE (Anonymous 0) kept files are copied under their names
// once the body is read, which needs room for a file twice: on a file
// system with room for the uploads once, linking them succeeds and the
// copy fails, with nothing left either way.
TEST_F(FaultTest, CopyWithoutRoomLeavesNothing) {
  std::string mnt;
  if (!small_tmpfs("size=40k", &mnt)) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  for (int anonymous : {1, 0}) {
    Emu emu;
    KELERR *err = serve(emu, 0, mnt, anonymous);
    if (anonymous) {
      EXPECT_EQ(err, nullptr) << error_message(err);
    } else {
      EXPECT_TRUE(kerr_match(err, KERR_IO)) << error_message(err);
      EXPECT_EQ(error_message(err).rfind("Unable to copy temp file " + mnt + "/cgi_upload.", 0), 0u)
          << error_message(err);
    }
    kerr_ignore(&err);
    EXPECT_EQ(count_entries(mnt), 0) << "Anonymous " << anonymous;
  }
}

TEST_F(FaultTest, FileSizeLimitEndsInShortWrite) {
  for (int unlink_uploads : {0, 1}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      struct rlimit limit = {8192, 8192};
      setrlimit(RLIMIT_FSIZE, &limit);
      Emu emu;
      KELERR *err = serve(emu, unlink_uploads);
      std::string result = std::string(kerr_match(err, KERR_IO) ? "IO " : "other ") + error_message(err);
      kerr_ignore(&err);
      if (write(fds[1], result.data(), result.size()) < 0) _exit(2);
      _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // SIGXFSZ is ignored while upload data is written; without that, the
    // process would die here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
    EXPECT_EQ(result.rfind("IO ", 0), 0u) << result;
    EXPECT_TRUE(short_write(result.substr(3))) << result;
    EXPECT_EQ(count_entries(uploads_), 0) << "Unlink " << unlink_uploads;
  }
}

}  // namespace
