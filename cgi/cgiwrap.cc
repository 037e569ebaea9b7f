// The gateway wrapper: one process-wide record decides, per operation,
// between the host's callback and the process facility (environment,
// stdin, stdout).
#include "cgi/cgiwrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>

#include "cgi/cgi_internal.h"

#define KERR_SOURCE "cgi/cgiwrap"

namespace {

struct Wrapper {
  int argc;
  char **argv;
  char **envp;
  int env_count;
  READ_FUNC read_cb;
  WRITEF_FUNC writef_cb;
  WRITE_FUNC write_cb;
  GETENV_FUNC getenv_cb;
  PUTENV_FUNC putenv_cb;
  ITERENV_FUNC iterenv_cb;
  kel::cgi_detail::EnvIndexFunc index_cb;
  void *host_data;
  int emu_init;
  // Response writes that put out at least one byte (or, through a host's
  // formatting callback, had a format that is not empty): whether a
  // handler wrote anything, without knowing its record.
  unsigned long writes;
};

Wrapper GlobalWrapper;

void set_callbacks(void *host_data, READ_FUNC read_cb, WRITEF_FUNC writef_cb,
                   WRITE_FUNC write_cb, GETENV_FUNC getenv_cb,
                   PUTENV_FUNC putenv_cb, ITERENV_FUNC iterenv_cb) {
  GlobalWrapper.host_data = host_data;
  GlobalWrapper.read_cb = read_cb;
  GlobalWrapper.writef_cb = writef_cb;
  GlobalWrapper.write_cb = write_cb;
  GlobalWrapper.getenv_cb = getenv_cb;
  GlobalWrapper.putenv_cb = putenv_cb;
  GlobalWrapper.iterenv_cb = iterenv_cb;
  GlobalWrapper.index_cb = nullptr;
}

// A request body that comes through a pipe streams faster when the pipe
// holds more than its default 64 KiB: the web server writing it blocks
// less often, and each read of ours finds more waiting. 1 MiB is what the
// system lets any process ask for by default (fs.pipe-max-size); a refusal
// leaves the pipe as it was.
void widen_stdin_pipe() {
  constexpr int kPipeSize = 1 << 20;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeSize);
  }
}

}  // namespace

void cgiwrap_init_std(int argc, char **argv, char **envp) {
  GlobalWrapper.argc = argc;
  GlobalWrapper.argv = argv;
  GlobalWrapper.envp = envp;
  GlobalWrapper.env_count = 0;
  if (envp) {
    while (envp[GlobalWrapper.env_count]) GlobalWrapper.env_count++;
  }
  if (!GlobalWrapper.emu_init) {
    set_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (!GlobalWrapper.read_cb) widen_stdin_pipe();
}

void cgiwrap_init_emu(void *host_data, READ_FUNC read_cb, WRITEF_FUNC writef_cb,
                      WRITE_FUNC write_cb, GETENV_FUNC getenv_cb,
                      PUTENV_FUNC putenv_cb, ITERENV_FUNC iterenv_cb) {
  set_callbacks(host_data, read_cb, writef_cb, write_cb, getenv_cb, putenv_cb,
                iterenv_cb);
  GlobalWrapper.emu_init = 1;
}

KELERR *cgiwrap_getenv(const char *name, char **value) {
  *value = nullptr;
  if (GlobalWrapper.getenv_cb) {
    *value = GlobalWrapper.getenv_cb(GlobalWrapper.host_data, name);
    return nullptr;
  }
  const char *found = getenv(name);
  if (found == nullptr) return nullptr;
  *value = kel_strdup(found);
  if (*value == nullptr) {
    return KERR_RAISE(KERR_NOMEM, "Unable to duplicate env var %s=%s", name,
                      found);
  }
  return nullptr;
}

namespace kel::cgi_detail {

char **cgiwrap_env_entries() { return GlobalWrapper.getenv_cb ? nullptr : environ; }

void cgiwrap_init_emu_indexed(void *host_data, READ_FUNC read_cb, WRITEF_FUNC writef_cb,
                              WRITE_FUNC write_cb, GETENV_FUNC getenv_cb, PUTENV_FUNC putenv_cb,
                              ITERENV_FUNC iterenv_cb, EnvIndexFunc index_cb) {
  cgiwrap_init_emu(host_data, read_cb, writef_cb, write_cb, getenv_cb, putenv_cb, iterenv_cb);
  GlobalWrapper.index_cb = index_cb;
}

const EnvIndex *cgiwrap_env_index() {
  if (!GlobalWrapper.getenv_cb || !GlobalWrapper.index_cb) return nullptr;
  return GlobalWrapper.index_cb(GlobalWrapper.host_data);
}

}  // namespace kel::cgi_detail

KELERR *cgiwrap_putenv(const char *name, const char *value) {
  if (GlobalWrapper.putenv_cb) {
    if (GlobalWrapper.putenv_cb(GlobalWrapper.host_data, name, value)) {
      return KERR_RAISE(KERR_NOMEM, "putenv_cb says nomem when %s=%s", name,
                        value);
    }
    return nullptr;
  }
  size_t size = strlen(name) + strlen(value) + 2;
  char *entry = static_cast<char *>(kel_malloc(size));
  if (entry == nullptr) {
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory for putenv %s=%s",
                      name, value);
  }
  snprintf(entry, size, "%s=%s", name, value);
  // From here on the string belongs to the process environment.
  if (putenv(entry) != 0) {
    KELERR *err = KERR_RAISE(KERR_NOMEM, "putenv says nomem when %s", entry);
    free(entry);
    return err;
  }
  return nullptr;
}

KELERR *cgiwrap_iterenv(int index, char **name, char **value) {
  *name = nullptr;
  *value = nullptr;
  if (GlobalWrapper.iterenv_cb) {
    int r = GlobalWrapper.iterenv_cb(GlobalWrapper.host_data, index, name, value);
    if (r) {
      // Whatever the host may have handed out before failing is its own
      // business; the caller gets nothing.
      *name = nullptr;
      *value = nullptr;
      return KERR_RAISE(KERR_SYSTEM, "iterenv_cb returned %d", r);
    }
    return nullptr;
  }
  if (GlobalWrapper.envp == nullptr || index < 0 ||
      index >= GlobalWrapper.env_count) {
    return nullptr;
  }
  const char *entry = GlobalWrapper.envp[index];
  const char *eq = strchr(entry, '=');
  if (eq == nullptr) return nullptr;
  *name = kel_strndup(entry, eq - entry);
  if (*name == nullptr) {
    return KERR_RAISE(KERR_NOMEM, "iterenv says nomem for %s", entry);
  }
  *value = kel_strdup(eq + 1);
  if (*value == nullptr) {
    free(*name);
    *name = nullptr;
    return KERR_RAISE(KERR_NOMEM, "iterenv says nomem for %s", entry);
  }
  return nullptr;
}

KELERR *cgiwrap_writef(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KELERR *err = cgiwrap_writevf(fmt, ap);
  va_end(ap);
  return KERR_PASS(err);
}

KELERR *cgiwrap_writevf(const char *fmt, va_list ap) {
  if (GlobalWrapper.writef_cb) {
    int r = GlobalWrapper.writef_cb(GlobalWrapper.host_data, fmt, ap);
    // The callback's result is all there is to report: errno holds
    // whatever an earlier call left in it.
    if (r) return KERR_RAISE(KERR_IO, "writef_cb returned %d", r);
    if (fmt[0] != '\0') GlobalWrapper.writes++;
    return nullptr;
  }
  if (vprintf(fmt, ap) > 0) GlobalWrapper.writes++;
  return nullptr;
}

KELERR *cgiwrap_write(const char *buf, int len) {
  if (GlobalWrapper.write_cb) {
    int r = GlobalWrapper.write_cb(GlobalWrapper.host_data, buf, len);
    if (r != len) {
      return KERR_RAISE(KERR_IO, "write_cb returned %d<%d", r, len);
    }
    if (len > 0) GlobalWrapper.writes++;
    return nullptr;
  }
  if (len <= 0) return nullptr;
  size_t written = fwrite(buf, 1, static_cast<size_t>(len), stdout);
  if (written > 0) GlobalWrapper.writes++;
  if (written < static_cast<size_t>(len)) {
    return KERR_RAISE_ERRNO(KERR_IO, "fwrite returned %d<%d",
                            static_cast<int>(written), len);
  }
  return nullptr;
}

namespace kel::cgi_detail {

bool body_on_stdin() { return GlobalWrapper.read_cb == nullptr; }

bool stdin_file_offset(long long *offset) {
  struct stat st;
  if (GlobalWrapper.read_cb || fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = ftello(stdin);
  if (at < 0) return false;
  *offset = at;
  return true;
}

long long read_stdin_at(char *buf, size_t len, long long offset) {
  ssize_t n;
  do n = pread(STDIN_FILENO, buf, len, static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  return n;
}

bool seek_stdin(long long offset) { return fseeko(stdin, static_cast<off_t>(offset), SEEK_SET) == 0; }

}  // namespace kel::cgi_detail

unsigned long kel::cgi_detail::cgiwrap_writes() { return GlobalWrapper.writes; }

kel::cgi_detail::UncountedWrites::UncountedWrites() : before_(GlobalWrapper.writes) {}
kel::cgi_detail::UncountedWrites::~UncountedWrites() { GlobalWrapper.writes = before_; }

void cgiwrap_read(char *buf, int buf_len, int *read_len) {
  // Nothing asked, nothing read: a host's callback is never called for
  // no bytes, which some take for a request to block or report the end.
  if (buf_len <= 0) {
    *read_len = 0;
    return;
  }
  if (GlobalWrapper.read_cb) {
    *read_len = GlobalWrapper.read_cb(GlobalWrapper.host_data, buf, buf_len);
    return;
  }
  // Standard input gets a 64 KiB buffer before its first read, so that the
  // body readers' reads of a few KiB cost a copy out of the stdio buffer
  // rather than a system call each. A stream that has a buffer already
  // has been read from or set up by the program, and is left alone; a
  // host's read callback never touches standard input at all.
  static char stdin_block[64 * 1024];
  if (__fbufsize(stdin) == 0) setvbuf(stdin, stdin_block, _IOFBF, sizeof stdin_block);
  *read_len = static_cast<int>(fread(buf, 1, static_cast<size_t>(buf_len), stdin));
}
