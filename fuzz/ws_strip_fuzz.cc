// Fuzz target for the white-space stripper against its rules applied byte
// by byte (tests/support/ws_strip_reference.h): the first byte picks the
// level (its low bit) and how many blanks go before the page (the rest),
// so that the page meets the stripper unshrunk, shrunk by less than a
// block or by more; the rest is the page. A difference aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgi/cgi.h"
#include "tests/support/ws_strip_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int level = (data[0] & 1) + 1;
  std::string page;
  if (data[0] >> 1) page.assign("a").append(data[0] >> 1, ' ');
  page.append(reinterpret_cast<const char *>(data) + 1, size - 1);

  STRING s;
  string_init(&s);
  if (string_appendn(&s, page.data(), static_cast<int>(page.size())) == nullptr) {
    cgi_html_ws_strip(&s, level);
    const std::string want = kel_test::reference_ws_strip(page, level);
    if (std::string(s.buf, s.len) != want || s.buf[s.len] != '\0') {
      fprintf(stderr, "the stripper differs from its rules at level %d\n", level);
      abort();
    }
  }
  string_clear(&s);
  return 0;
}
