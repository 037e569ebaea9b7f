// The signing keys of a request: read from the key files named under
// "Config.", checked, turned into keys, and wiped when the record goes; a
// FastCGI process keeps them between requests while the files stay as
// they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "cgi/cgi_internal.h"
#include "cgi/file_identity_internal.h"
#include "cgi/resident_internal.h"
#include "cgi/secret_internal.h"
#include "util/fd_internal.h"

#define KERR_SOURCE "cgi/secret"

namespace {

using kel::Fd;

// A key file holds at least as many bytes as the key it makes; more is
// welcome (a text of hex digits), but not a file of any size, which would
// be a wrong path more likely than a key.
constexpr size_t kMinKeyFile = 32;
constexpr size_t kMaxKeyFile = 4096;

// The file's bytes are not used as the key itself: the key is a MAC of a
// fixed label under them, so that a file of any length gives a key of the
// one length HMAC-SHA256 takes best, and the file's bytes can be wiped at
// once.
constexpr char kKeyLabel[] = "kelcgi cookie signing key";

// Wipes a buffer of key bytes however the function that holds it returns.
class Wiped {
 public:
  Wiped(void *p, size_t n) : p_(p), n_(n) {}
  ~Wiped() { sodium_memzero(p_, n_); }
  Wiped(const Wiped &) = delete;
  Wiped &operator=(const Wiped &) = delete;

 private:
  void *p_;
  size_t n_;
};

// Reads the key file at path into out; *read_st, when given, is the
// status of the file as read.
KELERR *read_key_file(const char *key, const char *path, unsigned char *out,
                      struct stat *read_st = nullptr) {
  // O_NONBLOCK: opening a FIFO named by mistake must not wait for a writer.
  Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return KERR_RAISE_ERRNO(KERR_IO, "Unable to open %s file %s", key, path);
  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to stat %s file %s", key, path);
  if (!S_ISREG(st.st_mode))
    return KERR_RAISE(KERR_ASSERT, "%s file %s is not a regular file", key, path);
  // Anyone who can read the key can sign cookies the program trusts, and
  // anyone who can write it can choose the key.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return KERR_RAISE(KERR_ASSERT,
                      "%s file %s may be read or written by its group or others "
                      "(mode %03o): chmod 600 it",
                      key, path, static_cast<unsigned>(st.st_mode & 0777));

  unsigned char bytes[kMaxKeyFile + 1];
  Wiped wipe_bytes(bytes, sizeof bytes);
  size_t len = 0;
  while (len < sizeof bytes) {
    ssize_t n = read(fd.get(), bytes + len, sizeof bytes - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KERR_RAISE_ERRNO(KERR_IO, "Unable to read %s file %s", key, path);
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  if (len < kMinKeyFile)
    return KERR_RAISE(KERR_ASSERT, "%s file %s holds %zu bytes, fewer than the %zu of a key",
                      key, path, len, kMinKeyFile);
  if (len > kMaxKeyFile)
    return KERR_RAISE(KERR_ASSERT, "%s file %s holds more than %zu bytes: not a key file", key,
                      path, kMaxKeyFile);

  crypto_auth_hmacsha256_state state;
  Wiped wipe_state(&state, sizeof state);
  crypto_auth_hmacsha256_init(&state, bytes, len);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(kKeyLabel),
                                sizeof kKeyLabel - 1);
  crypto_auth_hmacsha256_final(&state, out);
  if (read_st) *read_st = st;
  return nullptr;
}

// A file may be kept only once its modification time is safely in the
// past: a second write within the granularity of file times would leave
// both the time and (for a key of the same length) the size unchanged.
bool settled(const struct stat &st) {
  timespec now;
  return clock_gettime(CLOCK_REALTIME, &now) == 0 && st.st_mtim.tv_sec < now.tv_sec - 1;
}

}  // namespace

namespace kel::cgi_detail {

KELERR *KeptKeys::get(int slot, const char *setting, const char *path, unsigned char *out) {
  Kept &kept = kept_[slot];
  struct stat st;
  // The mode is looked at on every request: chmod changes neither the
  // file's time nor its size, and a key that others may read is refused
  // at once (by read_key_file below, with its message).
  if (kept.valid && kept.path == path && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
      !(st.st_mode & (S_IRWXG | S_IRWXO)) &&
      same_file(st, kept.dev, kept.ino, kept.size, kept.mtime)) {
    memcpy(out, kept.key, sizeof kept.key);
    return nullptr;
  }
  drop(kept);
  if (KELERR *err = read_key_file(setting, path, out, &st)) return KERR_PASS(err);
  if (!settled(st)) return nullptr;
  try {
    kept.path = path;
  } catch (const std::bad_alloc &) {
    return nullptr;  // not kept: read again next time
  }
  kept.dev = st.st_dev;
  kept.ino = st.st_ino;
  kept.size = st.st_size;
  kept.mtime = st.st_mtim;
  memcpy(kept.key, out, sizeof kept.key);
  kept.valid = true;
  return nullptr;
}

void KeptKeys::drop(Kept &kept) {
  sodium_memzero(kept.key, sizeof kept.key);
  kept.valid = false;
}

void KeptKeys::forget(int slot) { drop(kept_[slot]); }

void KeptKeys::clear() {
  for (Kept &kept : kept_) drop(kept);
}

KELERR *secrets_of(CGI *cgi, kel_cgi_secrets **out) {
  if (cgi->secrets == nullptr) {
    cgi->secrets = static_cast<kel_cgi_secrets *>(kel_calloc(1, sizeof(kel_cgi_secrets)));
    if (cgi->secrets == nullptr)
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate the request's keys");
  }
  *out = cgi->secrets;
  return nullptr;
}

namespace {

// The key of one file: the process's kept one in FastCGI, else read now.
KELERR *key_of(int slot, const char *setting, const char *path, unsigned char *out) {
  Resident *resident = current_resident();
  KELERR *err = resident ? resident->keys.get(slot, setting, path, out)
                         : read_key_file(setting, path, out);
  return err ? KERR_PASS(err) : nullptr;
}

}  // namespace

KELERR *signing_keys(CGI *cgi, kel_cgi_secrets **out) {
  kel_cgi_secrets *s = nullptr;
  if (KELERR *err = secrets_of(cgi, &s)) return KERR_PASS(err);
  if (s->key_count == 0) {
    const char *current = hdf_get_value(cgi->hdf, "Config.SecretFile", nullptr);
    const char *previous = hdf_get_value(cgi->hdf, "Config.SecretFile.Previous", nullptr);
    if (current == nullptr || *current == '\0')
      return KERR_RAISE(KERR_ASSERT,
                        "Config.SecretFile is not set: signed cookies need a key file");
    if (sodium_init() < 0) return KERR_RAISE(KERR_SYSTEM, "libsodium could not be initialised");
    const bool rotating = previous && *previous;
    KELERR *err = key_of(0, "Config.SecretFile", current, s->key[0]);
    if (!err && rotating) err = key_of(1, "Config.SecretFile.Previous", previous, s->key[1]);
    // Once a rotation is over, the process keeps no copy of the old key.
    if (Resident *resident = current_resident(); resident && !rotating) resident->keys.forget(1);
    if (err) {
      sodium_memzero(s->key, sizeof s->key);
      return KERR_PASS(err);
    }
    s->key_count = rotating ? 2 : 1;
  }
  *out = s;
  return nullptr;
}

void log_first_error(CGI *cgi, KELERR *err) {
  if (cgi->secrets == nullptr || !cgi->secrets->error_logged) {
    kerr_log_error(err);
    if (cgi->secrets) cgi->secrets->error_logged = true;
  }
  kerr_ignore(&err);
}

void free_secrets(CGI *cgi) {
  kel_cgi_secrets *s = cgi->secrets;
  if (s == nullptr) return;
  for (kel_verified_cookie *v = s->verified; v != nullptr;) {
    kel_verified_cookie *next = v->next;
    free(v->name);
    free(v->value);
    free(v);
    v = next;
  }
  sodium_memzero(s, sizeof *s);
  free(s);
  cgi->secrets = nullptr;
}

}  // namespace kel::cgi_detail
