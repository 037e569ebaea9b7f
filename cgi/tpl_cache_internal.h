// Internal to cgi/: the parsed templates a FastCGI process keeps from one
// request to the next (cgi/resident_internal.h binds them to a request).
#pragma once

#include <list>
#include <string>
#include <unordered_map>

#include "cgi/cgi.h"

namespace kel_tpl {
enum class Page : uint8_t;
}

namespace kel::cgi_detail {

// Parsed templates by path, kept while every file each was parsed from
// (the template and its includes) has the identity (st_dev, st_ino),
// modification time and size it had when read; a changed one is parsed
// again. The files' sizes count against max_bytes; the least recently
// used template goes first, and one bigger than max_bytes is never kept.
// A kept template holds no request's data: its tree pointer is null
// between renderings.
class TemplateCache {
 public:
  explicit TemplateCache(long long max_bytes) : max_bytes_(max_bytes) {}
  ~TemplateCache() { clear(); }
  TemplateCache(const TemplateCache &) = delete;
  TemplateCache &operator=(const TemplateCache &) = delete;

  // The parsed template of path, for a page of the kind given whose values
  // are escaped or not, with cgi's string functions: the one kept when its files are
  // unchanged, else parsed now. *owned says who frees it: false, the
  // cache (render it and leave it); true, the caller (tpl_destroy). The
  // errors of tpl_parse_file; KERR_NOMEM.
  KELERR *get(CGI *cgi, const char *path, bool escaping, kel_tpl::Page page, TPLPARSE **tpl,
              bool *owned);

  // Drops every template.
  void clear();

 private:
  struct Entry {
    std::string key;
    TPLPARSE *tpl;
    long long bytes;
  };
  void drop(std::list<Entry>::iterator it);

  long long max_bytes_;
  long long bytes_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace kel::cgi_detail
