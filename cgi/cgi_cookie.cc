// Cookies: the cookie authority of a host, and the Set-Cookie lines that
// set a cookie or expire it.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <initializer_list>

#include "cgi/cgi_internal.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/cgi_cookie"

using kel::cgi_detail::discard_error;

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

// A text that goes into a Set-Cookie line may hold neither a control byte,
// which could end the line and add header lines of its own, nor a ";",
// which would end the name, value or attribute and let the rest add
// attributes such as Domain= or SameSite= (RFC 6265 section 4.1.1). A
// name may not hold "=" either: the client splits at the first "=", so
// "a=b" with value "c" would come back as a cookie "a" holding "b=c". And
// a name is a token (RFC 6265 section 4.1.1, RFC 7230 section 3.2.6): not
// empty, and without spaces, separators or bytes past ASCII, which clients
// read each in their own way. A required text (name, value) must also be
// given. Returns the label of the first text refused, with why in *why, or
// null.
struct CookieText {
  const char *label;
  const char *text;
  bool required;
  bool is_name = false;
};

// Whether c may stand in a token: a letter, a digit or one of
// !#$%&'*+-.^_`|~.
bool is_token_byte(unsigned char c) {
  return kel::is_alnum(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

const char *refused_cookie_text(std::initializer_list<CookieText> texts,
                                const char **why) {
  for (const CookieText &t : texts) {
    if (t.text == nullptr) {
      if (!t.required) continue;
      *why = "is null";
      return t.label;
    }
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(t.text); *p; p++) {
      if (*p == ';' || kel::cgi_detail::is_control_byte(*p)) {
        *why = "holds a control byte or \";\"";
        return t.label;
      }
      if (*p == '=' && t.is_name) {
        *why = "holds \"=\"";
        return t.label;
      }
      if (t.is_name && !is_token_byte(*p)) {
        *why = "holds a space, a separator or a byte past ASCII";
        return t.label;
      }
    }
    if (t.is_name && t.text[0] == '\0') {
      *why = "is empty";
      return t.label;
    }
  }
  return nullptr;
}

// One Set-Cookie line, the attributes in a fixed order; a null text or a
// zero flag leaves its attribute out. Written with one write, so that a
// failure to build it writes nothing.
struct CookieLine {
  const char *name, *value, *path, *expires, *domain;
  int secure;
  long long max_age;  // > 0: Max-Age=N
  int http_only;
  const char *same_site;  // "Strict", "Lax", "None" or null
};

KELERR *write_cookie_line(const CookieLine &c) {
  STRING line;
  string_init(&line);
  KELERR *err =
      string_appendf(&line, "Set-Cookie: %s=%s; path=%s", c.name, c.value, c.path);
  if (!err && c.expires) err = string_appendf(&line, "; expires=%s", c.expires);
  if (!err && c.domain) err = string_appendf(&line, "; domain=%s", c.domain);
  if (!err && c.secure) err = string_append(&line, "; secure");
  if (!err && c.max_age > 0) err = string_appendf(&line, "; Max-Age=%lld", c.max_age);
  if (!err && c.http_only) err = string_append(&line, "; HttpOnly");
  if (!err && c.same_site) err = string_appendf(&line, "; SameSite=%s", c.same_site);
  if (!err) err = string_append(&line, "\r\n");
  if (!err) {
    kel::cgi_detail::UncountedWrites header_line;
    discard_error(cgiwrap_write(line.buf, line.len));
  }
  string_clear(&line);
  return KERR_PASS(err);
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

KELERR *cgi_cookie_set(CGI *cgi, const char *name, const char *value,
                       const char *path, const char *domain,
                       const char *time_str, int persistent, int secure) {
  if (kel::cgi_detail::response_sent(cgi))
    return KERR_RAISE(KERR_ASSERT, "%s", kel::cgi_detail::kResponseSent);
  if (path == nullptr) path = "/";
  if (!persistent) time_str = nullptr;
  const char *why = nullptr;
  if (const char *what = refused_cookie_text({{"name", name, true, true},
                                              {"value", value, true},
                                              {"path", path, false},
                                              {"domain", domain, false},
                                              {"expiry", time_str, false}},
                                             &why))
    return KERR_RAISE(KERR_ASSERT, "Cookie %s %s", what, why);

  char expiry[48];
  if (persistent && time_str == nullptr) {
    default_cookie_expiry(expiry);
    time_str = expiry;
  }
  return KERR_PASS(write_cookie_line(
      {name, value, path, time_str, domain, secure, 0, 0, nullptr}));
}

KELERR *cgi_cookie_set_attrs(CGI *cgi, const char *name, const char *value,
                             const CGI_COOKIE_ATTRS *attrs) {
  if (kel::cgi_detail::response_sent(cgi))
    return KERR_RAISE(KERR_ASSERT, "%s", kel::cgi_detail::kResponseSent);
  const CGI_COOKIE_ATTRS none = {};
  if (attrs == nullptr) attrs = &none;
  const char *path = attrs->path ? attrs->path : "/";
  const char *why = nullptr;
  if (const char *what = refused_cookie_text({{"name", name, true, true},
                                              {"value", value, true},
                                              {"path", path, false},
                                              {"domain", attrs->domain, false},
                                              {"expiry", attrs->expires, false}},
                                             &why))
    return KERR_RAISE(KERR_ASSERT, "Cookie %s %s", what, why);
  if (attrs->max_age < 0)
    return KERR_RAISE(KERR_ASSERT,
                      "Cookie max_age %lld is negative (cgi_cookie_clear expires a cookie)",
                      attrs->max_age);
  const char *same_site = nullptr;
  switch (attrs->same_site) {
    case CGI_SAMESITE_UNSET: break;
    case CGI_SAMESITE_STRICT: same_site = "Strict"; break;
    case CGI_SAMESITE_LAX: same_site = "Lax"; break;
    case CGI_SAMESITE_NONE:
      // Browsers drop a SameSite=None cookie that is not also Secure.
      if (!attrs->secure)
        return KERR_RAISE(KERR_ASSERT,
                          "Cookie %s: SameSite=None is refused without Secure", name);
      same_site = "None";
      break;
    default:
      return KERR_RAISE(KERR_ASSERT, "Cookie same_site %d is not a CGI_SAMESITE value",
                        attrs->same_site);
  }
  return KERR_PASS(write_cookie_line({name, value, path, attrs->expires,
                                      attrs->domain, attrs->secure, attrs->max_age,
                                      attrs->http_only, same_site}));
}

KELERR *cgi_cookie_clear(CGI *cgi, const char *name, const char *domain,
                         const char *path) {
  if (kel::cgi_detail::response_sent(cgi))
    return KERR_RAISE(KERR_ASSERT, "%s", kel::cgi_detail::kResponseSent);
  if (path == nullptr) path = "/";
  const char *why = nullptr;
  if (const char *what = refused_cookie_text(
          {{"name", name, true, true}, {"domain", domain, false}, {"path", path, false}}, &why))
    return KERR_RAISE(KERR_ASSERT, "Cookie %s %s", what, why);

  // Browsers of the RFC 2109 era keep a cookie set for ".example.com" apart
  // from one set for "example.com", so both spellings are expired.
  const char *epoch = "expires=Thursday, 01-Jan-1970 00:00:00 GMT\r\n";
  kel::cgi_detail::UncountedWrites header_lines;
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
