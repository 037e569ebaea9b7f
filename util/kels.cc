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

const char kHex[] = "0123456789ABCDEF";

const char *_hex_escape(char *buf, const char *lead, unsigned char c) {
  size_t n = strlen(lead);
  memcpy(buf, lead, n);
  buf[n] = kHex[c >> 4];
  buf[n + 1] = kHex[c & 15];
  buf[n + 2] = '\0';
  return buf;
}

// The rules: each returns the replacement of the character at text[i]
// (written into buf, of at least 8 bytes, when it is not a constant) and
// the number of bytes it replaces in *used (1 unless it says otherwise),
// or null to keep the byte.
const char *_html_rule(std::string_view text, size_t i, size_t *, char *) {
  switch (text[i]) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

const char *_url_rule(std::string_view text, size_t i, size_t *, char *buf) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (kel::is_alnum(c) || (c && strchr("-_.~/", c))) return nullptr;
  if (c == ' ') return "+";
  return _hex_escape(buf, "%", c);
}

// U+2028 and U+2029 (E2 80 A8, E2 80 A9 in UTF-8) end a line inside a
// JavaScript string for engines before ECMAScript 2019, and always in
// JSON-like contexts, so they are written as escapes too.
const char *_line_separator(std::string_view text, size_t i, size_t *used) {
  if (static_cast<unsigned char>(text[i]) != 0xE2 || i + 2 >= text.size() ||
      static_cast<unsigned char>(text[i + 1]) != 0x80)
    return nullptr;
  unsigned char last = static_cast<unsigned char>(text[i + 2]);
  if (last != 0xA8 && last != 0xA9) return nullptr;
  *used = 3;
  return last == 0xA8 ? "\\u2028" : "\\u2029";
}

const char *_js_rule(std::string_view text, size_t i, size_t *used, char *buf) {
  if (const char *sep = _line_separator(text, i, used)) return sep;
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c >= 0x80 || kel::is_alnum(c) || c == ' ' || c == '-' || c == '_' || c == '.')
    return nullptr;
  return _hex_escape(buf, "\\x", c);
}

const char *_json_rule(std::string_view text, size_t i, size_t *used, char *buf) {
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

// The bytes that a rule may replace, found by trying it on each byte (as
// the start of a U+2028, which the JavaScript rule replaces whole).
struct Table {
  bool may[256];
  template <class Rule>
  explicit Table(Rule &&rule) {
    char tmp[8];
    for (int c = 0; c < 256; c++) {
      const char probe[3] = {static_cast<char>(c), '\x80', '\xA8'};
      size_t used = 1;
      may[c] = c != 0 && rule(std::string_view(probe, 3), 0, &used, tmp) != nullptr;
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
    if (table && !table->may[static_cast<unsigned char>(text[i])]) {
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
    if (table && !table->may[static_cast<unsigned char>(text[i])]) {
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


// The same rule appended to out, the kept bytes copied in runs.
template <class Rule>
void _escape_append(std::string &out, std::string_view text, const Table &table, Rule &&rule) {
  char tmp[8];
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    if (!table.may[static_cast<unsigned char>(text[i])]) {
      i++;
      continue;
    }
    size_t used = 1;
    const char *rep = rule(text, i, &used, tmp);
    if (!rep) {
      i++;
      continue;
    }
    out.append(text.data() + run, i - run);
    out.append(rep);
    i += used;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
}

const Table &html_table() {
  static const Table table(_html_rule);
  return table;
}

// The table leaves NUL to the rule's caller; the texts of kels_url_escape
// are C strings, which hold none.
const Table &url_table() {
  static const Table table(_url_rule);
  return table;
}

}  // namespace

namespace kel_util {

void html_escape_append(std::string &out, std::string_view text) {
  _escape_append(out, text, html_table(), _html_rule);
}

bool html_escape_needed(std::string_view text) {
  const Table &table = html_table();
  for (unsigned char c : text)
    if (table.may[c]) return true;
  return false;
}

void url_escape_append(std::string &out, std::string_view text) {
  _escape_append(out, text, url_table(), _url_rule);
}

void js_escape_append(std::string &out, std::string_view text) {
  static const Table table(_js_rule);
  _escape_append(out, text, table, _js_rule);
}

void json_escape_append(std::string &out, std::string_view text) {
  static const Table table(_json_rule);
  _escape_append(out, text, table, _json_rule);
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
  return KERR_PASS(_escape({text, static_cast<size_t>(len)}, out, _html_rule, &html_table()));
}

KELERR *kels_url_escape(const char *text, char **out, const char *extra) {
  if (!extra || !*extra) return KERR_PASS(_escape(text, out, _url_rule, &url_table()));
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
