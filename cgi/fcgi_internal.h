// Internal to cgi/fcgi: libfcgi's function table, a FastCGI request as
// the gateway sees it, and what the serving loop and the entry points share.
#pragma once

#include <fcgiapp.h>

#include <string>
#include <vector>

#include "cgi/env_index_internal.h"
#include "cgi/fcgi.h"

namespace kel::fcgi_detail {

// libfcgi is loaded when the loop first serves FastCGI, not linked: a
// plain CGI process, which never speaks the protocol, would otherwise pay
// for loading and relocating it on every request. Only the types and
// constants of fcgiapp.h are used at compile time; every function is
// reached through a pointer of its declared type.
struct Fcgi {
  decltype(&FCGX_Init) Init;
  decltype(&FCGX_OpenSocket) OpenSocket;
  decltype(&FCGX_InitRequest) InitRequest;
  decltype(&FCGX_Accept_r) Accept_r;
  decltype(&FCGX_Finish_r) Finish_r;
  decltype(&FCGX_Free) Free;
  decltype(&FCGX_Detach) Detach;
  decltype(&FCGX_GetParam) GetParam;
  decltype(&FCGX_GetStr) GetStr;
  decltype(&FCGX_GetError) GetError;
  decltype(&FCGX_HasSeenEOF) HasSeenEOF;
  decltype(&FCGX_PutStr) PutStr;
  decltype(&FCGX_PutChar) PutChar;
};

// Set by load_fcgi; everything that runs a FastCGI request runs after it.
extern const Fcgi *fx;

// Loads libfcgi.so.0 and fills fx, once per process. Raises KERR_SYSTEM
// when the library or one of its functions is missing.
KELERR *load_fcgi();

constexpr int kListenBacklog = 128;

// The parameters of a request, indexed by name, built on the first
// lookup of a request. A request with more parameters than the index
// takes is scanned.
class ParamIndex {
 public:
  void clear() { built_ = false; }

  // The value of name in params (NAME=VALUE entries, the first of a name
  // counts, as for FCGX_GetParam), or null.
  const char *find(char **params, const char *name) {
    const kel::cgi_detail::EnvIndex *found = index(params);
    return found ? found->find(name) : fx->GetParam(name, params);
  }

  // The index of params, or null when they are more than it takes.
  const kel::cgi_detail::EnvIndex *index(char **params) {
    if (!built_) {
      indexed_ = index_.build(params);
      built_ = true;
    }
    return indexed_ ? &index_ : nullptr;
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

  void reset() {
    params.clear();
    env.clear();
    env_copied = false;
  }
};

// Answers the request just accepted on r: binds the gateway to it, runs
// handler, logs an error (with the page of cgi_error_response when nothing
// was written), and ends the request. Nothing of the request is left
// afterwards.
void answer(Request *r, HDF *config, SERVE_FUNC handler, void *data);

// Answers the one request of a plain CGI process, through the gateway as
// the program set it up, as answer does; an error goes to standard error.
void answer_cgi(HDF *config, SERVE_FUNC handler, void *data);

// Descriptor 0 is a listening socket (getpeername fails with ENOTCONN).
bool listening_on_stdin();

// KEL_FCGI_LISTEN when it is set and not empty, else null.
const char *listen_address();

// The FastCGI loop of fcgi_serve, on descriptor 0 or at KEL_FCGI_LISTEN.
KELERR *serve_fastcgi(HDF *config, SERVE_FUNC handler, void *data);

}  // namespace kel::fcgi_detail
