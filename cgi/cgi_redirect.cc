// Responses written whole: redirects and the error pages, and the debug
// environment that cgi_debug_init reads from a file for a run by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgi/cgi_internal.h"

#define KERR_SOURCE "cgi/cgi"

using kel::cgi_detail::discard_error;
using kel::cgi_detail::has_line_break;

namespace {

struct DebugFileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

void write_error_head() {
  discard_error(cgiwrap_writef("Status: 500\n"));
  discard_error(cgiwrap_writef("Content-Type: text/html\n\n"));
  discard_error(cgiwrap_writef("<html><body>\nAn error occured:<pre>"));
}

void write_error_tail() {
  discard_error(cgiwrap_writef("</pre></body></html>\n"));
}

}  // namespace

void cgi_redirect(CGI *cgi, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cgi_vredirect(cgi, 0, fmt, ap);
  va_end(ap);
}

void cgi_redirect_uri(CGI *cgi, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cgi_vredirect(cgi, 1, fmt, ap);
  va_end(ap);
}

void cgi_vredirect(CGI *cgi, int uri, const char *fmt, va_list ap) {
  // The location is formatted before anything is written so that it can be
  // checked as a whole.
  std::unique_ptr<char, decltype(&free)> target(vsprintf_alloc(fmt, ap), free);
  if (!target) {
    cgi_error(cgi, "Unable to allocate redirect location");
    return;
  }
  bool secure = false;
  const char *host = nullptr;
  if (!uri) {
    secure = strcmp(hdf_get_value(cgi->hdf, "CGI.HTTPS", "off"), "on") == 0;
    host = hdf_get_value(cgi->hdf, "HTTP.Host", nullptr);
    if (host == nullptr)
      host = hdf_get_value(cgi->hdf, "CGI.ServerName", "localhost");
  }
  if (has_line_break(target.get()) || has_line_break(host)) {
    cgi_error(cgi, "Invalid redirect location");
    return;
  }

  discard_error(cgiwrap_writef(
      "Status: 302\r\n"
      "Content-Type: text/html\r\n"
      "Pragma: no-cache\r\n"
      "Expires: Fri, 01 Jan 1999 00:00:00 GMT\r\n"
      "Cache-control: no-cache, no-cache=\"Set-Cookie\", private\r\n"));
  if (uri) {
    discard_error(cgiwrap_writef("Location: "));
  } else {
    discard_error(cgiwrap_writef("Location: %s://%s",
                                 secure ? "https" : "http", host));
    if (strchr(host, ':') == nullptr) {
      int port = hdf_get_int_value(cgi->hdf, "CGI.ServerPort", 80);
      if (port != (secure ? 443 : 80))
        discard_error(cgiwrap_writef(":%d", port));
    }
  }
  discard_error(cgiwrap_writef("%s", target.get()));
  discard_error(cgiwrap_writef("\r\n\r\n"));
  discard_error(cgiwrap_writef("Redirect page<br><br>\n"));
  discard_error(
      cgiwrap_writef("There is nothing to see here, please move along..."));
}

void cgi_error(CGI *, const char *fmt, ...) {
  write_error_head();
  va_list ap;
  va_start(ap, fmt);
  discard_error(cgiwrap_writevf(fmt, ap));
  va_end(ap);
  write_error_tail();
}

void cgi_kel_error(CGI *, KELERR *err) {
  write_error_head();
  if (err != nullptr) {
    STRING trace;
    string_init(&trace);
    kerr_error_traceback(err, &trace);
    if (trace.len > 0) discard_error(cgiwrap_write(trace.buf, trace.len));
    string_clear(&trace);
  }
  write_error_tail();
}

void cgi_debug_init(int argc, char **argv) {
  if (argc <= 1) return;
  std::unique_ptr<FILE, DebugFileCloser> file(fopen(argv[1], "r"));
  if (!file) return;
  // A line longer than the buffer arrives in pieces, each taken as a line.
  char line[4096];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    char *eq = strchr(line, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    discard_error(cgiwrap_putenv(kels_strip(line), kels_strip(eq + 1)));
  }
}
