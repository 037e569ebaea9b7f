// Fuzz target for request intake: the input is split at the first NUL byte
// into a query string and a cookie header, then at the next into a form
// body, and fed to cgi_init and cgi_parse through an emulated gateway.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"

namespace {

struct Input {
  std::string query, cookie, body, length;
  size_t pos = 0;
};

Input *current;

char *fuzz_getenv(void *, const char *name) {
  const std::string *v = nullptr;
  if (!strcmp(name, "QUERY_STRING")) v = &current->query;
  else if (!strcmp(name, "HTTP_COOKIE")) v = &current->cookie;
  else if (!strcmp(name, "CONTENT_LENGTH")) v = &current->length;
  else if (!strcmp(name, "REQUEST_METHOD")) return strdup("POST");
  else if (!strcmp(name, "CONTENT_TYPE")) return strdup("application/x-www-form-urlencoded");
  return v ? strdup(v->c_str()) : nullptr;
}

int fuzz_read(void *, char *buf, int len) {
  size_t n = std::min(static_cast<size_t>(len), current->body.size() - current->pos);
  memcpy(buf, current->body.data() + current->pos, n);
  current->pos += n;
  return static_cast<int>(n);
}

int fuzz_writef(void *, const char *, va_list) { return 0; }
int fuzz_write(void *, const char *, int len) { return len; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  Input in;
  size_t a = text.find('\0');
  in.query = text.substr(0, a);
  if (a != std::string::npos) {
    size_t b = text.find('\0', a + 1);
    in.cookie = text.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (b != std::string::npos) in.body = text.substr(b + 1);
  }
  in.length = std::to_string(in.body.size());
  current = &in;
  cgiwrap_init_emu(nullptr, fuzz_read, fuzz_writef, fuzz_write, fuzz_getenv,
                   nullptr, nullptr);
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, nullptr);
  if (!err) err = cgi_parse(cgi);
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  return 0;
}
