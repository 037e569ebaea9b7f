// Query strings, URL-encoded form bodies and the cookie header decoded into
// the tree, and the one rule that stores a form field, repeats included.
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cgi/cgi_internal.h"
#include "util/ascii_internal.h"
#include "util/prefault_internal.h"

#define KERR_SOURCE "cgi/cgi_query"

namespace {

constexpr int kDefaultMaxFormSize = 10 * 1048576;

using kel::hex_value;

// How the URL decoder treats each byte: the NUL and the given stop bytes
// end the text. In a pair's name "&" and "=" end it, in its value "&"
// alone; cgi_url_unescape decodes a whole string.
enum : signed char { kPlain, kPlus, kPercent, kStop };
struct ClassTable {
  signed char v[256];
  constexpr explicit ClassTable(const char *stops) : v() {
    for (int c = 0; c < 256; c++) v[c] = kPlain;
    v[int{'+'}] = kPlus;
    v[int{'%'}] = kPercent;
    v[0] = kStop;
    for (; *stops; stops++) v[static_cast<unsigned char>(*stops)] = kStop;
  }
};
constexpr ClassTable kNameClass("&="), kValueClass("&"), kTextClass("");

// Decodes in place, in one pass, the bytes from *r up to the first byte
// that classes makes a stop, and returns the end of the decoded text; *r
// is left on the byte that stopped the scan. "+" is a space, and "%"
// starts an escape only when two hexadecimal digits follow (which are
// never stop bytes); any other "%" stays as it is. *decoded_nul is set
// when a "%00" put a NUL into the text.
inline char *url_decode(char **r, const ClassTable &classes, bool *decoded_nul) {
  char *in = *r;
  // Before the first "+" or "%" nothing moves.
  while (classes.v[static_cast<unsigned char>(*in)] == kPlain) in++;
  char *out = in;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*in);
    int k = classes.v[c];
    if (k == kPlain) {
      *out++ = static_cast<char>(c);
      in++;
    } else if (k == kPlus) {
      *out++ = ' ';
      in++;
    } else if (k == kPercent) {
      int hi = hex_value(static_cast<unsigned char>(in[1]));
      int lo = hi < 0 ? -1 : hex_value(static_cast<unsigned char>(in[2]));
      if (lo >= 0) {
        if ((*out++ = static_cast<char>(hi * 16 + lo)) == '\0') *decoded_nul = true;
        in += 3;
      } else {
        *out++ = '%';
        in++;
      }
    } else {
      break;
    }
  }
  *r = in;
  return out;
}

// Logs a value the tree refused and releases the error.
void warn_refused(const char *what, const char *key, const char *value,
                  KELERR **err) {
  STRING text;
  string_init(&text);
  kerr_error_string(*err, &text);
  ke_warn("Unable to set %s value: %s = %s: %s", what, key, value,
          text.buf ? text.buf : "");
  string_clear(&text);
  kerr_ignore(err);
}

// Stores value at key below hdf; a repeat of a key keeps every value (see
// store_query_field). Children are numbered by the node's child count,
// which the tree keeps, so a name repeated n times costs O(n) in all. The
// key is walked once: a new name is one insert, and a repeat finds the
// node it extends. A key of one component, as most are, is a child of
// hdf made with its value.
KELERR *store_field(HDF *hdf, std::string_view key, std::string_view value,
                    const kel::ChildHint *hint) {
  HDF *obj = nullptr;
  bool created = false;
  // A hint for the key's first component that spans the whole key says
  // it has no ".", without a search.
  bool one_component = hint && hint->name.data() == key.data() && hint->name.size() == key.size();
  if (hdf && !key.empty() && (one_component || !memchr(key.data(), '.', key.size()))) {
    if (KELERR *err = kel::hdf_child_store(hdf, key, value, &obj, &created, hint))
      return KERR_PASS(err);
    if (created) return nullptr;
  } else if (KELERR *err = kel::hdf_find_or_make(hdf, key.data(), &obj, &created, hint)) {
    return KERR_PASS(err);
  }
  if (!created) {
    int n = hdf_obj_child_count(obj);
    if (n == 0) {
      if (KELERR *err = hdf_set_value(obj, "0", hdf_obj_value(obj))) return KERR_PASS(err);
      n = 1;
    }
    char index[16];
    *std::to_chars(index, index + sizeof(index) - 1, n).ptr = '\0';
    if (KELERR *err = hdf_set_value(obj, index, value.data())) return KERR_PASS(err);
  }
  // Most stores pass no error, and then no trace frame: no call either.
  KELERR *err = kel::hdf_node_set_value(obj, value.data());
  return err ? KERR_PASS(err) : nullptr;
}

}  // namespace

char *cgi_url_unescape(char *s) {
  if (s == nullptr) return nullptr;
  char *end = s;
  bool decoded_nul = false;
  char *out = url_decode(&end, kTextClass, &decoded_nul);
  // A text without escapes is left untouched, its NUL included.
  if (out != end) *out = '\0';
  return s;
}

namespace kel::cgi_detail {

void warn_dropped_field(std::string_view name, bool too_long) {
  if (too_long) {
    ke_warn("Dropped form field %.*s...: its keys would pass 255 bytes",
            static_cast<int>(name.size() < 64 ? name.size() : 64), name.data());
  } else {
    ke_warn("Dropped form field %.*s: FileHandle and FileName keys are the library's",
            static_cast<int>(name.size() < INT_MAX ? name.size() : INT_MAX), name.data());
  }
}

KELERR *store_query_field(CGI *cgi, HDF **query, std::string_view name, std::string_view value,
                          const kel::ChildHint *hint) {
  if (*query) {
    KELERR *err = store_field(*query, name, value, hint);
    if (!kerr_match(err, KERR_ASSERT)) return err ? KERR_PASS(err) : nullptr;
    kerr_ignore(&err);
  }
  // From the root, by the full key: the first field makes the "Query"
  // node, and a name that node refused is refused again here, where the
  // warning can give the whole key.
  Key key("Query.", name);
  KELERR *err = store_field(cgi->hdf, key.c_str(), value, hint);
  if (kerr_match(err, KERR_ASSERT)) {
    warn_refused("Query", key.c_str(), value.data(), &err);
    return nullptr;
  }
  if (err) return KERR_PASS(err);
  if (!*query) *query = hdf_get_obj(cgi->hdf, "Query");
  return nullptr;
}

// One pair of a query, split and decoded, waiting for its store.
struct PendingPair {
  char *name;
  char *value;
  size_t name_len, value_len;
  bool value_empty;
  kel::ChildHint hint;
  char generated[32];  // the name of a pair that came without one
};

// Splits query into its pairs, in order, a few ahead of their stores.
class PairReader {
 public:
  PairReader(CGI *cgi, char *query) : cgi_(cgi), rest_(query) {}

  // The next pair to store, decoded, or null at the end. Pairs with an
  // empty value are passed over when the record ignores them, and so are
  // names that field_name_allowed refuses.
  PendingPair *next() {
    while (count_ < kAhead && fill(ring_[(first_ + count_) % kAhead])) count_++;
    if (count_ == 0) return nullptr;
    PendingPair *p = &ring_[first_];
    first_ = (first_ + 1) % kAhead;
    count_--;
    return p;
  }

  // The node the pairs go into, once it exists: pairs read from then on
  // get their index slot fetched ahead (kel::hdf_prefetch_child).
  void set_parent(HDF *parent) { parent_ = parent; }

 private:
  // Far enough ahead to cover a fetch from memory with the work of the
  // pairs between.
  static constexpr unsigned kAhead = 8;

  // Splits and decodes one pair in a single pass over its bytes (each
  // read once, not by two strchr, a strlen and a decode after them).
  bool fill(PendingPair &p) {
    for (;;) {
      // As strtok_r with "&" would split: empty pieces are passed over.
      while (*rest_ == '&') rest_++;
      if (*rest_ == '\0') return false;
      char *piece = rest_;
      // A name may not begin with "." (a path component may not be empty);
      // the first byte as sent is changed, before decoding.
      if (*piece == '.') *piece = '_';
      char *r = piece;
      bool nul = false;
      char *name_end = url_decode(&r, kNameClass, &nul);
      bool unnamed = r == piece;
      if (*r == '=') {
        *name_end = '\0';
        p.value = ++r;
        bool value_nul = false;
        char *value_end = url_decode(&r, kValueClass, &value_nul);
        p.value_empty = r == p.value;
        if (*r == '&') r++;
        *value_end = '\0';
        p.value_len = value_nul ? strlen(p.value) : static_cast<size_t>(value_end - p.value);
      } else {
        if (*r == '&') r++;
        *name_end = '\0';
        p.value = name_end;
        p.value_len = 0;
        p.value_empty = true;
      }
      rest_ = r;
      p.name = piece;
      size_t name_len = nul ? strlen(piece) : static_cast<size_t>(name_end - piece);
      if (unnamed) {
        snprintf(p.generated, sizeof(p.generated), "_%d", unnamed_++);
        p.name = p.generated;
        name_len = strlen(p.generated);
      }
      if (cgi_->ignore_empty_form_vars && p.value_empty) continue;
      if (!field_name_allowed(std::string_view(p.name, name_len), 0)) continue;
      const void *dot = memchr(p.name, '.', name_len);
      size_t first_len = dot ? static_cast<size_t>(static_cast<const char *>(dot) - p.name) : name_len;
      p.hint = kel::hdf_prefetch_child(parent_, std::string_view(p.name, first_len));
      p.name_len = name_len;
      return true;
    }
  }

  CGI *cgi_;
  char *rest_;  // the query after the pairs read so far
  int unnamed_ = 0;
  HDF *parent_ = nullptr;
  PendingPair ring_[kAhead];
  unsigned first_ = 0;
  unsigned count_ = 0;
};

KELERR *_parse_query(CGI *cgi, char *query) {
  if (query == nullptr || *query == '\0') return nullptr;
  // The "Query" node gets an index for every pair once the first is in:
  // one allocation instead of one per doubling. The count is a guess
  // (names repeat, pieces may be empty), so it is capped at a million.
  size_t pairs = 1;
  for (const char *p = strchr(query, '&'); p && pairs < (1 << 20); p = strchr(p + 1, '&')) pairs++;
  PairReader reader(cgi, query);
  HDF *parent = nullptr;
  while (PendingPair *p = reader.next()) {
    bool had_parent = parent != nullptr;
    if (KELERR *err = store_query_field(cgi, &parent, std::string_view(p->name, p->name_len),
                                        std::string_view(p->value, p->value_len), &p->hint))
      return KERR_PASS(err);
    if (!had_parent && parent) {
      if (pairs > 8) kel::hdf_expect_children(parent, pairs);
      reader.set_parent(parent);
    }
  }
  return nullptr;
}

KELERR *_parse_post_form(CGI *cgi) {
  long long announced = content_length(cgi->hdf);
  if (announced <= 0) return nullptr;
  // The whole body is held in memory, so its size has a bound of its own;
  // nothing is read of a body past it.
  int limit = hdf_get_int_value(cgi->hdf, "Config.MaxFormSize", kDefaultMaxFormSize);
  if (limit > 0 && announced > limit) {
    return KERR_RAISE(CGIRequestTooLarge,
                      "Form body of %lld bytes exceeds Config.MaxFormSize (%d)", announced,
                      limit);
  }
  // Without a limit, the int range still bounds it: the client asked for
  // more than any form body can be, which is its request's fault, not a
  // shortage of memory.
  if (announced > INT_MAX) {
    return KERR_RAISE(CGIRequestTooLarge,
                      "Form body of %lld bytes exceeds the largest form body (%d)", announced,
                      INT_MAX);
  }
  int length = static_cast<int>(announced);
  cgi->body_expected = length;

  const size_t size = static_cast<size_t>(length) + 1;
  char *buf = static_cast<char *>(kel_malloc(size));
  if (buf == nullptr) {
    return KERR_RAISE(KERR_NOMEM,
                      "Unable to allocate memory to read POST input of length %d",
                      length);
  }
  kel::prefault(buf, size);
  int have = 0;
  int got = 0;
  while (have < length) {
    cgiwrap_read(buf + have, length - have, &got);
    if (got <= 0) break;
    have += got;
    cgi->body_read += got;
  }
  // Only the host's read callback reports a failure, by its result.
  if (got < 0) {
    free(buf);
    return KERR_RAISE(KERR_IO, "Short read on CGI POST input (%d < %d): read_cb returned %d",
                      have, length, got);
  }
  if (have < length) {
    free(buf);
    return KERR_RAISE(KERR_IO, "Short read on CGI POST input (%d < %d)", have,
                      length);
  }
  buf[length] = '\0';
  KELERR *err = _parse_query(cgi, buf);
  free(buf);
  return KERR_PASS(err);
}

// RFC 6265 cookie header: name=value pairs separated by ";". Values are
// stored as they arrive, without decoding.
KELERR *_parse_cookie(CGI *cgi) {
  char *header = nullptr;
  KELERR *err = hdf_get_copy(cgi->hdf, "HTTP.Cookie", &header, nullptr);
  if (err) return KERR_PASS(err);
  if (header == nullptr) return nullptr;
  err = hdf_set_value(cgi->hdf, "Cookie", header);
  if (err) {
    free(header);
    return KERR_PASS(err);
  }
  HDF *cookies = hdf_get_obj(cgi->hdf, "Cookie");
  char *pos = header;
  while (*pos) {
    char *name = pos;
    size_t span = strcspn(pos, "=;");
    char *value;
    if (pos[span] == '=') {
      pos[span] = '\0';
      value = pos + span + 1;
      size_t vlen = strcspn(value, ";");
      pos = value + vlen;
    } else {
      pos += span;
      value = pos;
    }
    if (*pos == ';') {
      *pos++ = '\0';
    }
    name = kels_strip(name);
    value = kels_strip(value);
    if (*name && *value) {
      err = hdf_set_value(cookies, name, value);
      if (kerr_match(err, KERR_ASSERT)) {
        warn_refused("Cookie", name, value, &err);
      } else if (err) {
        break;
      }
    }
  }
  free(header);
  return KERR_PASS(err);
}

}  // namespace kel::cgi_detail
