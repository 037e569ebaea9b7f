// Fuzz target for the HTML text tools: the first byte picks the options of
// the text-to-HTML conversion, the rest is the text, which also goes
// through tag stripping and both whitespace-stripping levels.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cgi/cgi.h"
#include "cgi/html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  unsigned flags = data[0];
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  int len = static_cast<int>(text.size());

  TEXT_HTML_OPTIONS opts = {};
  opts.url_href_format = (flags & 1) ? "/go?u=%s" : nullptr;
  opts.url_link_class = (flags & 2) ? "ext" : nullptr;
  opts.url_link_target = (flags & 4) ? "_blank" : nullptr;
  opts.email_link_class = (flags & 8) ? "mail" : nullptr;
  opts.convert_spaces = (flags >> 4) & 1;
  opts.convert_newlines = (flags >> 5) & 1;
  opts.detect_preformatted = (flags >> 6) & 1;
  opts.url_link_text = (flags & 128) ? "link" : nullptr;

  char *out = nullptr;
  KELERR *err = convert_text_html_alloc_options(text.c_str(), len, &out, &opts);
  kerr_ignore(&err);
  free(out);
  out = nullptr;
  err = html_strip_alloc(text.data(), len, &out);
  kerr_ignore(&err);
  free(out);

  for (int level : {1, 2}) {
    STRING page;
    string_init(&page);
    if (!string_appendn(&page, text.data(), len)) cgi_html_ws_strip(&page, level);
    string_clear(&page);
  }
  return 0;
}
