// The parts of the whole GET page of bench/peers/kel_page.c, each alone:
// the tree of a hundred rows (hdf_set_value), bench/peers/page.tpl
// rendered over it, and the white-space stripper over the rendered page.
// page_bench.cc times them, page_count.cc counts their instructions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgi/cgi.h"

namespace kel_bench {

// The request's pairs as cgi_init stores them, and the page's own values:
// each row's values set below the row's node, as kel_page.c sets them.
inline KELERR *page_tree(HDF *hdf) {
  KELERR *err = hdf_set_value(hdf, "Query.q", "red shoes");
  if (!err) err = hdf_set_value(hdf, "Query.page", "2");
  if (!err) err = hdf_set_value(hdf, "Page.Title", "Items & prices");
  if (!err) err = hdf_set_value(hdf, "Page.Rows", "");
  HDF *rows = hdf_get_obj(hdf, "Page.Rows");
  char name[16], value[64];
  for (int i = 0; !err && i < 100; i++) {
    snprintf(name, sizeof name, "%d", i);
    err = hdf_set_value(rows, name, "");
    HDF *row = hdf_get_obj(rows, name);
    snprintf(value, sizeof value, "item <%d>", i);
    if (!err) err = hdf_set_value(row, "Name", value);
    snprintf(value, sizeof value, "id %d/%d", i, i * 7);
    if (!err) err = hdf_set_value(row, "Id", value);
    snprintf(value, sizeof value, "%d.%02d EUR", i * 3, i % 100);
    if (!err) err = hdf_set_value(row, "Value", value);
  }
  return err;
}

// The same values, every one at its full path from the root, as a page
// that formats the path with snprintf sets them.
inline KELERR *page_tree_paths(HDF *hdf) {
  KELERR *err = hdf_set_value(hdf, "Query.q", "red shoes");
  if (!err) err = hdf_set_value(hdf, "Query.page", "2");
  if (!err) err = hdf_set_value(hdf, "Page.Title", "Items & prices");
  char path[64], value[64];
  for (int i = 0; !err && i < 100; i++) {
    snprintf(path, sizeof path, "Page.Rows.%d.Name", i);
    snprintf(value, sizeof value, "item <%d>", i);
    err = hdf_set_value(hdf, path, value);
    snprintf(path, sizeof path, "Page.Rows.%d.Id", i);
    snprintf(value, sizeof value, "id %d/%d", i, i * 7);
    if (!err) err = hdf_set_value(hdf, path, value);
    snprintf(path, sizeof path, "Page.Rows.%d.Value", i);
    snprintf(value, sizeof value, "%d.%02d EUR", i * 3, i % 100);
    if (!err) err = hdf_set_value(hdf, path, value);
  }
  return err;
}

inline KELERR *append_text(void *ctx, const char *text) {
  return string_append(static_cast<STRING *>(ctx), text);
}

// The page's template parsed over hdf, with the library's functions.
inline KELERR *page_template(HDF *hdf, TPLPARSE **tpl) {
  KELERR *err = tpl_init(tpl, hdf);
  if (!err) err = cgi_register_strfuncs(*tpl);
  if (!err) err = tpl_parse_file(*tpl, KEL_SOURCE_DIR "/bench/peers/page.tpl");
  return err;
}

inline void die_on(KELERR *err) {
  if (!err) return;
  kerr_log_error(err);
  kerr_ignore(&err);
  abort();
}

// The tree, the template parsed over it, and the page rendered once into
// out (initialised here); the caller destroys all three.
inline void render_page(HDF **hdf, TPLPARSE **tpl, STRING *out) {
  die_on(hdf_init(hdf));
  die_on(page_tree(*hdf));
  die_on(page_template(*hdf, tpl));
  string_init(out);
  die_on(tpl_render(*tpl, out, append_text));
}

}  // namespace kel_bench
