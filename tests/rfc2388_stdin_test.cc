// File parts read from standard input when it is a regular file, in the
// standard gateway: the parse must store what the emulated gateway stores
// from the same bytes, wherever boundaries and their lookalikes fall, with
// the announced length shorter or longer than the file, and whatever the
// positioned reads of the file return.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/request.h"
#include "support/tree.h"
#include "util/ulist.h"

using kel_test::Multipart;
using kel_test::Request;

namespace {

// The library's pread calls reach this program's pread below, ahead of
// the C library's: they are counted, and on request cut short or failed.
int g_preads = 0;
long long g_pread_bytes = 0;
int g_pread_fail_at = -1;  // the call (0-based) that fails with EIO
bool g_pread_half = false; // every call gets half of what it asks for

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
  if (g_preads++ == g_pread_fail_at) {
    errno = EIO;
    return -1;
  }
  if (g_pread_half && n > 1) n /= 2;
  ssize_t got = syscall(SYS_pread64, fd, buf, n, offset);
  if (got > 0) g_pread_bytes += got;
  return got;
}

namespace {

// What a parse left: its error, the "Query" tree, every upload's bytes.
struct Outcome {
  std::string error;
  kel_test::Pairs query;
  std::vector<std::string> files;
};

Outcome outcome(CGI *cgi, const KELERR *err) {
  Outcome o{kel_test::error_text(err), kel_test::tree_values(cgi->hdf, "Query"), {}};
  int n = cgi->upload_files ? uListLength(cgi->upload_files) : 0;
  for (int i = 0; i < n; i++) {
    void *fp = nullptr;
    uListGet(cgi->upload_files, i, &fp);
    o.files.push_back(kel_test::slurp(static_cast<FILE *>(fp)));
  }
  return o;
}

// The progress callback's calls: every count it is given.
std::vector<std::pair<int, int>> g_progress;
int g_cancel_after = -1;  // cancels once this many bytes are read

int record_progress(CGI *, int nread, int expected) {
  g_progress.emplace_back(nread, expected);
  return g_cancel_after >= 0 && nread >= g_cancel_after;
}

// The request on bytes through the emulated gateway, the reference.
Outcome through_emu(const std::string &ctype, const std::string &bytes, const char *length) {
  Request r("POST", ctype, bytes, false);
  if (length) r.emu.env["CONTENT_LENGTH"] = length;
  r.parse();
  return outcome(r.cgi, r.err);
}

// The request on bytes with standard input a regular file that holds
// them and the real environment, as a CGI program under a server that
// spools the body to a file gets it. Checks that no file is left once
// the record is gone.
Outcome through_stdin(const std::string &ctype, const std::string &bytes, const char *length) {
  kel_test::TmpDir dir;
  char tmpl[] = "/tmp/kel_stdin_XXXXXX";
  int fd = mkstemp(tmpl);
  unlink(tmpl);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  int saved = dup(STDIN_FILENO);
  dup2(fd, STDIN_FILENO);
  close(fd);
  fseeko(stdin, 0, SEEK_SET);
  clearerr(stdin);
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", ctype.c_str(), 1);
  if (length) setenv("CONTENT_LENGTH", length, 1);
  kel_test::Emu::uninstall();

  HDF *hdf = nullptr;
  CGI *cgi = nullptr;
  Outcome o;
  if (!hdf_init(&hdf) && !hdf_set_value(hdf, "Config.Upload.TmpDir", dir.path.c_str()) &&
      !cgi_init(&cgi, hdf)) {
    cgi->upload_progress_cb = record_progress;
    KELERR *err = cgi_parse(cgi);
    o = outcome(cgi, err);
    kerr_ignore(&err);
  } else {
    ADD_FAILURE() << "cgi_init failed";
  }
  cgi_destroy(&cgi);
  EXPECT_EQ(dir.count(), 0u);
  unsetenv("REQUEST_METHOD");
  unsetenv("CONTENT_TYPE");
  unsetenv("CONTENT_LENGTH");
  dup2(saved, STDIN_FILENO);
  close(saved);
  clearerr(stdin);
  return o;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(gen());
  return s;
}

// Runs the request both ways and compares; the counts of the positioned
// reads tell whether any file data came that way.
void expect_same(const std::string &ctype, const std::string &bytes, const char *length = nullptr) {
  const char *len = length;
  std::string whole = std::to_string(bytes.size());
  if (!len) len = whole.c_str();
  Outcome want = through_emu(ctype, bytes, len);
  g_preads = 0;
  g_pread_bytes = 0;
  g_progress.clear();
  Outcome got = through_stdin(ctype, bytes, len);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.query, want.query);
  ASSERT_EQ(got.files.size(), want.files.size());
  for (size_t i = 0; i < got.files.size(); i++) {
    EXPECT_TRUE(got.files[i] == want.files[i])
        << "file " << i << ": " << got.files[i].size() << " bytes, want " << want.files[i].size();
  }
  // The counts given to the callback never fall, and never pass the length.
  for (size_t i = 1; i < g_progress.size(); i++) {
    EXPECT_GE(g_progress[i].first, g_progress[i - 1].first);
  }
  if (!g_progress.empty() && atoll(len) > 0) {
    EXPECT_LE(g_progress.back().first, atoll(len));
  }
}

constexpr size_t kBlock = 256 << 10;

// Boundaries and boundary lookalikes ("\r\n--" and the boundary, then a
// byte that makes the line data) at every offset around the edges of the
// block the data is read into (and of the look ahead past it), long and
// short boundaries.
TEST(StdinFile, BoundariesAtBlockEdges) {
  const std::string pool = random_bytes(3 * kBlock + 1000, 11);
  for (const char *boundary : {"B", "----KelTestBoundary7MA4YWxkTrZu0gW"}) {
    const std::string lookalike_line = "\r\n--" + std::string(boundary) + "x";
    const int dl = static_cast<int>(strlen(boundary)) + 3;
    for (int d = -2 * dl - 4; d <= 128 + dl + 4; d += 3) {
      SCOPED_TRACE(std::string(boundary) + " " + std::to_string(d));
      Multipart m;
      m.boundary = boundary;
      std::string data = pool.substr(d + 500, 2 * kBlock + d);
      std::string lookalike = pool.substr(0, 3 * kBlock);
      lookalike.replace(kBlock + d, lookalike_line.size(), lookalike_line);
      m.field("note", "a").file("f", "f.bin", data).file("g", "g.bin", lookalike);
      g_pread_bytes = 0;
      expect_same(m.content_type(), m.close());
      EXPECT_GT(g_pread_bytes, static_cast<long long>(4 * kBlock));
    }
  }
}

// Data of every kind of line, lookalikes packed tight and at line starts,
// a CR alone before the boundary's LF, parts of every size around the
// sizes where reading ahead starts.
TEST(StdinFile, LineShapes) {
  std::string dense;
  for (int i = 0; dense.size() < 300000; i++) {
    dense += i % 3 ? "\r\n--Bx" : "\n--B--x";
    dense += std::string(i % 97, 'a' + i % 26);
  }
  std::string text;
  while (text.size() < 600000) text += "line of text -- with dashes\r\n--\r\n-B\r\n\n";
  // Lines longer than the line reader's buffer, their CR LF cut in two.
  std::string long_lines;
  for (int i = 0; long_lines.size() < 400000; i++) {
    long_lines += std::string(4090 + i % 8, 'a') + "\r\n" + (i % 5 ? "" : "--B ");
  }
  const std::string cases[] = {
      dense,
      text,
      text + "\r",
      text + "\r\r",
      long_lines,
      std::string(700000, '\n'),
      std::string(700000, '-'),
      random_bytes(64 << 10, 1),
      random_bytes((64 << 10) + (32 << 10) + 100, 2),
      random_bytes(100 << 10, 3) + dense.substr(0, 5000) + random_bytes(500 << 10, 4),
  };
  for (const std::string &data : cases) {
    SCOPED_TRACE(data.size());
    expect_same(Multipart().content_type(), Multipart().file("f", "f", data).field("after", "1").close());
  }
}

// Several long file parts in one body: each file's data goes out in
// blocks of its own, whatever the size of the file before it.
TEST(StdinFile, LongFilesOneAfterAnother) {
  Multipart m;
  const size_t sizes[] = {300001, 70000, 200000, 600013, 65536, 262144, 262145};
  for (size_t i = 0; i < sizeof sizes / sizeof *sizes; i++) {
    m.file("f" + std::to_string(i), "f", random_bytes(sizes[i], 20 + static_cast<unsigned>(i)));
  }
  expect_same(m.content_type(), m.close());
}

// A boundary line that barely fits the line reader's 4096 bytes, after
// data long enough to be read ahead: the line ending and the boundary line
// go back to the gateway's read, which takes them in two reads.
TEST(StdinFile, LongestBoundaryAfterLongData) {
  for (size_t len : {4089u, 4090u, 4091u, 4092u}) {
    SCOPED_TRACE(len);
    Multipart m;
    m.boundary = std::string(len, 'b');
    m.file("f", "f", random_bytes(300000, 30)).field("after", "1");
    expect_same(m.content_type(), m.close());
  }
}

// A boundary line just where the data would first be read ahead: the
// line before it is one the line reader had to join across two reads, and
// nothing that looks like a boundary follows for a long way.
TEST(StdinFile, BoundaryWhereReadingAheadStarts) {
  std::string after = random_bytes(100000, 12);
  for (char &c : after) c = c == '\n' ? 'n' : c;
  std::string lines;
  while (lines.size() < (66 << 10)) lines += std::string(999, 'a') + "\n";
  for (int p = 0; p < 4096; p += 61) {
    SCOPED_TRACE(p);
    std::string data = std::string(p, 'p') + "\n" + lines;
    data.pop_back();
    expect_same(Multipart().content_type(),
                Multipart().file("f", "f", data).file("g", "g", after).close());
  }
}

// The announced length cuts the body short of the file, or runs past its
// end; the body lacks its closing line; a file part ends the input.
TEST(StdinFile, LengthAndCutBodies) {
  const std::string data = random_bytes(900000, 7);
  const std::string body = Multipart().file("f", "f", data).close();
  const std::string trailing = body + random_bytes(400000, 8);
  const std::string len_body = std::to_string(body.size());
  const std::string len_cut = std::to_string(500000);
  const std::string len_past = std::to_string(body.size() + 100);
  const std::string ctype = Multipart().content_type();
  expect_same(ctype, trailing, len_body.c_str());           // bytes past the length
  expect_same(ctype, trailing, len_cut.c_str());            // length inside the data
  expect_same(ctype, body, len_past.c_str());               // input ends first
  expect_same(ctype, body.substr(0, 800000));               // no closing line
  expect_same(ctype, body.substr(0, body.size() - 2));      // closing line without CR LF
  expect_same(ctype, body.substr(0, body.size() - 4), "");  // no length at all
}

// Positioned reads that fail or come back short leave the rest to the line
// reader: no byte is lost or stored twice.
TEST(StdinFile, ShortAndFailedReads) {
  const std::string data = random_bytes(1500000, 9);
  const std::string body = Multipart().file("f", "f", data).file("g", "g", data).close();
  const std::string ctype = Multipart().content_type();
  for (int fail_at : {0, 1, 2, 5}) {
    SCOPED_TRACE(fail_at);
    g_pread_fail_at = fail_at;
    expect_same(ctype, body);
  }
  g_pread_fail_at = -1;
  g_pread_half = true;
  expect_same(ctype, body);
  g_pread_half = false;
}

// The progress callback sees every byte counted once, and can cancel
// midway through the data; the cancelled part leaves no file.
TEST(StdinFile, ProgressAndCancel) {
  const std::string body = Multipart().file("f", "f", random_bytes(3000000, 10)).close();
  const std::string ctype = Multipart().content_type();
  expect_same(ctype, body);
  ASSERT_FALSE(g_progress.empty());
  EXPECT_EQ(g_progress.back().first, static_cast<int>(body.size()));
  EXPECT_GT(g_pread_bytes, 2000000);
  g_cancel_after = 1000000;
  g_progress.clear();
  const std::string len = std::to_string(body.size());
  Outcome got = through_stdin(ctype, body, len.c_str());
  g_cancel_after = -1;
  EXPECT_EQ(got.error, "Upload Cancelled");
  EXPECT_TRUE(got.files.empty());
  ASSERT_FALSE(g_progress.empty());
  EXPECT_GE(g_progress.back().first, 1000000);
  EXPECT_LT(g_progress.back().first, 1000000 + static_cast<int>(kBlock) + 4096);
}

}  // namespace
