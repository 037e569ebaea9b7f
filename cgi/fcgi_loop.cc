// The serving loop of a FastCGI process: where it listens, the
// connections it watches and keeps, and how it stops (SIGTERM, a limit).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/fcgi_internal.h"
#include "cgi/resident_internal.h"

#define KERR_SOURCE "cgi/fcgi_loop"

namespace kel::fcgi_detail {

bool listening_on_stdin() {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  return getpeername(0, reinterpret_cast<sockaddr *>(&addr), &len) != 0 && errno == ENOTCONN;
}

const char *listen_address() {
  const char *address = getenv("KEL_FCGI_LISTEN");
  return address && *address ? address : nullptr;
}

}  // namespace kel::fcgi_detail

namespace {

using namespace kel::fcgi_detail;

// SIGTERM, the signal process managers stop a server with. libfcgi's own
// handler interrupts whatever system call is running, so a request waiting
// for the rest of its body would lose it and answer a broken request. The
// loop therefore takes SIGTERM over (unless the program handles it
// itself): calls that the signal interrupts while a request runs restart,
// and the loop ends after the answer; the wait for the next request
// unblocks the signal for its own duration only, so a signal that arrives
// just before the wait still ends it.
volatile sig_atomic_t stop_requested = 0;

void on_sigterm(int) { stop_requested = 1; }

// SIGHUP, the signal that asks a daemon to read its files again: the
// loop drops the templates it keeps before the next request (unless the
// program handles SIGHUP itself, or ignores it).
volatile sig_atomic_t reload_requested = 0;

void on_sighup(int) { reload_requested = 1; }

// Whether the program left sig to its default; looked at before
// FCGX_Init, which installs libfcgi's handlers.
bool left_to_default(int sig) {
  struct sigaction old;
  return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
         !(old.sa_flags & SA_SIGINFO);
}

// Installs handler for sig, so that the calls it interrupts restart.
void take_over(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// A signal the loop takes over, unless the program handles or ignores it
// itself (as it stood before FCGX_Init, which installs libfcgi's handlers).
class SignalGuard {
 public:
  SignalGuard(int sig, void (*handler)(int))
      : sig_(sig), handler_(handler), managed_(left_to_default(sig)) {}
  // Replaces libfcgi's handler; called after FCGX_Init.
  void install() {
    if (managed_) take_over(sig_, handler_);
  }

 protected:
  bool managed() const { return managed_; }

 private:
  int sig_;
  void (*handler_)(int);
  bool managed_;
};

class SigtermGuard : public SignalGuard {
 public:
  SigtermGuard() : SignalGuard(SIGTERM, on_sigterm) {}
  // poll() that SIGTERM ends (with EINTR), also when it came before.
  int wait(pollfd *fds, nfds_t n, int timeout_ms) {
    if (!managed()) return poll(fds, n, timeout_ms);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &old);
    int ready = -1;
    errno = EINTR;
    if (!stop_requested) {
      sigset_t during = old;
      sigdelset(&during, SIGTERM);
      timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
      ready = ppoll(fds, n, timeout_ms < 0 ? nullptr : &ts, &during);
    }
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return ready;
  }
  bool stopped() const { return managed() && stop_requested; }
};

// The address of KEL_FCGI_LISTEN as FCGX_OpenSocket takes it. A port
// alone ("9000", ":9000") is a port of the loopback address, so that a
// worker never listens where other hosts reach it unless its address says
// so ("*:9000" is every address); "unix:PATH" is the Unix socket PATH, and
// so is any text without ":PORT".
std::string socket_address(const char *text) {
  std::string_view s = text;
  if (s.starts_with("unix:")) return std::string(s.substr(5));
  std::string_view port = s.starts_with(':') ? s.substr(1) : s;
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  return digits ? "127.0.0.1:" + std::string(port) : std::string(s);
}

constexpr char kListenFailed[] = "Unable to listen on %s";
// While it waits, the loop looks this often whether its Unix socket's
// path still names its socket.
constexpr int kWatchMs = 1000;
// Connections the server keeps open between requests that one process
// holds; a connection past that is closed after its request.
constexpr size_t kMaxKept = 64;
// The bytes of template files whose parsed form a process keeps, unless
// "Config.FastCGI.TemplateCache" says otherwise.
constexpr int kTemplateCacheBytes = 4 << 20;

int template_cache_bytes(HDF *config) {
  return config ? hdf_get_int_value(config, "Config.FastCGI.TemplateCache", kTemplateCacheBytes)
                : kTemplateCacheBytes;
}

// The Unix socket path the loop listens on, watched while it waits: a
// process whose path was removed or taken by another socket (a worker
// started in its place) can never get a connection again, and ends
// instead of waiting for ever.
class SocketPath {
 public:
  // Looks at the listening socket; a TCP socket, an abstract name or a
  // path that does not name the socket (relative to another directory)
  // is not watched.
  void watch(int sock, bool own) {
    sockaddr_un addr;
    socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
        len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
      return;
    }
    path_.assign(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
    struct stat st;
    if (stat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      path_.clear();
      return;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    own_ = own;
  }
  bool watched() const { return !path_.empty(); }
  const char *path() const { return path_.c_str(); }
  bool gone() const {
    struct stat st;
    return watched() && (stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_);
  }
  // Removes the path of a socket the loop opened itself, unless another
  // socket has taken it: a server's connect then fails at once and it
  // turns to another worker.
  void remove() {
    if (own_ && watched() && !gone()) unlink(path_.c_str());
    own_ = false;
  }

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool own_ = false;
};

// The serving loop: the listening socket, and the connections a server
// keeps open between requests (FCGI_KEEP_CONN; nginx's fastcgi_keep_conn
// with an upstream keepalive pool), each with a request record of its
// own. One request is served at a time, but every connection is watched:
// a server that keeps one connection idle and sends its next request on
// another would otherwise wait on the second until it closed the first.
class Loop {
 public:
  Loop(int sock, HDF *config, SERVE_FUNC handler, void *data, SigtermGuard &sigterm)
      : sock_(sock), config_(config), handler_(handler), data_(data), sigterm_(sigterm),
        resident_(template_cache_bytes(config)) {
    max_requests_ = config ? hdf_get_int_value(config, "Config.FastCGI.MaxRequests", 0) : 0;
  }
  ~Loop() {
    for (Request *r : kept_) close_slot(r);
    if (fresh_) close_slot(fresh_);
  }

  KELERR *run(bool own_socket) {
    // Accepting never waits: a connection that another process sharing
    // the socket took first, or that libfcgi refused (FCGI_WEB_SERVER_ADDRS),
    // leaves FCGX_Accept_r with EAGAIN instead of a wait in accept() while
    // kept connections have requests. Accepted sockets do not inherit the
    // flag.
    int flags = fcntl(sock_, F_GETFL);
    if (flags < 0 || fcntl(sock_, F_SETFL, flags | O_NONBLOCK) != 0) {
      return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to prepare the FastCGI socket");
    }
    path_.watch(sock_, own_socket);
    try {
      kept_.reserve(kMaxKept);
      fds_.reserve(kMaxKept + 1);
    } catch (const std::bad_alloc &) {
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate the FastCGI connections");
    }
    if (!(fresh_ = new_slot())) return KERR_RAISE(KERR_SYSTEM, "Unable to prepare a FastCGI request");
    KELERR *err = serve_until_stopped();
    // Whatever the reason, requests already waiting are answered before
    // the process goes.
    path_.remove();
    drain();
    return KERR_PASS(err);
  }

 private:
  bool done() const { return sigterm_.stopped() || (max_requests_ > 0 && served_ >= max_requests_); }

  KELERR *serve_until_stopped() {
    while (!done()) {
      fds_.clear();
      fds_.push_back({sock_, POLLIN, 0});
      for (Request *r : kept_) fds_.push_back({r->fcgx.ipcFd, POLLIN, 0});
      int ready = sigterm_.wait(fds_.data(), fds_.size(), path_.watched() ? kWatchMs : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to wait for FastCGI connections");
      }
      if (ready == 0) {
        if (path_.gone()) return KERR_RAISE(KERR_SYSTEM, "The FastCGI socket %s was removed or replaced", path_.path());
        continue;
      }
      // kept_ changes as connections end and are kept; fds_ is the round's
      // snapshot, in the order of kept_ after the listening socket.
      size_t keep = 0;
      for (size_t i = 0; i < kept_.size(); i++) {
        Request *r = kept_[i];
        if (fds_[i + 1].revents && !done() && !next_on(r)) {
          close_slot(r);
          continue;
        }
        kept_[keep++] = r;
      }
      kept_.resize(keep);
      if (fds_[0].revents && !done()) {
        int rc = serve(fresh_);
        if (rc < 0 && rc != -EAGAIN && rc != -EWOULDBLOCK) return accept_failed(rc);
        if (rc == 0) keep_fresh();
      }
    }
    return nullptr;
  }

  // The requests waiting at the moment the loop ends: one on each kept
  // connection that has one, and the connections in the listening
  // socket's queue (at most a backlog's worth, so that a server that
  // goes on connecting cannot hold the process).
  void drain() {
    fds_.clear();
    for (Request *r : kept_) fds_.push_back({r->fcgx.ipcFd, POLLIN, 0});
    if (!fds_.empty() && poll(fds_.data(), fds_.size(), 0) > 0) {
      for (size_t i = 0; i < kept_.size(); i++) {
        if (fds_[i].revents) next_on(kept_[i]);
      }
    }
    for (int n = 0; n < kListenBacklog && fresh_; n++) {
      pollfd listen = {sock_, POLLIN, 0};
      if (poll(&listen, 1, 0) <= 0 || serve(fresh_) < 0) break;
      if (fresh_->fcgx.ipcFd >= 0) fx->Free(&fresh_->fcgx, 1);
    }
  }

  // The next request on a kept connection; false when the connection has
  // ended. (With no connection left, FCGX_Accept_r turns to the listening
  // socket, which has nothing or a new connection for this record.)
  bool next_on(Request *r) { return serve(r) == 0 && r->fcgx.ipcFd >= 0; }

  // Accepts the next request on r (its kept connection, else a new one)
  // and answers it; FCGX_Accept_r's result.
  int serve(Request *r) {
    int rc = fx->Accept_r(&r->fcgx);
    if (rc < 0) return rc;
    if (reload_requested) {
      reload_requested = 0;
      resident_.templates.clear();
      resident_.keys.clear();
    }
    kel::cgi_detail::ResidentBinding bound(&resident_);
    answer(r, config_, handler_, data_);
    served_++;
    return 0;
  }

  // After a request on a new connection: a connection the server keeps
  // open joins the watched ones and a new record takes the socket. Past
  // kMaxKept connections, or out of memory, the connection is closed.
  void keep_fresh() {
    if (fresh_->fcgx.ipcFd < 0) return;
    Request *next = kept_.size() < kMaxKept ? new_slot() : nullptr;
    if (!next) {
      fx->Free(&fresh_->fcgx, 1);
      return;
    }
    kept_.push_back(fresh_);
    fresh_ = next;
  }

  Request *new_slot() {
    Request *r = new (std::nothrow) Request();
    if (r && fx->InitRequest(&r->fcgx, sock_, 0) != 0) {
      delete r;
      r = nullptr;
    }
    return r;
  }

  // Closes the slot's connection, at once: an idle connection holds no
  // unread input that would make the kernel reset it.
  void close_slot(Request *r) {
    if (r->fcgx.ipcFd >= 0) fx->Detach(&r->fcgx);
    fx->Free(&r->fcgx, 1);
    delete r;
  }

  KELERR *accept_failed(int rc) {
    return KERR_RAISE(KERR_SYSTEM, "Unable to accept FastCGI connections: %s",
                      rc == -9999 ? "unknown error" : strerror(-rc));
  }

  int sock_;
  HDF *config_;
  SERVE_FUNC handler_;
  void *data_;
  SigtermGuard &sigterm_;
  int max_requests_ = 0;
  int served_ = 0;
  kel::cgi_detail::Resident resident_;
  SocketPath path_;
  Request *fresh_ = nullptr;
  std::vector<Request *> kept_;
  std::vector<pollfd> fds_;
};

}  // namespace

namespace kel::cgi_detail {

namespace {

// Set only while the loop answers a request, like the gateway's binding.
Resident *g_resident = nullptr;

}  // namespace

Resident *current_resident() { return g_resident; }

ResidentBinding::ResidentBinding(Resident *resident) { g_resident = resident; }
ResidentBinding::~ResidentBinding() { g_resident = nullptr; }

}  // namespace kel::cgi_detail

namespace kel::fcgi_detail {

KELERR *serve_fastcgi(HDF *config, SERVE_FUNC handler, void *data) {
  KELERR *err = load_fcgi();
  if (err) return KERR_PASS(err);
  SigtermGuard sigterm;
  SignalGuard sighup(SIGHUP, on_sighup);
  if (fx->Init() != 0) return KERR_RAISE(KERR_SYSTEM, "Unable to initialise libfcgi");
  sigterm.install();
  sighup.install();
  int sock = 0;
  bool own = false;
  if (const char *address = listen_address(); address && !listening_on_stdin()) {
    std::string bind_to;
    try {
      bind_to = socket_address(address);
    } catch (const std::bad_alloc &) {
      return KERR_RAISE(KERR_NOMEM, kListenFailed, address);
    }
    sock = fx->OpenSocket(bind_to.c_str(), kListenBacklog);
    if (sock < 0) return KERR_RAISE_ERRNO(KERR_SYSTEM, kListenFailed, address);
    own = true;
  }
  Loop loop(sock, config, handler, data, sigterm);
  err = loop.run(own);
  if (own) close(sock);
  return KERR_PASS(err);
}

}  // namespace kel::fcgi_detail
