// Responses written whole: redirects and the error pages, and the debug
// environment that cgi_debug_init reads from a file for a run by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgi/cgi_internal.h"
#include "cgi/cgi_keys_internal.h"

#define KERR_SOURCE "cgi/cgi_redirect"

using kel::cgi_detail::discard_error;
using kel::cgi_detail::has_header_control;
using kel::cgi_detail::kResponseSent;
using kel::cgi_detail::log_refusal;
using kel::cgi_detail::mark_response_sent;
using kel::cgi_detail::response_sent;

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

// The reason phrase of a redirect status (RFC 9110 section 15.4), or null
// for a status that is no redirect the library writes. 300 and 305 are
// left out: neither sends the browser on by itself.
const char *redirect_reason(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return nullptr;
  }
}

// Writes a redirect, checked whole before its first byte: a location or a
// host that would be refused leaves nothing written. status is the text
// of the status line ("302" for cgi_redirect, which has always written the
// bare number, "303 See Other"). uri: the formatted text is the whole
// location; otherwise it is a path after the scheme, host and port of
// this request.
KELERR *write_redirect(CGI *cgi, const char *status, bool uri, const char *fmt, va_list ap) {
  if (response_sent(cgi)) return KERR_RAISE(KERR_ASSERT, "%s", kResponseSent);
  kel::CharPtr target(vsprintf_alloc(fmt, ap));
  if (!target) return KERR_RAISE(KERR_NOMEM, "Unable to allocate redirect location");
  bool secure = false;
  const char *host = nullptr;
  if (!uri) {
    secure = kel::cgi_detail::request_is_https(cgi);
    host = hdf_get_value(cgi->hdf, "HTTP.Host", nullptr);
    if (host == nullptr) host = hdf_get_value(cgi->hdf, "CGI.ServerName", "localhost");
  }
  // A path goes right after the host: one that does not begin with "/"
  // would change the host itself ("@evil.example/" makes the host a user
  // name, ".evil.example/" a subdomain of another site).
  if (has_header_control(target.get()) || has_header_control(host) ||
      (!uri && target.get()[0] != '/'))
    return KERR_RAISE(KERR_ASSERT, "Invalid redirect location");

  kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kRedirect);
  mark_response_sent(cgi);
  discard_error(cgiwrap_writef(
      "Status: %s\r\n"
      "Content-Type: text/html\r\n"
      "Pragma: no-cache\r\n"
      "Expires: Fri, 01 Jan 1999 00:00:00 GMT\r\n"
      "Cache-control: no-cache, no-cache=\"Set-Cookie\", private\r\n",
      status));
  if (uri) {
    discard_error(cgiwrap_writef("Location: "));
  } else {
    discard_error(cgiwrap_writef("Location: %s://%s", secure ? "https" : "http", host));
    if (strchr(host, ':') == nullptr) {
      int port = hdf_get_int_value(cgi->hdf, "CGI.ServerPort", 80);
      if (port != (secure ? 443 : 80)) discard_error(cgiwrap_writef(":%d", port));
    }
  }
  discard_error(cgiwrap_writef("%s", target.get()));
  discard_error(cgiwrap_writef("\r\n\r\n"));
  discard_error(cgiwrap_writef("Redirect page<br><br>\n"));
  discard_error(cgiwrap_writef("There is nothing to see here, please move along..."));
  return nullptr;
}

// A redirect with a status of the caller's: refused before anything else
// unless it is a redirect the library writes.
KELERR *write_redirect_status(CGI *cgi, int status, bool uri, const char *fmt, va_list ap) {
  const char *reason = redirect_reason(status);
  if (reason == nullptr)
    return KERR_RAISE(KERR_ASSERT, "Redirect status %d is not 301, 302, 303, 307 or 308",
                      status);
  char line[32];
  snprintf(line, sizeof line, "%d %s", status, reason);
  return KERR_PASS(write_redirect(cgi, line, uri, fmt, ap));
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
  if (response_sent(cgi)) return log_refusal(KERR_RAISE(KERR_ASSERT, "%s", kResponseSent));
  // A location refused, or one that cannot be made, is told the visitor
  // on the 500 page: these calls have no result to report it in. Memory
  // may be too short for the error's own message, so that page says what
  // failed in a text of its own. The answer is still the program's
  // redirect, so it begins as one (and warns of an unread body) first.
  KELERR *err = write_redirect(cgi, "302", uri != 0, fmt, ap);
  if (err) kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kRedirect);
  if (kerr_match(err, KERR_NOMEM)) {
    cgi_error(cgi, "Unable to allocate redirect location");
  } else if (err) {
    cgi_error(cgi, "%s", kerr_message(err));
  }
  discard_error(err);
}

KELERR *cgi_redirect_status(CGI *cgi, int status, const char *fmt, ...) {
  if (cgi == nullptr || fmt == nullptr)
    return KERR_RAISE(KERR_ASSERT, "cgi_redirect_status: null argument");
  va_list ap;
  va_start(ap, fmt);
  KELERR *err = write_redirect_status(cgi, status, false, fmt, ap);
  va_end(ap);
  return KERR_PASS(err);
}

KELERR *cgi_redirect_uri_status(CGI *cgi, int status, const char *fmt, ...) {
  if (cgi == nullptr || fmt == nullptr)
    return KERR_RAISE(KERR_ASSERT, "cgi_redirect_uri_status: null argument");
  va_list ap;
  va_start(ap, fmt);
  KELERR *err = write_redirect_status(cgi, status, true, fmt, ap);
  va_end(ap);
  return KERR_PASS(err);
}

void cgi_error(CGI *cgi, const char *fmt, ...) {
  if (response_sent(cgi)) return log_refusal(KERR_RAISE(KERR_ASSERT, "%s", kResponseSent));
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
  mark_response_sent(cgi);
  write_error_head();
  write_error_text(text, strlen(text));
  write_error_tail();
}

void cgi_kel_error(CGI *cgi, KELERR *err) {
  if (response_sent(cgi)) return log_refusal(KERR_RAISE(KERR_ASSERT, "%s", kResponseSent));
  kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kErrorPage);
  mark_response_sent(cgi);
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

namespace kel::cgi_detail {

void write_error_response(CGI *cgi, KELERR *err) {
  kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kErrorPage);
  mark_response_sent(cgi);
  const char *status = "500 Internal Server Error";
  const char *title = "Internal Server Error";
  const char *text = "The server could not answer this request. The error has been logged.";
  if (kerr_match(err, CGIRequestTooLarge)) {
    status = "413 Payload Too Large";
    title = "Payload Too Large";
    text = "The request is larger than this server accepts.";
  } else if (kerr_match(err, CGIForbidden)) {
    status = "403 Forbidden";
    title = "Forbidden";
    text = "This server does not accept this request from another site.";
  }
  discard_error(cgiwrap_writef(
      "Status: %s\r\n"
      "Content-Type: text/html\r\n"
      "\r\n"
      "<!DOCTYPE html>\n<html><head><title>%s</title></head><body>\n"
      "<h1>%s</h1>\n<p>%s</p>\n",
      status, status, title, text));
  // A developer's machine may show the trace, as cgi_kel_error does.
  if (err != nullptr && cgi != nullptr && cgi->hdf != nullptr &&
      hdf_get_int_value(cgi->hdf, "Config.DebugEnabled", 0)) {
    STRING trace;
    string_init(&trace);
    kerr_error_traceback(err, &trace);
    discard_error(cgiwrap_writef("<pre>"));
    if (trace.len > 0) write_error_text(trace.buf, trace.len);
    discard_error(cgiwrap_writef("</pre>\n"));
    string_clear(&trace);
  }
  discard_error(cgiwrap_writef("</body></html>\n"));
}

}  // namespace kel::cgi_detail

void cgi_error_response(CGI *cgi, KELERR *err) {
  // The error is logged even when no page can follow it any more.
  kerr_log_error(err);
  if (response_sent(cgi)) return log_refusal(KERR_RAISE(KERR_ASSERT, "%s", kResponseSent));
  kel::cgi_detail::write_error_response(cgi, err);
}

void cgi_mark_response_sent(CGI *cgi) { mark_response_sent(cgi); }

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
