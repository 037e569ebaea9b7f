// The JSON writer: values appended to a STRING in document order, checked
// as they come, an HDF subtree written by the tree's JSON mapping, and
// cgi_output_json, which sends a document as the response.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cgi/cgi_internal.h"
#include "cgi/json.h"
#include "cgi/json_internal.h"
#include "util/kstring_internal.h"

#define KERR_SOURCE "cgi/json_write"

namespace {

// One open container. An object remembers where each of its member names
// stands in the output (escaped, which is one to one), so that no name is
// written twice into it: a few are compared one by one, more through an
// index by hash.
struct Level {
  bool object = false;
  bool has_items = false;
  bool want_value = false;  // object: a member name has been written
  std::vector<uint64_t> names;  // offset << 32 | length, in the output
  std::unordered_multimap<size_t, uint32_t> index;  // hash -> names entry
};

}  // namespace

struct kel_cgi_json {
  STRING *out = nullptr;
  bool html_safe = false;
  int start_len = 0;  // out->len when the writer was made
  bool done = false;  // the root value is complete
  bool failed = false;
  char first_error[160] = "";
  // The open containers are stack[0, depth); the levels past it are kept
  // for their buffers, so that a document of many small objects does not
  // allocate for each.
  std::vector<Level> stack;
  size_t depth = 0;
  Level *top() { return depth ? &stack[depth - 1] : nullptr; }
};

namespace {

// What a byte needs in a string: nothing, an escape of its own, or a
// check as the first byte of a UTF-8 sequence. The HTML-safe writer also
// escapes "<", ">" and "&", so that no "</script" nor "<!--" can appear
// in its output, nor an entity.
enum ByteClass : unsigned char { kPlain, kEscaped, kEscapedHtml, kMultibyte };

constexpr auto make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = kEscaped;
  t['"'] = t['\\'] = kEscaped;
  t['<'] = t['>'] = t['&'] = kEscapedHtml;
  for (int c = 0x80; c < 0x100; c++) t[c] = kMultibyte;
  return t;
}
constexpr std::array<unsigned char, 256> kClasses = make_classes();

// The escape of each byte that has one (RFC 8259 section 7): the short
// forms where JSON has them, \u00XX for the other control bytes.
struct Escapes {
  char text[256][8];
  constexpr Escapes() : text{} {
    const char hex[] = "0123456789abcdef";
    for (int c = 0; c < 256; c++) {
      const char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
      for (int i = 0; i < 7; i++) text[c][i] = u[i];
    }
    set('"', "\\\"");
    set('\\', "\\\\");
    set('\b', "\\b");
    set('\f', "\\f");
    set('\n', "\\n");
    set('\r', "\\r");
    set('\t', "\\t");
  }
  constexpr void set(unsigned char c, const char *s) {
    int i = 0;
    for (; s[i]; i++) text[c][i] = s[i];
    text[c][i] = 0;
  }
};
constexpr Escapes kEscapes;

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no
// overlong form, no surrogate, nothing past U+10FFFF), 0 when there is
// none.
size_t utf8_sequence(const unsigned char *p, const unsigned char *end) {
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xc0) == 0x80; };
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && p[1] < 0xa0) return 0;   // overlong
    if (c == 0xed && p[1] >= 0xa0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xf4 && p[1] >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Appends text as a JSON string, quotes included. The output grows ahead
// of each piece of at most kPiece bytes, by the most that piece can take
// (six bytes for each byte escaped), and is written in place; the bytes
// that need nothing are copied in runs. On an error the output may hold
// part of the string; the caller cuts it back.
constexpr size_t kPiece = 4096;

KELERR *append_string(STRING *str, const char *text, size_t len, bool html_safe) {
  const unsigned char *const begin = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *p = begin;
  const unsigned char *const end = p + len;
  if (KELERR *err = kel::string_reserve(str, 2 + 6 * (len <= kPiece ? len : kPiece + 3)))
    return KERR_PASS(err);
  char *o = str->buf + str->len;
  *o++ = '"';
  while (p < end) {
    const size_t left = static_cast<size_t>(end - p);
    const unsigned char *const stop = p + (left < kPiece ? left : kPiece);
    if (p != begin) {
      str->len = static_cast<int>(o - str->buf);
      // The piece's last sequence may run three bytes past it.
      if (KELERR *err = kel::string_reserve(str, 1 + 6 * (stop - p + 3))) return KERR_PASS(err);
      o = str->buf + str->len;
    }
    while (p < stop) {
      const unsigned char *run = p;
      while (p < stop && (kClasses[*p] == kPlain || (kClasses[*p] == kEscapedHtml && !html_safe)))
        p++;
      memcpy(o, run, static_cast<size_t>(p - run));
      o += p - run;
      if (p == stop) break;
      if (kClasses[*p] != kMultibyte) {
        const char *esc = kEscapes.text[*p++];
        while (*esc) *o++ = *esc++;
        continue;
      }
      const size_t n = utf8_sequence(p, end);
      if (n == 0)
        return KERR_RAISE(KERR_PARSE, "A JSON string holds a byte that is not UTF-8 at offset %zu",
                          static_cast<size_t>(p - begin));
      // U+2028 and U+2029 end a line in JavaScript before ES2019, and
      // still do inside a script that is not a JSON parser.
      if (n == 3 && p[0] == 0xe2 && p[1] == 0x80 && (p[2] & 0xfe) == 0xa8) {
        memcpy(o, p[2] == 0xa8 ? "\\u2028" : "\\u2029", 6);
        o += 6;
      } else {
        memcpy(o, p, n);
        o += n;
      }
      p += n;
    }
  }
  *o++ = '"';
  str->len = static_cast<int>(o - str->buf);
  *o = '\0';
  return nullptr;
}

// RFC 8259 section 6: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool is_json_number(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') i++;
  if (i < s.size() && s[i] == '0') {
    i++;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The writer's first error: the output loses the part-written document,
// and the message stays for every later call.
KELERR *stick(CGI_JSON *w, KELERR *err) {
  if (err == nullptr || w->failed) return err;
  w->failed = true;
  snprintf(w->first_error, sizeof w->first_error, "%s", kerr_message(err));
  if (w->out->buf) {
    w->out->len = w->start_len;
    w->out->buf[w->out->len] = '\0';
  }
  w->depth = 0;
  return err;
}

// What every call says once the writer has failed.
KELERR *stopped(const CGI_JSON *w) {
  return KERR_RAISE(KERR_ASSERT, "JSON writer stopped at an earlier error: %s", w->first_error);
}

KELERR *refuse(CGI_JSON *w, const char *what) {
  return stick(w, KERR_RAISE(KERR_ASSERT, "JSON writer: %s", what));
}

KELERR *check_open(CGI_JSON *w);

// A null pointer where text belongs.
KELERR *refuse_null(CGI_JSON *w) {
  if (KELERR *err = check_open(w)) return err;
  return refuse(w, "a null argument");
}

// Whether a call may write at all: the writer has not failed, and its
// document is not complete yet.
KELERR *check_open(CGI_JSON *w) {
  if (w == nullptr) return KERR_RAISE(KERR_ASSERT, "JSON writer: null writer");
  if (w->failed) return stopped(w);
  if (w->done) return refuse(w, "the document is complete: it has one root value");
  return nullptr;
}

// Before a value of at most room bytes: its place must take one, and an
// array element after the first needs its comma. On success the output
// has room for the value and *o points where it goes.
KELERR *begin_value(CGI_JSON *w, size_t room, char **o) {
  if (KELERR *err = check_open(w)) return err;
  Level *top = w->top();
  if (top && top->object && !top->want_value)
    return refuse(w, "a value in an object needs a member name first");
  if (KELERR *err = kel::string_reserve(w->out, room + 1)) return stick(w, err);
  *o = w->out->buf + w->out->len;
  if (top && !top->object) {
    if (top->has_items) *(*o)++ = ',';
    top->has_items = true;
  }
  return nullptr;
}

// After a value that ends at o.
void end_value(CGI_JSON *w, char *o) {
  w->out->len = static_cast<int>(o - w->out->buf);
  *o = '\0';
  Level *top = w->top();
  if (top == nullptr) w->done = true;
  else if (top->object) top->want_value = false;
}

KELERR *append_token(CGI_JSON *w, const char *text, size_t len) {
  char *o = nullptr;
  if (KELERR *err = begin_value(w, len, &o)) return err;
  memcpy(o, text, len);
  end_value(w, o + len);
  return nullptr;
}

KELERR *open_container(CGI_JSON *w, bool object) {
  char *o = nullptr;
  if (KELERR *err = begin_value(w, 1, &o)) return err;
  if (w->depth >= CGI_JSON_MAX_DEPTH) return refuse(w, "nesting too deep");
  if (w->depth == w->stack.size()) {
    try {
      w->stack.emplace_back();
    } catch (const std::bad_alloc &) {
      return stick(w, KERR_RAISE(KERR_NOMEM, "JSON writer: no memory for a container"));
    }
  }
  Level &level = w->stack[w->depth++];
  level.object = object;
  level.has_items = false;
  level.want_value = false;
  level.names.clear();
  level.index.clear();
  *o++ = object ? '{' : '[';
  w->out->len = static_cast<int>(o - w->out->buf);
  *o = '\0';
  return nullptr;
}

KELERR *close_container(CGI_JSON *w, bool object) {
  if (KELERR *err = check_open(w)) return err;
  Level *top = w->top();
  if (top == nullptr || top->object != object)
    return refuse(w, object ? "an object end with no object open"
                            : "an array end with no array open");
  if (object && top->want_value)
    return refuse(w, "an object ends after a member name with no value");
  if (KELERR *err = kel::string_reserve(w->out, 1)) return stick(w, err);
  w->depth--;
  char *o = w->out->buf + w->out->len;
  *o++ = object ? '}' : ']';
  end_value(w, o);
  return nullptr;
}

// Whether the object already holds the member name whose escaped text
// stands at [at, at + len) of the output; if not, it is recorded.
bool name_seen(Level &level, const STRING *out, int at, size_t len) {
  constexpr size_t kIndexFrom = 16;
  const std::string_view name(out->buf + at, len);
  auto span_text = [out](uint64_t span) {
    return std::string_view(out->buf + (span >> 32), span & 0xffffffffu);
  };
  const uint64_t span = static_cast<uint64_t>(at) << 32 | len;
  if (level.names.size() < kIndexFrom) {
    for (uint64_t old : level.names)
      if (span_text(old) == name) return true;
    level.names.push_back(span);
    return false;
  }
  std::hash<std::string_view> hash;
  if (level.index.empty())
    for (uint32_t i = 0; i < level.names.size(); i++)
      level.index.emplace(hash(span_text(level.names[i])), i);
  const size_t h = hash(name);
  auto [from, to] = level.index.equal_range(h);
  for (auto it = from; it != to; ++it)
    if (span_text(level.names[it->second]) == name) return true;
  level.names.push_back(span);
  level.index.emplace(h, static_cast<uint32_t>(level.names.size() - 1));
  return false;
}

KELERR *write_member(CGI_JSON *w, const char *name, size_t len) {
  if (KELERR *err = check_open(w)) return err;
  Level *top = w->top();
  if (top == nullptr || !top->object) return refuse(w, "a member name outside an object");
  if (top->want_value) return refuse(w, "a member name where its value belongs");
  STRING *out = w->out;
  if (KELERR *err = kel::string_reserve(out, 1)) return stick(w, err);
  if (top->has_items) out->buf[out->len++] = ',';
  const int at = out->len + 1;  // past the opening quote
  if (KELERR *err = append_string(out, name, len, w->html_safe)) return stick(w, err);
  bool seen;
  try {
    seen = name_seen(*top, out, at, static_cast<size_t>(out->len - 1 - at));
  } catch (const std::bad_alloc &) {
    return stick(w, KERR_RAISE(KERR_NOMEM, "JSON writer: no memory for a member name"));
  }
  if (seen)
    return stick(w, KERR_RAISE(KERR_ASSERT, "JSON writer: the member \"%.*s\" is already written",
                               static_cast<int>(len > 64 ? 64 : len), name));
  if (KELERR *err = kel::string_reserve(out, 1)) return stick(w, err);
  out->buf[out->len++] = ':';
  out->buf[out->len] = '\0';
  top->has_items = true;
  top->want_value = true;
  return nullptr;
}

KELERR *write_string(CGI_JSON *w, const char *text, size_t len) {
  char *o = nullptr;
  if (KELERR *err = begin_value(w, 1, &o)) return err;
  // The comma, if any, is written; the string appends after it.
  w->out->len = static_cast<int>(o - w->out->buf);
  if (KELERR *err = append_string(w->out, text, len, w->html_safe)) return stick(w, err);
  end_value(w, w->out->buf + w->out->len);
  return nullptr;
}

// ---- An HDF subtree ----

// A member name as the tree stores it, back to the name the document
// gave: the lone "%" is the empty name, "%25", "%2E" and "%00" stand for
// "%", "." and NUL. Any other "%" is taken as it stands.
std::string unescape_name(const char *stored) {
  std::string name;
  if (strcmp(stored, "%") == 0) return name;
  for (const char *p = stored; *p; p++) {
    if (*p == '%') {
      if (strncmp(p + 1, "25", 2) == 0) {
        name += '%';
        p += 2;
        continue;
      }
      if (strncmp(p + 1, "2E", 2) == 0) {
        name += '.';
        p += 2;
        continue;
      }
      if (strncmp(p + 1, "00", 2) == 0) {
        name += '\0';
        p += 2;
        continue;
      }
    }
    name += *p;
  }
  return name;
}

// Whether the entries below types name children of node, each once, in
// the children's own order, as the reader writes them: then walking the
// entries beside the children pairs each child with its entry, or with
// none, without a lookup.
bool types_in_order(HDF *node, HDF *types) {
  HDF *t = hdf_obj_child(types);
  for (HDF *c = hdf_obj_child(node); c && t; c = hdf_obj_next(c))
    if (strcmp(hdf_obj_name(c), hdf_obj_name(t)) == 0) t = hdf_obj_next(t);
  return t == nullptr;
}

KELERR *write_node(CGI_JSON *w, HDF *node, HDF *types) {
  using kel::JsonTag;
  const char *type = types ? hdf_obj_value(types) : nullptr;
  const char *value = hdf_obj_value(node);
  HDF *child = hdf_obj_child(node);
  // A node the reader made carries its type in its tag: only a type the
  // program names in the type tree is looked up by its name.
  const JsonTag tag = type ? kel::json_tag_named(type) : kel::json_type_tag(node);
  // The entry of each child in the type tree: found by a walk beside the
  // children where the entries stand in the children's order, by a
  // lookup where they do not.
  HDF *cursor = types ? hdf_obj_child(types) : nullptr;
  const bool walk = cursor == nullptr || types_in_order(node, types);
  auto child_types = [&](HDF *c) -> HDF * {
    if (!walk) return hdf_get_obj(types, hdf_obj_name(c));
    if (cursor == nullptr || strcmp(hdf_obj_name(cursor), hdf_obj_name(c)) != 0) return nullptr;
    HDF *found = cursor;
    cursor = hdf_obj_next(cursor);
    return found;
  };
  if (tag == JsonTag::kObject) {
    if (KELERR *err = open_container(w, true)) return KERR_PASS(err);
    for (; child; child = hdf_obj_next(child)) {
      const char *stored = hdf_obj_name(child);
      KELERR *err = nullptr;
      if (strchr(stored, '%') == nullptr) {
        err = write_member(w, stored, strlen(stored));
      } else {
        std::string name;
        try {
          name = unescape_name(stored);
        } catch (const std::bad_alloc &) {
          return stick(w, KERR_RAISE(KERR_NOMEM, "JSON writer: no memory for a member name"));
        }
        err = write_member(w, name.data(), name.size());
      }
      if (err) return KERR_PASS(err);
      if (KELERR *err = write_node(w, child, child_types(child))) return KERR_PASS(err);
    }
    return KERR_PASS(close_container(w, true));
  }
  if (tag == JsonTag::kArray) {
    if (KELERR *err = open_container(w, false)) return KERR_PASS(err);
    for (; child; child = hdf_obj_next(child))
      if (KELERR *err = write_node(w, child, child_types(child))) return KERR_PASS(err);
    return KERR_PASS(close_container(w, false));
  }
  if (tag == JsonTag::kString)
    return KERR_PASS(write_string(w, value ? value : "", value ? strlen(value) : 0));
  if (tag == JsonTag::kNull) return KERR_PASS(append_token(w, "null", 4));
  if (tag == JsonTag::kNumber) {
    if (value == nullptr || !is_json_number(value))
      return stick(w, KERR_RAISE(KERR_ASSERT, "JSON writer: the number node %s holds \"%.64s\"",
                                 hdf_obj_name(node), value ? value : ""));
    return KERR_PASS(append_token(w, value, strlen(value)));
  }
  if (tag == JsonTag::kBoolean) {
    if (value == nullptr || (strcmp(value, "true") != 0 && strcmp(value, "false") != 0))
      return stick(w, KERR_RAISE(KERR_ASSERT, "JSON writer: the boolean node %s holds \"%.64s\"",
                                 hdf_obj_name(node), value ? value : ""));
    return KERR_PASS(append_token(w, value, strlen(value)));
  }
  return stick(w, KERR_RAISE(KERR_ASSERT, "JSON writer: node %s has the unknown type \"%.64s\"",
                             hdf_obj_name(node), type));
}

}  // namespace

KELERR *cgi_json_init(CGI_JSON **json, STRING *out, int flags) {
  if (json == nullptr) return KERR_RAISE(KERR_ASSERT, "cgi_json_init: null argument");
  *json = nullptr;
  if (out == nullptr) return KERR_RAISE(KERR_ASSERT, "cgi_json_init: null argument");
  if (flags & ~CGI_JSON_HTML_SAFE)
    return KERR_RAISE(KERR_ASSERT, "cgi_json_init: unknown flags %#x", flags);
  CGI_JSON *w = new (std::nothrow) CGI_JSON;
  if (w == nullptr) return KERR_RAISE(KERR_NOMEM, "Unable to allocate a JSON writer");
  w->out = out;
  w->html_safe = (flags & CGI_JSON_HTML_SAFE) != 0;
  w->start_len = out->buf ? out->len : 0;
  *json = w;
  return nullptr;
}

void cgi_json_destroy(CGI_JSON **json) {
  if (json == nullptr) return;
  delete *json;
  *json = nullptr;
}

KELERR *cgi_json_finish(CGI_JSON *json) {
  if (json == nullptr) return KERR_RAISE(KERR_ASSERT, "JSON writer: null writer");
  if (json->failed) return KERR_PASS(stopped(json));
  if (json->done) return nullptr;
  return KERR_PASS(
      refuse(json, json->depth == 0 ? "no value written" : "a container is left open"));
}

KELERR *cgi_json_object_begin(CGI_JSON *json) { return KERR_PASS(open_container(json, true)); }
KELERR *cgi_json_object_end(CGI_JSON *json) { return KERR_PASS(close_container(json, true)); }
KELERR *cgi_json_array_begin(CGI_JSON *json) { return KERR_PASS(open_container(json, false)); }
KELERR *cgi_json_array_end(CGI_JSON *json) { return KERR_PASS(close_container(json, false)); }

KELERR *cgi_json_member(CGI_JSON *json, const char *name) {
  if (name == nullptr) return KERR_PASS(refuse_null(json));
  return KERR_PASS(write_member(json, name, strlen(name)));
}

KELERR *cgi_json_membern(CGI_JSON *json, const char *name, size_t len) {
  if (name == nullptr && len > 0) return KERR_PASS(refuse_null(json));
  return KERR_PASS(write_member(json, name ? name : "", len));
}

KELERR *cgi_json_string(CGI_JSON *json, const char *text) {
  if (text == nullptr) return KERR_PASS(refuse_null(json));
  return KERR_PASS(write_string(json, text, strlen(text)));
}

KELERR *cgi_json_stringn(CGI_JSON *json, const char *text, size_t len) {
  if (text == nullptr && len > 0) return KERR_PASS(refuse_null(json));
  return KERR_PASS(write_string(json, text ? text : "", len));
}

KELERR *cgi_json_number(CGI_JSON *json, const char *text) {
  if (text == nullptr) return KERR_PASS(refuse_null(json));
  if (!is_json_number(text)) {
    if (KELERR *err = check_open(json)) return KERR_PASS(err);
    return KERR_PASS(
        stick(json, KERR_RAISE(KERR_ASSERT, "JSON writer: \"%.64s\" is no JSON number", text)));
  }
  return KERR_PASS(append_token(json, text, strlen(text)));
}

KELERR *cgi_json_int(CGI_JSON *json, long long value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return KERR_PASS(append_token(json, buf, static_cast<size_t>(res.ptr - buf)));
}

KELERR *cgi_json_double(CGI_JSON *json, double value) {
  if (!std::isfinite(value)) {
    if (KELERR *err = check_open(json)) return KERR_PASS(err);
    return KERR_PASS(refuse(json, "NaN and the infinities are no JSON numbers"));
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  // A whole number of more digits than an int64 reliably holds goes out
  // with an exponent, so that no reader takes it for an integer that
  // overflows.
  if (res.ptr - buf > 15 && !memchr(buf, '.', res.ptr - buf) && !memchr(buf, 'e', res.ptr - buf))
    res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return KERR_PASS(append_token(json, buf, static_cast<size_t>(res.ptr - buf)));
}

KELERR *cgi_json_bool(CGI_JSON *json, int value) {
  return KERR_PASS(value ? append_token(json, "true", 4) : append_token(json, "false", 5));
}

KELERR *cgi_json_null(CGI_JSON *json) { return KERR_PASS(append_token(json, "null", 4)); }

KELERR *cgi_json_hdf(CGI_JSON *json, HDF *node, HDF *types) {
  if (node == nullptr) return KERR_PASS(refuse_null(json));
  return KERR_PASS(write_node(json, node, types));
}

KELERR *cgi_output_json(CGI *cgi, STRING *json) {
  if (cgi == nullptr || json == nullptr)
    return KERR_RAISE(KERR_ASSERT, "cgi_output_json: null argument");
  if (kel::cgi_detail::response_sent(cgi))
    return KERR_RAISE(KERR_ASSERT, "%s", kel::cgi_detail::kResponseSent);
  if (json->len == 0) return KERR_RAISE(KERR_ASSERT, "cgi_output_json: no JSON document to send");
  return KERR_PASS(kel::cgi_detail::output_body(cgi, json, "application/json"));
}

KELERR *kel::cgi_detail::json_strfunc(const char *text, char **ret) {
  *ret = nullptr;
  STRING out;
  string_init(&out);
  CGI_JSON *w = nullptr;
  KELERR *err = cgi_json_init(&w, &out, CGI_JSON_HTML_SAFE);
  if (!err) err = cgi_json_string(w, text);
  cgi_json_destroy(&w);
  if (!err && out.buf == nullptr) err = string_set(&out, "");
  if (err) {
    string_clear(&out);
    return KERR_PASS(err);
  }
  *ret = out.buf;
  return nullptr;
}
