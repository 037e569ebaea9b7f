// Fuzz target for the template engine: the input is a template, parsed,
// dumped and rendered against a small tree with the library's string
// functions registered.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cgi/cgi.h"
#include "tpl/tpl.h"

namespace {

KELERR *discard(void *, const char *) { return nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The engine reads templates from files; a memory file stands in.
  int fd = memfd_create("template", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  KELERR *err = hdf_init(&hdf);
  if (!err) err = hdf_set_value(hdf, "Page.Title", "<Hello> & \"bye\"");
  if (!err) err = hdf_set_value(hdf, "Page.Items.a", "see http://example.com/");
  if (!err) err = hdf_set_value(hdf, "Page.Items.b.Sub", "0");
  if (!err) err = tpl_init(&tpl, hdf);
  if (!err) err = cgi_register_strfuncs(tpl);
  if (!err) err = tpl_parse_file(tpl, path.c_str());
  if (!err) err = tpl_dump(tpl, nullptr, discard);
  if (!err) err = tpl_render(tpl, nullptr, discard);
  kerr_ignore(&err);
  tpl_destroy(&tpl);
  hdf_destroy(&hdf);
  close(fd);
  return 0;
}
