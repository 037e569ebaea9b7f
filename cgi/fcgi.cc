// The request side of the loop: libfcgi loaded on first use, the
// gateway's callbacks over one FastCGI request, and the entry points.
#include "cgi/fcgi.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cgi/cgi_internal.h"
#include "cgi/fcgi_internal.h"

#define KERR_SOURCE "cgi/fcgi"

namespace {

constexpr char kFcgiSoname[] = "libfcgi.so.0";

template <typename F>
bool resolve(void *lib, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  return *fn != nullptr;
}

}  // namespace

namespace kel::fcgi_detail {

const Fcgi *fx = nullptr;

KELERR *load_fcgi() {
  static Fcgi loaded;
  if (fx) return nullptr;
  void *lib = dlopen(kFcgiSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char *why = dlerror();
    return KERR_RAISE(KERR_SYSTEM, "Unable to load %s (FastCGI needs libfcgi): %s", kFcgiSoname,
                      why ? why : "not found");
  }
  const char *missing = nullptr;
#define KEL_FCGX(name) \
  if (!missing && !resolve(lib, "FCGX_" #name, &loaded.name)) missing = "FCGX_" #name
  KEL_FCGX(Init);
  KEL_FCGX(OpenSocket);
  KEL_FCGX(InitRequest);
  KEL_FCGX(Accept_r);
  KEL_FCGX(Finish_r);
  KEL_FCGX(Free);
  KEL_FCGX(Detach);
  KEL_FCGX(GetParam);
  KEL_FCGX(GetStr);
  KEL_FCGX(GetError);
  KEL_FCGX(HasSeenEOF);
  KEL_FCGX(PutStr);
  KEL_FCGX(PutChar);
#undef KEL_FCGX
  if (missing) {
    dlclose(lib);
    return KERR_RAISE(KERR_SYSTEM, "Unable to load %s: it has no %s", kFcgiSoname, missing);
  }
  // The library stays loaded: its signal handlers and state live as long
  // as the process.
  fx = &loaded;
  return nullptr;
}

}  // namespace kel::fcgi_detail

namespace {

using namespace kel::fcgi_detail;

// Body bytes a handler left unread that the loop reads and drops itself
// before the connection closes.
constexpr int kFinishDrain = 64 * 1024;

Request *self(void *p) { return static_cast<Request *>(p); }

int read_cb(void *p, char *buf, int len) {
  FCGX_Stream *in = self(p)->fcgx.in;
  int n = fx->GetStr(buf, len, in);
  if (n < len && fx->GetError(in) != 0) return -1;
  return n;
}

int write_cb(void *p, const char *buf, int len) {
  if (len <= 0) return len;
  return fx->PutStr(buf, len, self(p)->fcgx.out);
}

// libfcgi's own formatter knows fewer conversions than the C library's,
// so the text is formatted here and written as bytes.
int writef_cb(void *p, const char *fmt, va_list ap) {
  char stack[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(stack, sizeof stack, fmt, copy);
  va_end(copy);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof stack) return write_cb(p, stack, n) == n ? 0 : -1;
  char *heap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (!heap) return -1;
  vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, ap);
  int r = write_cb(p, heap, n) == n ? 0 : -1;
  free(heap);
  return r;
}

// The entry for name in a NAME=VALUE list, or null.
const char *find_entry(const char *entry, const char *name, size_t len) {
  return strncmp(entry, name, len) == 0 && entry[len] == '=' ? entry + len + 1 : nullptr;
}

char *getenv_cb(void *p, const char *name) {
  Request *r = self(p);
  const char *value = nullptr;
  if (r->env_copied) {
    size_t len = strlen(name);
    for (const std::string &e : r->env) {
      if ((value = find_entry(e.c_str(), name, len))) break;
    }
  } else {
    value = r->params.find(r->fcgx.envp, name);
  }
  return value ? strdup(value) : nullptr;
}

int putenv_cb(void *p, const char *name, const char *value) {
  Request *r = self(p);
  try {
    if (!r->env_copied) {
      for (char **e = r->fcgx.envp; e && *e; e++) r->env.emplace_back(*e);
      r->env_copied = true;
    }
    std::string entry = std::string(name) + "=" + value;
    size_t len = strlen(name);
    for (std::string &e : r->env) {
      if (find_entry(e.c_str(), name, len)) {
        e = std::move(entry);
        return 0;
      }
    }
    r->env.push_back(std::move(entry));
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

int iterenv_cb(void *p, int index, char **name, char **value) {
  Request *r = self(p);
  const char *entry = nullptr;
  if (r->env_copied) {
    if (index >= 0 && static_cast<size_t>(index) < r->env.size()) entry = r->env[index].c_str();
  } else {
    for (int i = 0; r->fcgx.envp && r->fcgx.envp[i]; i++) {
      if (i == index) {
        entry = r->fcgx.envp[i];
        break;
      }
    }
  }
  const char *eq = entry ? strchr(entry, '=') : nullptr;
  if (!eq) return 0;
  *name = strndup(entry, eq - entry);
  *value = strdup(eq + 1);
  if (!*name || !*value) {
    free(*name);
    free(*value);
    *name = *value = nullptr;
    return 1;
  }
  return 0;
}

// The parameters as getenv_cb reads them, until the program sets one.
const kel::cgi_detail::EnvIndex *index_cb(void *p) {
  Request *r = self(p);
  return r->env_copied ? nullptr : r->params.index(r->fcgx.envp);
}

void bind(Request *r) {
  r->reset();
  kel::cgi_detail::cgiwrap_init_emu_indexed(r, read_cb, writef_cb, write_cb, getenv_cb, putenv_cb,
                                            iterenv_cb, index_cb);
}

void unbind(Request *r) {
  cgiwrap_init_emu(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  r->reset();
}

// Copies every node below from into to, values and order kept.
KELERR *copy_tree(HDF *from, HDF *to) {
  for (HDF *child = hdf_obj_child(from); child; child = hdf_obj_next(child)) {
    const char *name = hdf_obj_name(child);
    KELERR *err = hdf_set_value(to, name, hdf_obj_value(child));
    if (err) return KERR_PASS(err);
    if (hdf_obj_child(child)) {
      err = copy_tree(child, hdf_get_obj(to, name));
      if (err) return KERR_PASS(err);
    }
  }
  return nullptr;
}

// A fresh record whose tree starts as a copy of config.
KELERR *new_record(HDF *config, CGI **cgi) {
  *cgi = nullptr;
  HDF *hdf = nullptr;
  KELERR *err = hdf_init(&hdf);
  if (err) return KERR_PASS(err);
  if (config) err = copy_tree(config, hdf);
  // A failed cgi_init leaves the tree with its caller.
  if (!err) err = cgi_init(cgi, hdf);
  if (err) hdf_destroy(&hdf);
  return KERR_PASS(err);
}

// Where a request's failure is reported: the request's error stream, or
// standard error for plain CGI.
void log_error(Request *r, KELERR *err) {
  if (!r) {
    kerr_log_error(err);
    return;
  }
  STRING text;
  string_init(&text);
  kerr_error_traceback(err, &text);
  if (text.buf) {
    fx->PutStr(text.buf, text.len, r->fcgx.err);
    fx->PutChar('\n', r->fcgx.err);
  }
  string_clear(&text);
}

// One request through the handler; r is null for plain CGI. A handler
// that fails before it has written anything is answered with the page of
// cgi_error_response (413 for a request too large, 500 otherwise), its
// error logged: the server's own answer to a program that writes nothing
// differs from server to server (a 500 of its own, "End of script output
// before headers", a 502). One that has written something keeps its
// answer as it made it.
void run_one(Request *r, HDF *config, SERVE_FUNC handler, void *data) {
  CGI *cgi = nullptr;
  const unsigned long writes_before = kel::cgi_detail::cgiwrap_writes();
  KELERR *err = new_record(config, &cgi);
  if (!err) err = KERR_PASS(handler(cgi, data));
  if (err) {
    log_error(r, err);
    const bool answered =
        kel::cgi_detail::response_sent(cgi) || kel::cgi_detail::cgiwrap_writes() != writes_before;
    if (!answered) kel::cgi_detail::write_error_response(cgi, err);
    kerr_ignore(&err);
  }
  cgi_destroy(&cgi);
}

// Ends the request and closes its connection. Closing a socket that still
// holds unread input makes the kernel reset the connection, and the server
// may lose the end of the answer; libfcgi therefore closes gracefully: it
// shuts down its side and waits, up to two seconds, for the server to
// close the other. Under load that wait keeps a single-threaded process
// from the next request for a round trip of the server's event loop (five
// times fewer requests per second for a small page). So the loop reads
// what is left of the body itself, up to kFinishDrain bytes; once the end
// of the input has been seen nothing can be reset, and the connection is
// closed at once. A longer rest is left to libfcgi's graceful close.
void finish(Request *r) {
  char buf[4096];
  int drained = 0, n;
  while (drained <= kFinishDrain && (n = fx->GetStr(buf, sizeof buf, r->fcgx.in)) > 0) {
    drained += n;
  }
  if (fx->HasSeenEOF(r->fcgx.in) && drained <= kFinishDrain) fx->Detach(&r->fcgx);
  fx->Finish_r(&r->fcgx);
}

}  // namespace

namespace kel::fcgi_detail {

void answer(Request *r, HDF *config, SERVE_FUNC handler, void *data) {
  bind(r);
  run_one(r, config, handler, data);
  unbind(r);
  finish(r);
}

void answer_cgi(HDF *config, SERVE_FUNC handler, void *data) { run_one(nullptr, config, handler, data); }

}  // namespace kel::fcgi_detail

extern "C" {

int fcgi_is_fastcgi(void) {
  return kel::fcgi_detail::listening_on_stdin() || kel::fcgi_detail::listen_address() != nullptr;
}

KELERR *fcgi_serve(HDF *config, SERVE_FUNC handler, void *data) {
  if (!fcgi_is_fastcgi()) {
    kel::fcgi_detail::answer_cgi(config, handler, data);
    return nullptr;
  }
  return KERR_PASS(kel::fcgi_detail::serve_fastcgi(config, handler, data));
}

}  // extern "C"
