// Fuzz target for templates as cgi_display shows them: the first byte
// picks the page's media type (HTML, XML, SVG, JSON, script, style, text,
// none), the rest is the template, rendered against hostile values. Unless
// the template marks a value raw or spells the values' markers itself, no
// value may reach the page with a "<" or a quote of its own: every
// escaping the page's type chooses (markup, JSON, script, URL) rewrites
// them. The template's own regions, blocks and scripts drive the context
// machine and the script lexer.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "cgi/cgi.h"
#include "fuzz/fuzz_support.h"

namespace {

const char *const kTypes[] = {
    nullptr,          "text/html; charset=utf-8", "image/svg+xml", "application/xhtml+xml",
    "text/xml",       "application/json",         "application/ld+json", "text/javascript",
    "text/css",       "text/plain",               "",              "text/htm",
};
constexpr size_t kTextType = 9;  // text/plain: values go in as they are

char *fuzz_getenv(void *, const char *name) {
  if (!strcmp(name, "REQUEST_METHOD")) return strdup("GET");
  return nullptr;
}

// The template's file, in a directory of its own removed at exit.
std::string g_dir;

void remove_dir() {
  unlink((g_dir + "/page.tpl").c_str());
  rmdir(g_dir.c_str());
}

const std::string &template_path() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/tpl_page_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_dir = tmpl;
    atexit(remove_dir);
    path = g_dir + "/page.tpl";
  }
  return path;
}

// A value's marker reached the page with its "<" or quote: something was
// not escaped. A JSON string escapes a double quote as \", which is fine.
// (Whether a URL was checked depends on where it stands, which only an
// HTML parser could tell here; the browser tests look at that.)
bool leaked(const std::string &body, bool quotes) {
  if (body.find("<kelx") != std::string::npos) return true;
  if (!quotes) return false;
  if (body.find("'kelq") != std::string::npos) return true;
  for (size_t at = body.find("\"kelq"); at != std::string::npos; at = body.find("\"kelq", at + 1))
    if (at == 0 || body[at - 1] != '\\') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t type = data[0] % (sizeof kTypes / sizeof kTypes[0]);
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  // Includes are the other target's concern; here they could name any file.
  if (text.find("#include") != std::string_view::npos) return 0;
  std::ofstream(template_path(), std::ios::binary | std::ios::trunc) << text;

  std::string out;
  CGI *cgi = fuzz::captured_request(out, fuzz_getenv);
  if (!cgi) return 0;
  HDF *hdf = cgi->hdf;
  const std::pair<const char *, const char *> values[] = {
      {"Page.Title", "<kelx \"kelq 'kelq `kelq & javascript:kelx"},
      {"Page.Url", "javascript:kelx"},
      {"Page.Items.a", "'kelq</script><kelx"},
      {"Page.Items.b", "\"kelq\\\n\xE2\x80\xA8"},
      {"Page.Items.b.Sub", "0"},
      {"Config.TimeFooter", "0"},
      {"Config.WhiteSpaceStrip", "0"},
  };
  KELERR *err = nullptr;
  for (auto &[k, v] : values)
    if (!err) err = hdf_set_value(hdf, k, v);
  if (!err && kTypes[type]) err = hdf_set_value(hdf, "cgiout.ContentType", kTypes[type]);
  if (!err) err = cgi_display(cgi, template_path().c_str());
  const bool shown = err == nullptr;
  kerr_ignore(&err);
  cgi_destroy(&cgi);
  if (!shown || type == kTextType) return 0;
  // What the template writes itself is its own; raw is its promise, and
  // text_html leaves quotes in element text, where they are harmless.
  if (text.find("raw") != std::string_view::npos || text.find("kel") != std::string_view::npos)
    return 0;
  const bool quotes = text.find("text_html") == std::string_view::npos;
  size_t body = out.find("\r\n\r\n");
  if (body == std::string::npos) abort();
  if (leaked(out.substr(body + 4), quotes)) {
    fprintf(stderr, "a value was not escaped:\n%s\n", out.c_str());
    abort();
  }
  return 0;
}
