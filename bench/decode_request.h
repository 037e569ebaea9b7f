// A request of many name=value pairs (a query string, a URL-encoded form
// body or a multipart/form-data body of plain fields), served in-process
// through an emulated gateway, shared by the decoding benchmark and the
// instruction counter.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"

namespace kel_bench {

// Where the pairs travel.
enum class Source { Query, Form, Multipart };

constexpr const char kBoundary[] = "XyZzY";

struct Request {
  std::string query;
  std::string type;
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
      return strdup(current->type.c_str());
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

// One plain field part per pair, then the closing line.
inline std::string make_parts(int count, bool repeated) {
  std::string s;
  for (int i = 0; i < count; i++) {
    s += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"";
    s += repeated ? "name" : "name" + std::to_string(i);
    s += "\"\r\n\r\nvalue " + std::to_string(i) + "\r\n";
  }
  return s + "--" + kBoundary + "--\r\n";
}

// Sets up req for count pairs sent the way source says, and installs the
// gateway.
inline void prepare(Request &req, int count, bool repeated, Source source) {
  switch (source) {
    case Source::Query:
      req.query = make_pairs(count, repeated);
      break;
    case Source::Form:
      req.body = make_pairs(count, repeated);
      req.type = "application/x-www-form-urlencoded";
      break;
    case Source::Multipart:
      req.body = make_parts(count, repeated);
      req.type = std::string("multipart/form-data; boundary=") + kBoundary;
      break;
  }
  req.length = std::to_string(req.body.size());
  current = &req;
  cgiwrap_init_emu(nullptr, bench_read, nullptr, nullptr, bench_getenv, nullptr,
                   nullptr);
}

// One request from cgi_init to cgi_destroy; the error, if any. The
// request limits are lifted so that every pair is stored: 100,000 parts
// are past the default "Config.Upload.MaxParts".
inline KELERR *serve(Request &req) {
  req.pos = 0;
  CGI *cgi = nullptr;
  HDF *config = nullptr;
  KELERR *err = hdf_init(&config);
  if (!err) err = hdf_set_value(config, "Config.Upload.MaxParts", "0");
  if (!err) err = hdf_set_value(config, "Config.MaxFormSize", "0");
  if (!err) err = cgi_init(&cgi, config);
  if (err) {
    hdf_destroy(&config);
    return err;
  }
  if (!req.body.empty()) err = cgi_parse(cgi);
  cgi_destroy(&cgi);
  return err;
}

}  // namespace kel_bench
