// Responses written whole: redirects and the error pages, and the debug
// environment that cgi_debug_init reads from a file for a run by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgi/cgi_internal.h"
#include "cgi/cgi_keys_internal.h"

using kel::cgi_detail::discard_error;
using kel::cgi_detail::has_header_control;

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

// The error text often holds request text (a field name, a file name), so
// it goes into the page HTML-escaped.
void write_error_text(const char *text, size_t len) {
  discard_error(kel::cgi_detail::put_html_text(
      text, len, [](const char *piece, size_t n) -> KELERR * {
        return cgiwrap_write(piece, static_cast<int>(n));
      }));
}

// The page for an error text that could not be made: the text itself is
// never written unescaped.
const char kNoErrorText[] = "(the error text could not be formatted)";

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
  kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kRedirect);
  // The location is formatted before anything is written so that it can be
  // checked as a whole.
  kel::CharPtr target(vsprintf_alloc(fmt, ap));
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
  if (has_header_control(target.get()) || has_header_control(host)) {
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

void cgi_error(CGI *cgi, const char *fmt, ...) {
  kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kErrorPage);
  // A short message is formatted on the stack, so that the page for an
  // allocation failure needs no allocation itself.
  char small[1024];
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  kel::CharPtr big;
  if (n >= static_cast<int>(sizeof small)) big.reset(vsprintf_alloc(fmt, again));
  va_end(again);
  const char *text = n < 0 || (n >= static_cast<int>(sizeof small) && !big)
                         ? kNoErrorText
                         : big ? big.get() : small;
  write_error_head();
  write_error_text(text, strlen(text));
  write_error_tail();
}

void cgi_kel_error(CGI *cgi, KELERR *err) {
  kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kErrorPage);
  write_error_head();
  if (err != nullptr) {
    STRING trace;
    string_init(&trace);
    kerr_error_traceback(err, &trace);
    if (trace.len > 0) write_error_text(trace.buf, trace.len);
    string_clear(&trace);
  }
  write_error_tail();
}

void cgi_debug_init(int argc, char **argv) {
  if (argc <= 1) return;
  // Under a web server the arguments can come from the client: a query
  // string without "=" is handed over as the command line (RFC 3875,
  // 4.4), so "prog.cgi?/etc/passwd" would name the file. Every server sets
  // GATEWAY_INTERFACE (RFC 3875, 4.1.4); a run by hand does not.
  char *gateway = nullptr;
  if (KELERR *err = cgiwrap_getenv("GATEWAY_INTERFACE", &gateway)) {
    discard_error(err);
    return;
  }
  if (gateway != nullptr) {
    free(gateway);
    return;
  }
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
