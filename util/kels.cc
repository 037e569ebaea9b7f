// Escapes. Each C function sizes its result exactly in a first pass and
// writes it in a second, so it allocates once; the append forms of
// util/kels_internal.h apply the same rules to a std::string.
#define KERR_SOURCE "util/kels"
#include "util/kels.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "util/ascii_internal.h"
#include "util/kalloc.h"
#include "util/kerr.h"
#include "util/kels_internal.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr const char *_hex_escape(char *buf, const char *lead, unsigned char c) {
  size_t n = 0;
  for (; lead[n]; n++) buf[n] = lead[n];
  buf[n] = kHex[c >> 4];
  buf[n + 1] = kHex[c & 15];
  buf[n + 2] = '\0';
  return buf;
}

// The rules: each returns the replacement of the character at text[i]
// (written into buf, of at least 8 bytes, when it is not a constant) and
// the number of bytes it replaces in *used (1 unless it says otherwise),
// or null to keep the byte.
constexpr const char *_html_rule(std::string_view text, size_t i, size_t *, char *) {
  switch (text[i]) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

// The HTML rule, with the bytes that end an unquoted attribute value, or
// that browsers treat as faults there, as character references too.
constexpr const char *_unquoted_rule(std::string_view text, size_t i, size_t *used, char *buf) {
  switch (text[i]) {
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\f': return "&#12;";
    case '\r': return "&#13;";
    case ' ': return "&#32;";
    case '=': return "&#61;";
    case '`': return "&#96;";
    default: return _html_rule(text, i, used, buf);
  }
}

constexpr const char *_url_rule(std::string_view text, size_t i, size_t *, char *buf) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (kel::is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') return nullptr;
  if (c == ' ') return "+";
  return _hex_escape(buf, "%", c);
}

// U+2028 and U+2029 (E2 80 A8, E2 80 A9 in UTF-8) end a line inside a
// JavaScript string for engines before ECMAScript 2019, and always in
// JSON-like contexts, so they are written as escapes too.
constexpr const char *_line_separator(std::string_view text, size_t i, size_t *used) {
  if (static_cast<unsigned char>(text[i]) != 0xE2 || i + 2 >= text.size() ||
      static_cast<unsigned char>(text[i + 1]) != 0x80)
    return nullptr;
  unsigned char last = static_cast<unsigned char>(text[i + 2]);
  if (last != 0xA8 && last != 0xA9) return nullptr;
  *used = 3;
  return last == 0xA8 ? "\\u2028" : "\\u2029";
}

constexpr const char *_js_rule(std::string_view text, size_t i, size_t *used, char *buf) {
  if (const char *sep = _line_separator(text, i, used)) return sep;
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c >= 0x80 || kel::is_alnum(c) || c == ' ' || c == '-' || c == '_' || c == '.')
    return nullptr;
  return _hex_escape(buf, "\\x", c);
}

constexpr const char *_json_rule(std::string_view text, size_t i, size_t *used, char *buf) {
  if (const char *sep = _line_separator(text, i, used)) return sep;
  unsigned char c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&' || c == '\'')
    return _hex_escape(buf, "\\u00", c);
  return nullptr;
}

// What a rule does with each byte, found by trying it on each byte after
// two different continuations: a byte replaced the same way after both
// keeps its replacement here; one whose replacement depends on what
// follows (the start of U+2028, which the JavaScript rule replaces whole)
// is left to the rule.
struct Table {
  static constexpr unsigned char kAsk = 0xff;
  struct Entry {
    char text[7];
    unsigned char len;  // 0: the byte is kept; kAsk: the rule decides
  };
  Entry entry[256];
  bool may(unsigned char c) const { return entry[c].len != 0; }

  template <class Rule>
  constexpr explicit Table(Rule &&rule) : entry{} {
    char tmp[8] = {}, other_tmp[8] = {};
    for (int c = 0; c < 256; c++) {
      const char probe[3] = {static_cast<char>(c), '\x80', '\xA8'};
      const char other[3] = {static_cast<char>(c), 'a', 'a'};
      size_t used = 1, other_used = 1;
      const char *rep = c ? rule(std::string_view(probe, 3), 0, &used, tmp) : nullptr;
      const char *other_rep = c ? rule(std::string_view(other, 3), 0, &other_used, other_tmp) : nullptr;
      Entry &e = entry[c];
      if (!rep && !other_rep) continue;
      std::string_view text = rep ? std::string_view(rep) : std::string_view();
      bool fixed = rep && other_rep && used == 1 && other_used == 1 && text.size() < sizeof e.text &&
                   text == std::string_view(other_rep);
      if (fixed) {
        for (size_t k = 0; k < text.size(); k++) e.text[k] = text[k];
        e.len = static_cast<unsigned char>(text.size());
      } else {
        e.len = kAsk;
      }
    }
  }
};

// Runs the rule over text into a newly allocated result, sized exactly in
// a first pass, so it allocates once. A byte that table (when given)
// rules out is kept without asking the rule, and a text with no byte to
// replace is copied whole.
template <class Rule>
KELERR *_escape(std::string_view text, char **out, Rule &&rule, const Table *table = nullptr) {
  *out = nullptr;
  char tmp[8];
  size_t size = 0;
  bool replaced = false;
  for (size_t i = 0, used = 1; i < text.size(); i += used, used = 1) {
    if (table && !table->may(static_cast<unsigned char>(text[i]))) {
      size++;
      continue;
    }
    const char *rep = rule(text, i, &used, tmp);
    size += rep ? strlen(rep) : 1;
    replaced |= rep != nullptr;
  }
  char *result = static_cast<char *>(kel_malloc(size + 1));
  if (!result) return KERR_RAISE(KERR_NOMEM, "out of memory escaping %zu bytes", text.size());
  if (!replaced) {
    memcpy(result, text.data(), size);
    result[size] = '\0';
    *out = result;
    return nullptr;
  }
  char *p = result;
  for (size_t i = 0, used = 1; i < text.size(); i += used, used = 1) {
    if (table && !table->may(static_cast<unsigned char>(text[i]))) {
      *p++ = text[i];
      continue;
    }
    const char *rep = rule(text, i, &used, tmp);
    if (rep) {
      size_t n = strlen(rep);
      memcpy(p, rep, n);
      p += n;
    } else {
      *p++ = text[i];
    }
  }
  *p = '\0';
  *out = result;
  return nullptr;
}


// Output gathered on the stack and appended to a std::string in pieces
// of its size: one append for a short value instead of one per run and
// per replacement.
class Gather {
 public:
  explicit Gather(std::string &out) : out_(out) {}
  // Appends what is still gathered; like every append, it may throw
  // std::bad_alloc, so it is not left to a destructor.
  void finish() { out_.append(buf_, n_); }
  void put(const char *p, size_t len) {
    if (len > sizeof buf_ - n_) {
      out_.append(buf_, n_);
      n_ = 0;
      if (len > sizeof buf_) {
        out_.append(p, len);
        return;
      }
    }
    memcpy(buf_ + n_, p, len);
    n_ += len;
  }
  // A table's replacement, copied whole (its length byte too, which the
  // next piece overwrites) when there is room: a copy of fixed size.
  void put_entry(const Table::Entry &e) {
    if (sizeof buf_ - n_ < sizeof e) return put(e.text, e.len);
    memcpy(buf_ + n_, &e, sizeof e);
    n_ += e.len;
  }

 private:
  std::string &out_;
  char buf_[256];
  size_t n_ = 0;
};

// What rule makes of the byte at text[i] that its table leaves to it: the
// bytes to write (that byte itself when it is kept), *len of them, with i
// moved past the bytes they stand for. tmp has room for eight bytes.
template <class Rule>
const char *_ask(Rule &&rule, std::string_view text, size_t &i, char *tmp, size_t *len) {
  size_t used = 1;
  const char *rep = rule(text, i, &used, tmp);
  if (!rep) {
    *len = 1;
    return text.data() + i++;
  }
  *len = strlen(rep);
  i += used;
  return rep;
}

// The same rule appended to out, the kept bytes copied in runs.
template <class Rule>
void _escape_append(std::string &out, std::string_view text, const Table &table, Rule &&rule) {
  Gather to(out);
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    size_t run = i;
    while (i < size && !table.may(static_cast<unsigned char>(text[i]))) i++;
    if (i > run) to.put(text.data() + run, i - run);
    if (i == size) break;
    const Table::Entry &e = table.entry[static_cast<unsigned char>(text[i])];
    if (e.len != Table::kAsk) {
      to.put_entry(e);
      i++;
      continue;
    }
    char tmp[8];
    size_t n;
    const char *rep = _ask(rule, text, i, tmp, &n);
    to.put(rep, n);
  }
  to.finish();
}

// The same rule written into dst (of escape_room(text.size()) bytes) byte
// by byte: for the short values this serves, a call to copy each run
// would cost more than the run. No rule's replacement is longer than six
// bytes a byte replaced, and an entry copied whole writes eight.
template <class Rule>
size_t _escape_into(char *dst, std::string_view text, const Table &table, Rule &&rule) {
  char *p = dst;
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const Table::Entry &e = table.entry[c];
    if (e.len == 0) {
      *p++ = static_cast<char>(c);
      i++;
      continue;
    }
    if (e.len != Table::kAsk) {
      memcpy(p, &e, sizeof e);
      p += e.len;
      i++;
      continue;
    }
    char tmp[8];
    size_t n;
    const char *rep = _ask(rule, text, i, tmp, &n);
    memcpy(p, rep, n);
    p += n;
  }
  return static_cast<size_t>(p - dst);
}

constexpr Table kHtmlTable(_html_rule);
constexpr Table kUnquotedTable(_unquoted_rule);
// The table leaves NUL to the rule's caller; the texts of kels_url_escape
// are C strings, which hold none.
constexpr Table kUrlTable(_url_rule);
constexpr Table kJsTable(_js_rule);
constexpr Table kJsonTable(_json_rule);

}  // namespace

namespace kel_util {

void html_escape_append(std::string &out, std::string_view text) {
  _escape_append(out, text, kHtmlTable, _html_rule);
}

void unquoted_escape_append(std::string &out, std::string_view text) {
  _escape_append(out, text, kUnquotedTable, _unquoted_rule);
}

bool html_escape_needed(std::string_view text) {
  const Table &table = kHtmlTable;
  for (unsigned char c : text)
    if (table.may(c)) return true;
  return false;
}

void url_escape_append(std::string &out, std::string_view text) {
  _escape_append(out, text, kUrlTable, _url_rule);
}

void js_escape_append(std::string &out, std::string_view text) {
  _escape_append(out, text, kJsTable, _js_rule);
}

void json_escape_append(std::string &out, std::string_view text) {
  _escape_append(out, text, kJsonTable, _json_rule);
}

size_t html_escape_into(char *dst, std::string_view text) {
  return _escape_into(dst, text, kHtmlTable, _html_rule);
}

size_t unquoted_escape_into(char *dst, std::string_view text) {
  return _escape_into(dst, text, kUnquotedTable, _unquoted_rule);
}

size_t url_escape_into(char *dst, std::string_view text) {
  return _escape_into(dst, text, kUrlTable, _url_rule);
}

size_t js_escape_into(char *dst, std::string_view text) {
  return _escape_into(dst, text, kJsTable, _js_rule);
}

size_t json_escape_into(char *dst, std::string_view text) {
  return _escape_into(dst, text, kJsonTable, _json_rule);
}

bool url_scheme_allowed(std::string_view url) {
  // A scheme is the text before the first colon, unless that text holds a
  // character that ends the scheme part of a URL (RFC 3986, section 3):
  // then the URL is relative. Only the schemes listed are let through; the
  // exact comparison also rejects a scheme with white space or a control
  // character in it, which browsers would drop ("java\tscript:").
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = url.substr(0, colon);
  return scheme.find_first_of("/?#") != std::string_view::npos || kel::iequals(scheme, "http") ||
         kel::iequals(scheme, "https") || kel::iequals(scheme, "ftp") || kel::iequals(scheme, "mailto");
}

// Control bytes and backslash as escapes: request text in a log line can
// then neither end the line nor forge the next one.
void write_escaped_stderr(std::string_view text) {
  char buf[512];
  size_t n = 0;
  for (unsigned char c : text) {
    if (n + 5 > sizeof buf) {
      fwrite(buf, 1, n, stderr);
      n = 0;
    }
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      buf[n++] = static_cast<char>(c);
      continue;
    }
    buf[n++] = '\\';
    switch (c) {
      case '\\': buf[n++] = '\\'; break;
      case '\n': buf[n++] = 'n'; break;
      case '\r': buf[n++] = 'r'; break;
      case '\t': buf[n++] = 't'; break;
      default:
        n += static_cast<size_t>(snprintf(buf + n, 4, "x%02x", c));
        break;
    }
  }
  fwrite(buf, 1, n, stderr);
}

}  // namespace kel_util

KELERR *kels_html_escape(const char *text, int len, char **out) {
  *out = nullptr;
  if (len < 0) return KERR_RAISE(KERR_ASSERT, "negative length %d", len);
  return KERR_PASS(_escape({text, static_cast<size_t>(len)}, out, _html_rule, &kHtmlTable));
}

KELERR *kels_url_escape(const char *text, char **out, const char *extra) {
  if (!extra || !*extra) return KERR_PASS(_escape(text, out, _url_rule, &kUrlTable));
  return KERR_PASS(_escape(text, out, [extra](std::string_view t, size_t i, size_t *used,
                                              char *buf) -> const char * {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (extra && c && strchr(extra, c)) return _hex_escape(buf, "%", c);
    return _url_rule(t, i, used, buf);
  }));
}

KELERR *kels_js_escape(const char *text, char **out) {
  return KERR_PASS(_escape(text, out, _js_rule));
}

KELERR *kels_url_validate(const char *text, char **out) {
  *out = nullptr;
  std::string_view url(text);
  if (!kel_util::url_scheme_allowed(url)) {
    *out = kel_strdup("#");
    if (!*out) return KERR_RAISE(KERR_NOMEM, "out of memory validating a URL");
    return nullptr;
  }
  if (url.size() > INT_MAX) return KERR_RAISE(KERR_NOMEM, "URL of %zu bytes is too long", url.size());
  return KERR_PASS(kels_html_escape(text, static_cast<int>(url.size()), out));
}

char *kels_strip(char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  while (n > 0 && kel::is_space(text[n - 1])) --n;
  text[n] = '\0';
  while (kel::is_space(*text)) ++text;
  return text;
}
