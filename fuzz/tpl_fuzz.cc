// Fuzz target for the template engine: the input is a template, parsed from
// memory, dumped and rendered against a small tree with the library's
// string functions registered. Its first byte chooses between an HTML page
// (escaping by context) and a text template.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "cgi/cgi.h"
#include "tpl/tpl.h"

namespace {

KELERR *discard(void *, const char *) { return nullptr; }

// Two files that templates may include, in a directory of their own that
// is removed when the process ends.
std::string g_dir;

void remove_dir() {
  unlink((g_dir + "/a.tpl").c_str());
  unlink((g_dir + "/b.tpl").c_str());
  rmdir(g_dir.c_str());
}

const std::string &include_dir() {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/tpl_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_dir = tmpl;
    atexit(remove_dir);
    std::ofstream(g_dir + "/a.tpl") << "<b title=\"{{ Page.Title }}\">{{ Page.Title }}</b>";
    std::ofstream(g_dir + "/b.tpl") << "<a href=\"{{#include \"a.tpl\"}}";
  }
  return g_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  // Includes may reach the two files above and nothing else: an include
  // tag with a slash (or an escape that could make one) before its first
  // "}}" could name a device that never ends. A literal that holds "}}"
  // makes a relative path below a directory that does not exist.
  for (size_t at = text.find("#include"); at != std::string_view::npos;
       at = text.find("#include", at + 1)) {
    std::string_view tag = text.substr(at, text.find("}}", at) - at);
    if (tag.find_first_of("/\\") != std::string_view::npos) return 0;
  }
  const bool html = size == 0 || (data[0] & 1) == 0;
  const std::string name = include_dir() + "/input.tpl";

  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  KELERR *err = hdf_init(&hdf);
  if (!err) err = hdf_set_value(hdf, "Page.Title", "<Hello> & \"bye\" javascript:x");
  if (!err) err = hdf_set_value(hdf, "Page.Items.a", "see http://example.com/");
  if (!err) err = hdf_set_value(hdf, "Page.Items.b.Sub", "0");
  if (!err) err = tpl_init(&tpl, hdf);
  if (!err) err = cgi_register_strfuncs(tpl);
  if (!err) tpl_set_escaping(tpl, html);
  if (!err) err = tpl_parse_string(tpl, name.c_str(), text.data(), text.size());
  if (!err) err = tpl_dump(tpl, nullptr, discard);
  if (!err) err = tpl_render(tpl, nullptr, discard);
  kerr_ignore(&err);
  tpl_destroy(&tpl);
  hdf_destroy(&hdf);
  return 0;
}
