// The white-space stripper once over a page of bench/ws_strip_pages.h, for
// an instruction counter: ws_strip_instructions.sh runs `ws_strip_count
// page|megabyte` under callgrind, collecting inside strip_once only.
#include <cstdio>
#include <cstring>

#include "ws_strip_pages.h"

extern "C" __attribute__((noinline)) void strip_once(STRING *page) { cgi_html_ws_strip(page, 1); }

int main(int argc, char **argv) {
  if (argc != 2 || (strcmp(argv[1], "page") != 0 && strcmp(argv[1], "megabyte") != 0)) {
    fprintf(stderr, "usage: %s page|megabyte\n", argv[0]);
    return 2;
  }
  const std::string page =
      strcmp(argv[1], "page") == 0 ? kel_bench::rendered_page() : kel_bench::megabyte_page();
  STRING s;
  string_init(&s);
  kel_bench::die_on(string_appendn(&s, page.data(), static_cast<int>(page.size())));
  // A first strip binds the call and warms the page, as in a server
  // process; the counted one gets the page afresh.
  strip_once(&s);
  memcpy(s.buf, page.data(), page.size() + 1);
  s.len = static_cast<int>(page.size());
  strip_once(&s);
  printf("%zu bytes in, %d out\n", page.size(), s.len);
  string_clear(&s);
  return 0;
}
