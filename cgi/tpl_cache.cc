// The parsed templates a FastCGI process keeps between requests: looked
// up by path, checked against their files, least recently used dropped.
#include <sys/stat.h>

#include <iterator>
#include <new>

#include "cgi/file_identity_internal.h"
#include "cgi/tpl_cache_internal.h"
#include "tpl/engine_internal.h"

#define KERR_SOURCE "cgi/tpl_cache"

namespace kel::cgi_detail {

namespace {

bool unchanged(const kel_tpl::FileStamp &f) {
  struct stat st;
  return stat(f.path.c_str(), &st) == 0 && same_file(st, f.dev, f.ino, f.size, f.mtime);
}

bool all_unchanged(const TPLPARSE *tpl) {
  for (const kel_tpl::FileStamp &f : tpl->files)
    if (!unchanged(f)) return false;
  return true;
}

long long bytes_of(const TPLPARSE *tpl) {
  long long n = 0;
  for (const kel_tpl::FileStamp &f : tpl->files) n += static_cast<long long>(f.size);
  return n;
}

}  // namespace

KELERR *TemplateCache::get(CGI *cgi, const char *path, bool escaping, kel_tpl::Page page,
                           TPLPARSE **tpl, bool *owned) {
  *tpl = nullptr;
  *owned = false;
  std::string key;
  try {
    // The page's kind decides how the template's text is read, so it is
    // part of the key as the escaping is.
    key.assign(1, escaping ? static_cast<char>('a' + static_cast<int>(page)) : '-').append(path);
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to look up template %s", path);
  }
  if (auto found = index_.find(key); found != index_.end()) {
    auto it = found->second;
    if (all_unchanged(it->tpl)) {
      lru_.splice(lru_.begin(), lru_, it);
      *tpl = it->tpl;
      return nullptr;
    }
    drop(it);
  }

  TPLPARSE *parsed = nullptr;
  KELERR *err = cgi_tpl_init(cgi, &parsed);
  if (!err) parsed->page = page;
  if (!err && !escaping) tpl_set_escaping(parsed, 0);
  if (!err) err = tpl_parse_file(parsed, path);
  if (err) {
    tpl_destroy(&parsed);
    return KERR_PASS(err);
  }
  // Nothing of the request that parsed it stays with the template.
  parsed->hdf = nullptr;
  const long long bytes = bytes_of(parsed);
  // A template read from no file (whose identity fstat could not tell)
  // cannot be checked, so it is not kept either.
  bool keep = bytes <= max_bytes_ && !parsed->files.empty();
  if (keep) {
    try {
      lru_.push_front(Entry{key, parsed, bytes});
      try {
        index_.emplace(key, lru_.begin());
      } catch (const std::bad_alloc &) {
        lru_.pop_front();
        throw;
      }
    } catch (const std::bad_alloc &) {
      keep = false;
    }
  }
  if (!keep) {
    *tpl = parsed;
    *owned = true;
    return nullptr;
  }
  bytes_ += bytes;
  while (bytes_ > max_bytes_) drop(std::prev(lru_.end()));
  *tpl = parsed;
  return nullptr;
}

void TemplateCache::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  tpl_destroy(&it->tpl);
  lru_.erase(it);
}

void TemplateCache::clear() {
  while (!lru_.empty()) drop(lru_.begin());
}

}  // namespace kel::cgi_detail
