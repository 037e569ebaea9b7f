// A request of many name=value pairs, served in-process through an
// emulated gateway, shared by the decoding benchmark and the instruction
// counter.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"

namespace kel_bench {

struct Request {
  std::string query;
  std::string body;
  std::string length;
  size_t pos = 0;
};

inline Request *current = nullptr;

inline char *bench_getenv(void *, const char *name) {
  if (strcmp(name, "QUERY_STRING") == 0 && !current->query.empty()) {
    return strdup(current->query.c_str());
  }
  if (!current->body.empty()) {
    if (strcmp(name, "REQUEST_METHOD") == 0) return strdup("POST");
    if (strcmp(name, "CONTENT_TYPE") == 0) {
      return strdup("application/x-www-form-urlencoded");
    }
    if (strcmp(name, "CONTENT_LENGTH") == 0) return strdup(current->length.c_str());
  }
  return nullptr;
}

inline int bench_read(void *, char *buf, int len) {
  size_t n = std::min(static_cast<size_t>(len), current->body.size() - current->pos);
  memcpy(buf, current->body.data() + current->pos, n);
  current->pos += n;
  return static_cast<int>(n);
}

inline std::string make_pairs(int count, bool repeated) {
  std::string s;
  for (int i = 0; i < count; i++) {
    if (i) s += '&';
    s += repeated ? "name" : "name" + std::to_string(i);
    s += "=value%20" + std::to_string(i);
  }
  return s;
}

// Sets up req for count pairs, as a query string or as a form body, and
// installs the gateway.
inline void prepare(Request &req, int count, bool repeated, bool form) {
  std::string pairs = make_pairs(count, repeated);
  if (form) {
    req.body = pairs;
    req.length = std::to_string(pairs.size());
  } else {
    req.query = pairs;
  }
  current = &req;
  cgiwrap_init_emu(nullptr, bench_read, nullptr, nullptr, bench_getenv, nullptr,
                   nullptr);
}

// One request from cgi_init to cgi_destroy; the error, if any.
inline KELERR *serve(Request &req, bool form) {
  req.pos = 0;
  CGI *cgi = nullptr;
  KELERR *err = cgi_init(&cgi, nullptr);
  if (!err && form) err = cgi_parse(cgi);
  cgi_destroy(&cgi);
  return err;
}

}  // namespace kel_bench
