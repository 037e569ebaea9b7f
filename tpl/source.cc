// The texts the template parser reads: template files read whole, and the
// positions ("PATH:LINE:COLUMN: ") that messages give for a place in one.
#define KERR_SOURCE "tpl/source"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tpl/source_internal.h"
#include "util/fd_internal.h"

namespace kel_tpl {

namespace {

// What goes before the message of an error: the place of the include tag,
// worked out only when reading fails.
std::string where(const Source *from, size_t at) {
  return from ? position(*from, at) : std::string();
}

}  // namespace

std::string dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string position(const Source &src, size_t at) {
  int line = 1, column = 1;
  for (size_t i = 0; i < at && i < src.text.size(); i++) {
    if (src.text[i] == '\n') {
      line++;
      column = 1;
    } else if ((static_cast<unsigned char>(src.text[i]) & 0xC0) != 0x80) {
      column++;
    }
  }
  return src.path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

KELERR *read_file(Source *src, const Source *from, size_t at) {
  const char *path = src->path.c_str();
  kel::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return KERR_RAISE_ERRNO(KERR_IO, "%sUnable to open template file %s", where(from, at).c_str(),
                            path);
  // A regular file is read into a buffer of its size and one byte more,
  // so that the read after it sees the end; anything else in 64 KiB steps.
  constexpr size_t kStep = 65536;
  size_t room = kStep;
  struct stat st;
  if (fstat(fd.get(), &st) == 0) {
    src->has_id = true;
    src->dev = st.st_dev;
    src->ino = st.st_ino;
    src->mtime = st.st_mtim;
    src->size = st.st_size;
    if (S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < INT_MAX)
      room = static_cast<size_t>(st.st_size) + 1;
  }
  std::string &bytes = src->storage;
  size_t have = 0;
  bytes.resize(room);
  for (;;) {
    if (have == bytes.size()) bytes.resize(have + kStep);
    ssize_t n = read(fd.get(), bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes.clear();
      return KERR_RAISE_ERRNO(KERR_IO, "%sUnable to read template file %s",
                              where(from, at).c_str(), path);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // Rendered pieces go into STRINGs whose lengths are ints.
    if (have > static_cast<size_t>(INT_MAX)) {
      bytes.clear();
      return KERR_RAISE(KERR_IO, "%sTemplate file %s is too big", where(from, at).c_str(), path);
    }
  }
  bytes.resize(have);
  src->text = bytes;
  return nullptr;
}

}  // namespace kel_tpl
