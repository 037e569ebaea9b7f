// The page of the template benchmarks: a 1,000-row table (about 110 KB)
// built from one tree three ways, each writing the same bytes with the
// same escaping: the engine, with escaping by context; a loop by hand
// with the library's escape calls in the places the engine chose; and a
// tighter loop by hand that escapes straight into the page.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/cgi.h"

namespace kel_bench {

// Each row: a flag that chooses a class, a link checked as a URL, a name
// and an e-mail address as text, a value in a URL query.
inline const char kRowsTemplate[] =
    "<table>\n"
    "{{#each row in Rows}}"
    "<tr class=\"{{#if row.Flag}}hot{{#else}}cold{{/if}}\">"
    "<td><a href=\"{{ row.Link }}\">{{ row.Name }}</a></td>"
    "<td><a href=\"?q={{ row.Query }}\">{{ row.Email }}</a></td></tr>\n"
    "{{/each}}"
    "</table>\n";

inline void fill_rows(HDF *hdf, int rows) {
  char key[64], value[64];
  const std::pair<const char *, const char *> fields[] = {
      {"Link", "/p/%d"}, {"Name", "N <%d>"}, {"Query", "a b&c=%d"}, {"Email", "%d@x.org"}};
  for (int i = 0; i < rows; i++) {
    for (auto [field, format] : fields) {
      snprintf(key, sizeof key, "Rows.r%d.%s", i, field);
      snprintf(value, sizeof value, format, i);
      hdf_set_value(hdf, key, value);
    }
    snprintf(key, sizeof key, "Rows.r%d.Flag", i);
    if (i % 3 == 0) hdf_set_value(hdf, key, "1");
  }
}

inline KELERR *append_piece(void *ctx, const char *text) {
  return string_append(static_cast<STRING *>(ctx), text);
}

// A context with the library's functions and the rows template parsed.
inline KELERR *rows_template(HDF *hdf, TPLPARSE **tpl) {
  KELERR *err = tpl_init(tpl, hdf);
  if (!err) err = cgi_register_strfuncs(*tpl);
  if (!err) err = tpl_parse_string(*tpl, "rows.tpl", kRowsTemplate, sizeof kRowsTemplate - 1);
  return err;
}

inline bool row_flag(HDF *row) {
  const char *flag = hdf_get_value(row, "Flag", nullptr);
  return flag && *flag && strcmp(flag, "0") != 0;
}

// Appends an escape call's result, as a program using the library writes.
inline KELERR *append_escaped(STRING *out, const char *value, TPL_STRFUNC escape) {
  char *esc = nullptr;
  KELERR *err = escape(value, &esc);
  if (!err) err = string_append(out, esc);
  free(esc);
  return err;
}

// The page by hand with the library's escape calls: the URL check for the
// link at the start of href, HTML for text, the query escape after "?".
inline KELERR *hand_page(HDF *hdf, STRING *out) {
  KELERR *err = string_append(out, "<table>\n");
  HDF *rows = hdf_get_obj(hdf, "Rows");
  for (HDF *row = rows ? hdf_obj_child(rows) : nullptr; row && !err; row = hdf_obj_next(row)) {
    err = string_append(out, row_flag(row) ? "<tr class=\"hot\"><td><a href=\""
                                           : "<tr class=\"cold\"><td><a href=\"");
    if (!err) err = append_escaped(out, hdf_get_value(row, "Link", ""), cgi_url_validate);
    if (!err) err = string_append(out, "\">");
    if (!err) err = append_escaped(out, hdf_get_value(row, "Name", ""), cgi_html_escape_strfunc);
    if (!err) err = string_append(out, "</a></td><td><a href=\"?q=");
    if (!err) err = append_escaped(out, hdf_get_value(row, "Query", ""), cgi_url_escape);
    if (!err) err = string_append(out, "\">");
    if (!err) err = append_escaped(out, hdf_get_value(row, "Email", ""), cgi_html_escape_strfunc);
    if (!err) err = string_append(out, "</a></td></tr>\n");
  }
  if (!err) err = string_append(out, "</table>\n");
  return err;
}

// The escapes of the tight loop, with the rules of the library's: HTML,
// the query escape, and the URL check (a scheme other than http, https,
// ftp or mailto makes the URL "#").
inline void append_html(STRING *out, const char *v) {
  for (const char *run = v;; v++) {
    const char *rep = nullptr;
    switch (*v) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      case '\0': string_appendn(out, run, static_cast<int>(v - run)); return;
      default: continue;
    }
    string_appendn(out, run, static_cast<int>(v - run));
    string_append(out, rep);
    run = v + 1;
  }
}

inline void append_query(STRING *out, const char *v) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char *run = v;; v++) {
    unsigned char c = static_cast<unsigned char>(*v);
    if (c && (isalnum(c) || strchr("-_.~/", c))) continue;
    string_appendn(out, run, static_cast<int>(v - run));
    if (c == '\0') return;
    if (c == ' ') {
      string_append_char(out, '+');
    } else {
      char hex[4] = {'%', kHex[c >> 4], kHex[c & 15], '\0'};
      string_append(out, hex);
    }
    run = v + 1;
  }
}

inline void append_url(STRING *out, const char *v) {
  const char *colon = strchr(v, ':');
  if (colon && !memchr(v, '/', colon - v) && !memchr(v, '?', colon - v) &&
      !memchr(v, '#', colon - v)) {
    std::string scheme(v, colon);
    for (char &c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https" && scheme != "ftp" && scheme != "mailto") {
      string_append(out, "#");
      return;
    }
  }
  append_html(out, v);
}

inline KELERR *tight_page(HDF *hdf, STRING *out) {
  string_append(out, "<table>\n");
  HDF *rows = hdf_get_obj(hdf, "Rows");
  for (HDF *row = rows ? hdf_obj_child(rows) : nullptr; row; row = hdf_obj_next(row)) {
    string_append(out, row_flag(row) ? "<tr class=\"hot\"><td><a href=\""
                                     : "<tr class=\"cold\"><td><a href=\"");
    append_url(out, hdf_get_value(row, "Link", ""));
    string_append(out, "\">");
    append_html(out, hdf_get_value(row, "Name", ""));
    string_append(out, "</a></td><td><a href=\"?q=");
    append_query(out, hdf_get_value(row, "Query", ""));
    string_append(out, "\">");
    append_html(out, hdf_get_value(row, "Email", ""));
    string_append(out, "</a></td></tr>\n");
  }
  string_append(out, "</table>\n");
  return nullptr;
}

}  // namespace kel_bench
