// Fuzz target for multipart bodies read from standard input when it is a
// regular file, the way a server that spools the body hands it over: the
// window is then filled by positioned reads for a file part's long data
// (past 64 KiB of it), and the gateway's stream must be left just past
// the bytes the parse took. The input is as for the rfc2388 target (see
// fuzz::BodyInput), except that bits 0-4 of the flag byte give a number of
// bytes that stand in the file before the body and are read first, so
// that the body does not begin at the file's start. Every run must leave
// the upload directory empty once the record is destroyed.
#include <fcntl.h>

#include "fuzz/fuzz_support.h"

namespace {

// The file behind descriptor 0, unnamed, rewritten for every input.
int stdin_file() {
  static int fd = [] {
    char path[] = "/tmp/kel_fuzz_stdin_XXXXXX";
    int f = mkstemp(path);
    if (f < 0) abort();
    unlink(path);
    if (dup2(f, STDIN_FILENO) < 0) abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::BodyInput in;
  if (!fuzz::split_body_input(data, size, in)) return 0;
  const size_t skip = in.flags & 0x1f;
  std::string file(skip, '#');
  file += in.body.data;
  int fd = stdin_file();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
    abort();
  // The stream forgets what it buffered of the input before, and stands
  // where the body begins.
  clearerr(stdin);
  if (fseeko(stdin, static_cast<off_t>(skip), SEEK_SET) != 0) abort();

  HDF *hdf = fuzz::body_request_tree(in, "POST", in.head);
  // Standard mode: the body comes from descriptor 0, not from a callback.
  cgiwrap_init_emu(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, hdf);
  if (!err) err = cgi_parse(cgi);
  std::string seen = fuzz::describe_request(cgi, err);
  const bool failed = err != nullptr;
  kerr_ignore(&err);
  // After a parse the stream stands just past the bytes the parse took,
  // whatever the positioned reads read ahead.
  if (!failed && cgi && ftello(stdin) != static_cast<off_t>(skip) + cgi->body_read) abort();
  cgi_destroy(&cgi);
  if (!fuzz::upload_dir_empty()) abort();
  return 0;
}
