// Request intake and response output: the CGI record, environment import,
// query/form/cookie decoding, body dispatch, and the response writers.
#include "cgi/cgi.h"

#define KERR_SOURCE "cgi/cgi"

// ---- Request lifecycle and environment import ----

// ---- Query, form and cookie decoding ----

// ---- Body dispatch ----

// ---- Response headers and output pipeline ----

// ---- Template display ----

// ---- Redirects, error pages, debug environment ----

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

namespace {

// Redirects, error pages and cookie lines report no write errors.
void discard_error(KELERR *err) { kerr_ignore(&err); }

struct DebugFileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// A CR or LF in a text that goes into a header line would end that line
// and let the rest of the text add header lines of its own (response
// splitting), so such texts are refused.
bool has_line_break(const char *text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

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

// ---- Cookies ----

#include <cctype>
#include <ctime>
#include <initializer_list>
#include <strings.h>
#include <utility>

namespace {

// Expiry of a persistent cookie without one of its own: the end of the day
// (UTC) one year from now, in the date form of the original Netscape cookie
// specification that RFC 6265 section 5.1.1 still parses.
void default_cookie_expiry(char (&buf)[48]) {
  time_t later = time(nullptr) + 31536000;
  struct tm utc;
  gmtime_r(&later, &utc);
  if (strftime(buf, sizeof buf, "%A, %d-%b-%Y 23:59:59 GMT", &utc) == 0)
    buf[0] = '\0';
}

// The label of the first (label, text) pair whose text holds CR or LF.
const char *field_with_line_break(
    std::initializer_list<std::pair<const char *, const char *>> fields) {
  for (const auto &[what, text] : fields)
    if (has_line_break(text)) return what;
  return nullptr;
}

}  // namespace

const char *cgi_cookie_authority(CGI *cgi, const char *host) {
  if (host == nullptr) host = hdf_get_value(cgi->hdf, "HTTP.Host", nullptr);
  if (host == nullptr) return nullptr;
  const char *colon = strchr(host, ':');
  size_t host_len = colon ? static_cast<size_t>(colon - host) : strlen(host);

  HDF *auth = hdf_get_obj(cgi->hdf, "CookieAuthority");
  if (auth == nullptr) return nullptr;
  for (HDF *child = hdf_obj_child(auth); child; child = hdf_obj_next(child)) {
    const char *domain = hdf_obj_value(child);
    if (domain == nullptr) continue;  // a node with children only
    size_t len = strlen(domain);
    if (len <= host_len &&
        strncasecmp(host + host_len - len, domain, len) == 0)
      return domain;
  }
  return nullptr;
}

KELERR *cgi_cookie_set(CGI *, const char *name, const char *value,
                       const char *path, const char *domain,
                       const char *time_str, int persistent, int secure) {
  if (path == nullptr) path = "/";
  if (!persistent) time_str = nullptr;
  if (const char *what = field_with_line_break({{"name", name},
                                                 {"value", value},
                                                 {"path", path},
                                                 {"domain", domain},
                                                 {"expiry", time_str}}))
    return KERR_RAISE(KERR_ASSERT, "Cookie %s holds a CR or LF", what);

  char expiry[48];
  if (persistent && time_str == nullptr) {
    default_cookie_expiry(expiry);
    time_str = expiry;
  }
  STRING line;
  string_init(&line);
  KELERR *err = string_appendf(&line, "Set-Cookie: %s=%s; path=%s", name,
                               value, path);
  if (!err && persistent) err = string_appendf(&line, "; expires=%s", time_str);
  if (!err && domain) err = string_appendf(&line, "; domain=%s", domain);
  if (!err && secure) err = string_append(&line, "; secure");
  if (!err) err = string_append(&line, "\r\n");
  if (err) {
    string_clear(&line);
    return KERR_PASS(err);
  }
  discard_error(cgiwrap_write(line.buf, line.len));
  string_clear(&line);
  return nullptr;
}

KELERR *cgi_cookie_clear(CGI *, const char *name, const char *domain,
                         const char *path) {
  if (path == nullptr) path = "/";
  if (const char *what = field_with_line_break(
          {{"name", name}, {"domain", domain}, {"path", path}}))
    return KERR_RAISE(KERR_ASSERT, "Cookie %s holds a CR or LF", what);

  // Browsers of the RFC 2109 era keep a cookie set for ".example.com" apart
  // from one set for "example.com", so both spellings are expired.
  const char *epoch = "expires=Thursday, 01-Jan-1970 00:00:00 GMT\r\n";
  if (domain != nullptr) {
    if (domain[0] == '.')
      discard_error(cgiwrap_writef("Set-Cookie: %s=; path=%s; domain=%s;%s",
                                   name, path, domain + 1, epoch));
    discard_error(cgiwrap_writef("Set-Cookie: %s=; path=%s; domain=%s;%s",
                                 name, path, domain, epoch));
  }
  discard_error(
      cgiwrap_writef("Set-Cookie: %s=; path=%s; %s", name, path, epoch));
  return nullptr;
}

// ---- Escape wrappers ----
