// The pages that the white-space stripper is measured on: the whole GET
// page of bench/peers/kel_page.c as rendered (bench/page_parts.h), and a
// page of about a megabyte made of the same rows. ws_strip_bench.cc times
// the stripper on them, ws_strip_count.cc counts its instructions.
#pragma once

#include <string>

#include "page_parts.h"

namespace kel_bench {

// The benchmark page before stripping.
inline std::string rendered_page() {
  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  die_on(hdf_init(&hdf));
  die_on(page_tree(hdf));
  die_on(page_template(hdf, &tpl));
  STRING s;
  string_init(&s);
  die_on(tpl_render(tpl, &s, append_text));
  std::string page(s.buf, s.len);
  string_clear(&s);
  tpl_destroy(&tpl);
  hdf_destroy(&hdf);
  return page;
}

// The benchmark page with its rows repeated until the page holds at least
// a MiB.
inline std::string megabyte_page() {
  const std::string page = rendered_page();
  const size_t rows = page.find("\n      <tr"), end = page.rfind("    </table>");
  if (rows == std::string::npos || end == std::string::npos || end <= rows) abort();
  std::string out = page.substr(0, rows);
  while (out.size() < (1u << 20)) out.append(page, rows, end - rows);
  return out + page.substr(end);
}

}  // namespace kel_bench
