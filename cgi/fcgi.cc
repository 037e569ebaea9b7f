// The request loop: plain CGI answers once; FastCGI accepts requests
// through libfcgi and binds the gateway's callbacks to each in turn.
#include "cgi/fcgi.h"

#include <dlfcn.h>
#include <fcgiapp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cgi/env_index_internal.h"

#define KERR_SOURCE "cgi/fcgi"

namespace {

// libfcgi is loaded when the loop first serves FastCGI, not linked: a
// plain CGI process, which never speaks the protocol, would otherwise pay
// for loading and relocating it on every request. Only the types and
// constants of fcgiapp.h are used at compile time; every function is
// reached through a pointer of its declared type.
constexpr char kFcgiSoname[] = "libfcgi.so.0";

struct Fcgi {
  decltype(&FCGX_Init) Init;
  decltype(&FCGX_OpenSocket) OpenSocket;
  decltype(&FCGX_InitRequest) InitRequest;
  decltype(&FCGX_Accept_r) Accept_r;
  decltype(&FCGX_Finish_r) Finish_r;
  decltype(&FCGX_Free) Free;
  decltype(&FCGX_Detach) Detach;
  decltype(&FCGX_ShutdownPending) ShutdownPending;
  decltype(&FCGX_GetParam) GetParam;
  decltype(&FCGX_GetStr) GetStr;
  decltype(&FCGX_GetError) GetError;
  decltype(&FCGX_HasSeenEOF) HasSeenEOF;
  decltype(&FCGX_PutStr) PutStr;
  decltype(&FCGX_PutChar) PutChar;
};

// Set once libfcgi is loaded; everything below that runs a FastCGI
// request runs after that.
const Fcgi *fx = nullptr;

template <typename F>
bool resolve(void *lib, const char *name, F *fn) {
  *fn = reinterpret_cast<F>(dlsym(lib, name));
  return *fn != nullptr;
}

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
  KEL_FCGX(ShutdownPending);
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

constexpr int kListenBacklog = 128;
// Body bytes a handler left unread that the loop reads and drops itself
// before the connection closes.
constexpr int kFinishDrain = 64 * 1024;
constexpr char kBare500[] =
    "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n"
    "Internal Server Error\n";

// The parameters of a request, indexed by name, built on the first
// lookup of a request. A request with more parameters than the index
// takes is scanned.
class ParamIndex {
 public:
  void clear() { built_ = false; }

  // The value of name in params (NAME=VALUE entries, the first of a name
  // counts, as for FCGX_GetParam), or null.
  const char *find(char **params, const char *name) {
    if (!built_) {
      indexed_ = index_.build(params);
      built_ = true;
    }
    return indexed_ ? index_.find(name) : fx->GetParam(name, params);
  }

 private:
  kel::cgi_detail::EnvIndex index_;
  bool built_ = false;
  bool indexed_ = false;
};

// One FastCGI request as the gateway sees it, the host_data of the
// callbacks while the request runs. The parameters are read in place
// until the program sets a variable; from then on this request works on
// its own copy.
struct Request {
  FCGX_Request fcgx;
  ParamIndex params;
  std::vector<std::string> env;  // NAME=VALUE, valid when env_copied
  bool env_copied = false;
  long long bytes_out = 0;

  void reset() {
    params.clear();
    env.clear();
    env_copied = false;
    bytes_out = 0;
  }
};

Request *self(void *p) { return static_cast<Request *>(p); }

int read_cb(void *p, char *buf, int len) {
  FCGX_Stream *in = self(p)->fcgx.in;
  int n = fx->GetStr(buf, len, in);
  if (n < len && fx->GetError(in) != 0) return -1;
  return n;
}

int write_cb(void *p, const char *buf, int len) {
  Request *r = self(p);
  if (len <= 0) return len;
  int n = fx->PutStr(buf, len, r->fcgx.out);
  if (n > 0) r->bytes_out += n;
  return n;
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

void bind(Request *r) {
  r->reset();
  cgiwrap_init_emu(r, read_cb, writef_cb, write_cb, getenv_cb, putenv_cb, iterenv_cb);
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

// One request through the handler; r is null for plain CGI.
void run_one(Request *r, HDF *config, SERVE_FUNC handler, void *data) {
  CGI *cgi = nullptr;
  KELERR *err = new_record(config, &cgi);
  bool answered = false;
  if (!err) {
    err = KERR_PASS(handler(cgi, data));
    answered = !r || r->bytes_out > 0;
  }
  cgi_destroy(&cgi);
  if (!err) return;
  log_error(r, err);
  kerr_ignore(&err);
  if (!answered) {
    err = cgiwrap_write(kBare500, static_cast<int>(sizeof kBare500 - 1));
    kerr_ignore(&err);
  }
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

// SIGTERM, the signal process managers stop a server with. libfcgi's own
// handler interrupts whatever system call is running, so a request waiting
// for the rest of its body would lose it and answer a broken request. The
// loop therefore takes SIGTERM over (unless the program handles it
// itself): while it waits for a connection the signal interrupts the wait
// and ends the loop; while a request runs, the calls go on and the loop
// ends after the answer.
volatile sig_atomic_t stop_requested = 0;

void on_sigterm(int) {
  stop_requested = 1;
  fx->ShutdownPending();
}

class SigtermGuard {
 public:
  // Whether the program left SIGTERM to its default; looked at before
  // FCGX_Init, which installs libfcgi's handler.
  SigtermGuard() {
    struct sigaction old;
    managed_ = sigaction(SIGTERM, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
               !(old.sa_flags & SA_SIGINFO);
  }
  // While accepting, the signal interrupts accept(); while a request runs,
  // interrupted calls restart.
  void accepting(bool on) {
    if (!managed_) return;
    struct sigaction sa = {};
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = on ? 0 : SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
  }
  bool stopped() const { return managed_ && stop_requested; }

 private:
  bool managed_ = false;
};

bool listening_on_stdin() {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  return getpeername(0, reinterpret_cast<sockaddr *>(&addr), &len) != 0 && errno == ENOTCONN;
}

const char *listen_address() {
  const char *address = getenv("KEL_FCGI_LISTEN");
  return address && *address ? address : nullptr;
}

KELERR *serve_fastcgi(HDF *config, SERVE_FUNC handler, void *data) {
  KELERR *err = load_fcgi();
  if (err) return KERR_PASS(err);
  SigtermGuard sigterm;
  if (fx->Init() != 0) return KERR_RAISE(KERR_SYSTEM, "Unable to initialise libfcgi");
  int sock = 0;
  if (const char *address = listen_address(); address && !listening_on_stdin()) {
    sock = fx->OpenSocket(address, kListenBacklog);
    if (sock < 0) return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to listen on %s", address);
  }
  Request *r = new (std::nothrow) Request();
  if (!r) return KERR_RAISE(KERR_NOMEM, "Unable to allocate a FastCGI request");
  if (fx->InitRequest(&r->fcgx, sock, 0) != 0) {
    delete r;
    return KERR_RAISE(KERR_SYSTEM, "Unable to prepare a FastCGI request");
  }
  for (;;) {
    sigterm.accepting(true);
    int accepted = sigterm.stopped() ? -1 : fx->Accept_r(&r->fcgx);
    sigterm.accepting(false);
    if (accepted < 0) break;
    bind(r);
    run_one(r, config, handler, data);
    unbind(r);
    finish(r);
    if (sigterm.stopped()) break;
  }
  fx->Free(&r->fcgx, 1);
  delete r;
  return nullptr;
}

}  // namespace

extern "C" {

int fcgi_is_fastcgi(void) {
  return listening_on_stdin() || listen_address() != nullptr;
}

KELERR *fcgi_serve(HDF *config, SERVE_FUNC handler, void *data) {
  if (!fcgi_is_fastcgi()) {
    run_one(nullptr, config, handler, data);
    return nullptr;
  }
  return KERR_PASS(serve_fastcgi(config, handler, data));
}

}  // extern "C"
