// Cookies: the cookie authority of a host, and the Set-Cookie lines that
// set a cookie or expire it.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "cgi/cgi_internal.h"

#define KERR_SOURCE "cgi/cgi"

using kel::cgi_detail::discard_error;
using kel::cgi_detail::has_line_break;

namespace {

// Expiry of a persistent cookie without one of its own: the end of the day
// (UTC) one year from now, written as "Weekday, DD-Mon-YYYY" as early
// browsers expected it; RFC 6265 section 5.1.1 still parses that form.
void default_cookie_expiry(char (&buf)[48]) {
  time_t later = time(nullptr) + 31536000;
  struct tm utc;
  // strftime leaves the buffer undefined when the text does not fit (long
  // day names of some locales).
  if (gmtime_r(&later, &utc) == nullptr ||
      strftime(buf, sizeof buf, "%A, %d-%b-%Y 23:59:59 GMT", &utc) == 0)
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
