// The whole GET page of kel_page.c from GNU cgicc (Debian's libcgicc-dev),
// which reads the request but has no templates: one Cgicc object parses
// the query string, the page is written by hand with the same rows and
// escaping, and sent gzip-compressed (zlib, level 6) when the client
// accepts it.
#include <cgicc/Cgicc.h>
#include <cgicc/CgiUtils.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void html(std::string &out, const std::string &v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string gzip(const std::string &page) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, page.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(page.data()));
  z.avail_in = static_cast<uInt>(page.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

int main() {
  cgicc::Cgicc cgi;
  std::string title = "Items & prices", page;
  page.reserve(16384);
  page += "<!DOCTYPE html>\n<html>\n  <head>\n  <title>";
  html(page, title);
  page += "</title>\n  </head>\n  <body>\n  <h1>";
  html(page, title);
  page += "</h1>\n  <p>Search: ";
  html(page, cgi("q"));
  page += ", page ";
  html(page, cgi("page"));
  page += "</p>\n  <table>\n";
  char buf[64];
  for (int i = 0; i < 100; i++) {
    page += "  <tr id=\"r" + std::to_string(i) + "\">\n  <td>";
    snprintf(buf, sizeof buf, "item <%d>", i);
    html(page, buf);
    page += "</td>\n  <td><a href=\"/item?id=";
    snprintf(buf, sizeof buf, "id %d/%d", i, i * 7);
    html(page, cgicc::form_urlencode(buf));
    page += "\">";
    snprintf(buf, sizeof buf, "%d.%02d EUR", i * 3, i % 100);
    html(page, buf);
    page += "</a></td>\n  </tr>\n";
  }
  page += "  </table>\n  </body>\n</html>\n";
  const char *enc = getenv("HTTP_ACCEPT_ENCODING");
  std::string head = "Vary: Accept-Encoding\r\nContent-Type: text/html\r\n";
  if (enc && strstr(enc, "gzip")) {
    page = gzip(page);
    head = "Content-Encoding: gzip\r\n" + head;
  }
  head += "\r\n";
  fwrite(head.data(), 1, head.size(), stdout);
  fwrite(page.data(), 1, page.size(), stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}
