// The keys under "Config." and "cgiout" that the library reads, in one
// table, and the warnings about the keys a program sets that it does not
// read and about a request body that nobody read.
#include "cgi/cgi_keys_internal.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cgi/cgi_internal.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/cgi_keys"

namespace {

// Every key below "Config." and "cgiout" that the library reads; the
// middle nodes (Config.Upload) are implied. docs/response.md lists the same
// keys, and tests/docs_test.sh holds the table, the page and the keys the
// sources read in step. An open key names a node whose children are the
// application's own (each "cgiout.other" child is one header line, its
// name never written).
struct KnownKey {
  std::string_view key;
  bool open = false;
};
constexpr KnownKey kKnownKeys[] = {
    {"Config.NoCache"},
    {"Config.CompressionEnabled"},
    {"Config.TimeFooter"},
    {"Config.WhiteSpaceStrip"},
    {"Config.MaxFormSize"},
    {"Config.JSON.MaxDepth"},
    {"Config.JSON.MaxItems"},
    {"Config.MaxWarnings"},
    {"Config.DebugEnabled"},
    {"Config.DebugPassword"},
    {"Config.DumpPassword"},
    {"Config.Upload.MaxFieldSize"},
    {"Config.Upload.MaxParts"},
    {"Config.Upload.MaxHeaderSize"},
    {"Config.Upload.DrainLimit"},
    {"Config.Upload.TmpDir"},
    {"Config.Upload.Unlink"},
    {"Config.Upload.Anonymous"},
    {"Config.FastCGI.MaxRequests"},
    {"cgiout.Status"},
    {"cgiout.Location"},
    {"cgiout.ContentType"},
    {"cgiout.charset"},
    {"cgiout.other", true},
};

enum class Kind { kUnknown, kLeaf, kBranch, kOpen };

// What the table says of a full key.
Kind lookup(std::string_view path) {
  for (const KnownKey &k : kKnownKeys) {
    if (!k.key.starts_with(path)) continue;
    if (k.key.size() == path.size()) return k.open ? Kind::kOpen : Kind::kLeaf;
    if (k.key[path.size()] == '.') return Kind::kBranch;
  }
  return Kind::kUnknown;
}

// A key being put together below a root, cut at 255 bytes as the tree's
// keys are.
class Path {
 public:
  // Appends "." (when not empty) and name; returns the length to go back
  // to with pop.
  size_t push(std::string_view name) {
    size_t before = len_;
    if (len_ > 0) add(".");
    add(name);
    return before;
  }
  void pop(size_t len) {
    len_ = len;
    cut_ = false;
    buf_[len_] = '\0';
  }
  std::string_view view() const { return {buf_, len_}; }
  const char *c_str() const { return buf_; }
  bool cut() const { return cut_; }

 private:
  void add(std::string_view s) {
    size_t room = sizeof buf_ - 1 - len_;
    if (s.size() > room) cut_ = true;
    size_t n = s.size() < room ? s.size() : room;
    memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    buf_[len_] = '\0';
  }
  char buf_[256] = "";
  size_t len_ = 0;
  bool cut_ = false;
};

// Edit distance with adjacent transpositions (optimal string alignment),
// letters compared without case when fold is set; far for texts past 64
// bytes, which are no one's misspelling of a known key.
int distance(std::string_view a, std::string_view b, bool fold) {
  constexpr size_t kMax = 64;
  constexpr int kFar = 1000;
  if (a.size() > kMax || b.size() > kMax) return kFar;
  auto same = [fold](char x, char y) { return fold ? kel::to_lower(x) == kel::to_lower(y) : x == y; };
  int rows[3][kMax + 1];
  int *before = rows[0], *prev = rows[1], *cur = rows[2];
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++) {
      int cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      int d = prev[j] + 1;
      if (cur[j - 1] + 1 < d) d = cur[j - 1] + 1;
      if (prev[j - 1] + cost < d) d = prev[j - 1] + cost;
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]) &&
          before[j - 2] + 1 < d)
        d = before[j - 2] + 1;
      cur[j] = d;
    }
    int *spare = before;
    before = prev;
    prev = cur;
    cur = spare;
  }
  return prev[b.size()];
}

// The most edits one component may take to count as a misspelling of a
// known one: one for short names, a third of longer ones, at most three.
// A letter that differs only in case costs nothing, so a name that matches
// but for case always wins.
int allowed_edits(std::string_view name) {
  int n = static_cast<int>(name.size()) / 3;
  return n < 1 ? 1 : n > 3 ? 3 : n;
}

// The component of a known key that follows prefix (Upload after Config
// in Config.Upload.TmpDir), or empty when the key does not
// continue prefix.
std::string_view child_after(std::string_view key, std::string_view prefix) {
  if (key.size() <= prefix.size() + 1 || !key.starts_with(prefix) || key[prefix.size()] != '.')
    return {};
  std::string_view rest = key.substr(prefix.size() + 1);
  return rest.substr(0, rest.find('.'));
}

// The known key nearest to key, into out: component by component, the
// known child nearest to each (the fewest edits without case, then with
// case, then the table's order), as long as each is within allowed_edits;
// the rest of a key below an open node is kept as it is. Failing that, a
// known key whose last component matches key's without case (Config.TmpDir
// gives Config.Upload.TmpDir). False when there is none.
bool nearest_known(std::string_view key, Path &out) {
  size_t dot = key.find('.');
  out.pop(0);
  out.push(key.substr(0, dot));
  std::string_view rest = key.substr(dot + 1);
  bool found = true;
  for (;;) {
    size_t end = rest.find('.');
    std::string_view name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view best;
    int best_folded = 0, best_exact = 0;
    for (const KnownKey &k : kKnownKeys) {
      std::string_view child = child_after(k.key, out.view());
      if (child.empty()) continue;
      int folded = distance(name, child, true);
      int exact = folded > allowed_edits(name) ? 0 : distance(name, child, false);
      if (best.empty() || folded < best_folded || (folded == best_folded && exact < best_exact)) {
        best = child;
        best_folded = folded;
        best_exact = exact;
      }
    }
    if (best.empty() || best_folded > allowed_edits(name)) {
      found = false;
      break;
    }
    out.push(best);
    Kind kind = lookup(out.view());
    if (kind == Kind::kOpen) {
      if (!rest.empty()) out.push(rest);
      break;
    }
    if (rest.empty()) {
      found = kind == Kind::kLeaf;
      break;
    }
    if (kind != Kind::kBranch) {
      found = false;
      break;
    }
  }
  if (found && !out.cut()) return true;
  std::string_view last = key.substr(key.rfind('.') + 1);
  for (const KnownKey &k : kKnownKeys) {
    if (k.open || !kel::iequals(k.key.substr(k.key.rfind('.') + 1), last)) continue;
    out.pop(0);
    out.push(k.key);
    return true;
  }
  return false;
}

// The keys warned about in this process run, so that each is told once,
// also by a FastCGI process that serves every request with the same
// configuration. Fixed room, as the check must not allocate: past it the
// further keys are not told (a program that keeps a large tree of its own
// there has been told about the first of them).
class Warned {
 public:
  // True the first time key is asked about, while there is room.
  bool first(std::string_view key) {
    for (int i = 0; i < count_; i++)
      if (key == keys_[i]) return false;
    if (count_ == kRoom || key.size() >= sizeof keys_[0]) return false;
    memcpy(keys_[count_], key.data(), key.size());
    keys_[count_][key.size()] = '\0';
    count_++;
    return true;
  }

 private:
  static constexpr int kRoom = 32;
  char keys_[kRoom][256] = {};
  int count_ = 0;
};

Warned &warned() {
  static Warned keys;
  return keys;
}

// The first key below node (node itself included) that holds a value,
// depth first, into path; false when none does.
bool first_valued(HDF *node, Path &path) {
  if (hdf_obj_value(node)) return true;
  for (HDF *child = hdf_obj_child(node); child; child = hdf_obj_next(child)) {
    size_t back = path.push(hdf_obj_name(child));
    if (first_valued(child, path)) return true;
    path.pop(back);
  }
  return false;
}

// Tells about an unknown node at path: the first key below it that the
// program set, with the nearest known key. The node's own path is what is
// remembered, so that every later request skips its whole subtree at once.
void warn_unknown(HDF *node, Path &path) {
  Path key = path;
  if (path.cut() || !first_valued(node, key) || key.cut() || !warned().first(path.view())) return;
  Path near;
  if (nearest_known(key.view(), near)) {
    ke_warn("Key %s is not one the library reads; did you mean %s?", key.c_str(), near.c_str());
  } else {
    ke_warn("Key %s is not one the library reads", key.c_str());
  }
}

// Checks the children of node, a known middle node at path.
void check_below(HDF *node, Path &path) {
  for (HDF *child = hdf_obj_child(node); child; child = hdf_obj_next(child)) {
    size_t back = path.push(hdf_obj_name(child));
    switch (lookup(path.view())) {
      case Kind::kBranch: check_below(child, path); break;
      case Kind::kUnknown: warn_unknown(child, path); break;
      // Nothing below a setting is read either.
      case Kind::kLeaf:
        if (hdf_obj_child(child)) check_below(child, path);
        break;
      case Kind::kOpen: break;
    }
    path.pop(back);
  }
}

void check_root(HDF *hdf, const char *root) {
  HDF *node = hdf_get_obj(hdf, root);
  if (!node) return;
  Path path;
  path.push(root);
  check_below(node, path);
}

// True when the request announced a body: a Content-Length above 0, or
// (with none) a chunked Transfer-Encoding on a method that carries one.
// *length is the announced length, -1 for a chunked body.
bool body_announced(HDF *hdf, long long *length) {
  *length = kel::cgi_detail::content_length(hdf);
  if (*length > 0) return true;
  if (*length == 0) return false;
  const char *method = hdf_get_value(hdf, "CGI.RequestMethod", "GET");
  if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0) return false;
  char *coding = nullptr;
  if (KELERR *err = cgiwrap_getenv("HTTP_TRANSFER_ENCODING", &coding)) {
    kerr_ignore(&err);
    return false;
  }
  bool chunked = coding && strcasestr(coding, "chunked");
  free(coding);
  return chunked;
}

// A body nobody looked at: cgi_parse and cgi_drain_body both record the
// announced length in body_expected, which is 0 until then.
void warn_unread_body(CGI *cgi, kel::cgi_detail::Answer kind) {
  if (cgi->body_expected != 0 || kind == kel::cgi_detail::Answer::kErrorPage) return;
  long long length = 0;
  if (!body_announced(cgi->hdf, &length)) return;
  if (kind == kel::cgi_detail::Answer::kPage) {
    // A program that refuses the request without reading it (413, 400)
    // means to leave the body unread.
    const char *status = hdf_get_value(cgi->hdf, "cgiout.Status", nullptr);
    if (status && (status[0] == '4' || status[0] == '5')) return;
  }
  if (length > 0) {
    ke_warn("Request body of %lld bytes never read: no cgi_parse nor cgi_drain_body before "
            "the answer", length);
  } else {
    ke_warn("Chunked request body never read: no cgi_parse nor cgi_drain_body before the "
            "answer");
  }
}

}  // namespace

namespace kel::cgi_detail {

void check_config_keys(HDF *hdf) {
  if (hdf) check_root(hdf, "Config");
}

void answer_begins(CGI *cgi, Answer kind) {
  if (cgi && cgi->hdf) {
    check_root(cgi->hdf, "Config");
    check_root(cgi->hdf, "cgiout");
    warn_unread_body(cgi, kind);
  }
  cgi_drain_body(cgi);
}

}  // namespace kel::cgi_detail
