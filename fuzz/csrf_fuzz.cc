// Fuzz target for the cross-site check and signed cookies: the input is
// split at NUL bytes into a method, a Host, an Origin, a Sec-Fetch-Site, a
// cookie header and an X-CSRF-Token header (an empty one is not sent), fed to cgi_csrf_check and
// cgi_cookie_verified through an emulated gateway, with a key file made
// once per process. The check must answer a pass or CGIForbidden, never
// another error; a verified value is the start of its cookie's text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"
#include "fuzz/fuzz_support.h"

namespace {

enum { kMethod, kHost, kOrigin, kSite, kCookie, kToken, kFields };
const char *const kEnv[kFields] = {"REQUEST_METHOD", "HTTP_HOST", "HTTP_ORIGIN",
                                   "HTTP_SEC_FETCH_SITE", "HTTP_COOKIE", "HTTP_X_CSRF_TOKEN"};

struct Input {
  std::string field[kFields];
  bool present[kFields] = {};
};

Input *current;

char *fuzz_getenv(void *, const char *name) {
  for (int i = 0; i < kFields; i++)
    if (strcmp(name, kEnv[i]) == 0)
      return current->present[i] ? strdup(current->field[i].c_str()) : nullptr;
  return nullptr;
}

// No body: a read callback of its own keeps the gateway off standard input.
int fuzz_read(void *, char *, int) { return 0; }

// The key: 32 bytes of "k", as the corpus's signed cookies were made with.
const char *key_file() {
  static char path[] = "/tmp/kel_fuzz_key_XXXXXX";
  static bool made = [] {
    int fd = mkstemp(path);
    if (fd < 0) abort();
    const std::string key(32, 'k');
    if (write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) abort();
    close(fd);
    atexit([] { unlink(path); });
    return true;
  }();
  (void)made;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  Input in;
  size_t pos = 0;
  for (int i = 0; i < kFields && pos <= text.size(); i++) {
    size_t end = text.find('\0', pos);
    if (end == std::string::npos) end = text.size();
    in.field[i] = text.substr(pos, end - pos);
    in.present[i] = end > pos;
    pos = end + 1;
  }
  current = &in;
  cgiwrap_init_emu(nullptr, fuzz_read, fuzz::discard_writef, fuzz::discard_write, fuzz_getenv, nullptr,
                   nullptr);
  HDF *hdf = nullptr;
  if (hdf_init(&hdf) || hdf_set_value(hdf, "Config.SecretFile", key_file())) abort();
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, hdf);
  if (err) {
    kerr_ignore(&err);
    hdf_destroy(&hdf);
    return 0;
  }
  err = cgi_csrf_check(cgi);
  if (err && !kerr_match(err, CGIForbidden)) abort();
  kerr_ignore(&err);
  for (const char *name : {"kel_csrf", "s"}) {
    const char *value = cgi_cookie_verified(cgi, name);
    std::string key = std::string("Cookie.") + name;
    const char *sent = hdf_get_value(cgi->hdf, key.c_str(), nullptr);
    if (value && (!sent || strncmp(sent, value, strlen(value)) != 0)) abort();
  }
  cgi_destroy(&cgi);
  return 0;
}
