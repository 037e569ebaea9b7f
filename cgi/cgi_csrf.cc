// Cross-site request checks: a request that may change something must come
// from a page of this site, as the browser's Sec-Fetch-Site and Origin
// headers tell, or carry the token of a signed cookie.
#include <cstdlib>
#include <cstring>

#include "cgi/cgi_internal.h"
#include "cgi/secret_internal.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/cgi_csrf"

using kel::cgi_detail::request_is_https;

namespace {

// The token is the base64url text of 32 random bytes.
constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenLen =
    sodium_base64_ENCODED_LEN(kTokenBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING) - 1;
static_assert(kTokenLen < sizeof(kel_cgi_secrets::csrf_token));

// Over HTTPS the cookie takes the "__Host-" prefix (RFC 6265bis section
// 4.1.3.2): the browser then keeps it only when it is Secure, has the path
// "/" and no Domain, so a page of a sibling host cannot set one of its own.
const char *token_cookie(CGI *cgi) {
  return request_is_https(cgi) ? "__Host-kel_csrf" : "kel_csrf";
}

// A request header the tree does not import, from the environment.
KELERR *request_header(const char *env, kel::CharPtr *out) {
  char *value = nullptr;
  if (KELERR *err = cgiwrap_getenv(env, &value)) return KERR_PASS(err);
  out->reset(value);
  return nullptr;
}

// Client text in a message: at most 64 bytes, anything but printable
// ASCII as "?", so a log line shows it without being changed by it.
struct Shown {
  explicit Shown(std::string_view text) {
    size_t n = text.size() < 64 ? text.size() : 64;
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      buf[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    buf[n] = '\0';
  }
  char buf[65];
};

// Where a request goes or comes from: scheme, host and port.
struct Origin {
  std::string_view scheme, host;
  long port = -1;
};

long default_port(std::string_view scheme) { return kel::iequals(scheme, "https") ? 443 : 80; }

// "host", "host:port", "[v6]" or "[v6]:port"; port -1 when none is given.
bool split_host(std::string_view text, std::string_view *host, long *port) {
  size_t end = 0;
  if (!text.empty() && text[0] == '[') {
    end = text.find(']');
    if (end == std::string_view::npos) return false;
    end++;
  } else {
    end = text.find(':');
    if (end == std::string_view::npos) end = text.size();
  }
  *host = text.substr(0, end);
  *port = -1;
  if (host->empty()) return false;
  if (end == text.size()) return true;
  std::string_view digits = text.substr(end);
  if (digits[0] != ':' || digits.size() < 2 || digits.size() > 6) return false;
  long n = 0;
  for (char c : digits.substr(1)) {
    if (!kel::is_digit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  *port = n;
  return true;
}

// An Origin header: "scheme://host[:port]", nothing after it (RFC 6454
// section 7). "null", sent by sandboxed frames and after a cross-site
// redirect, is no origin and does not parse.
bool parse_origin(std::string_view text, Origin *o) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  o->scheme = text.substr(0, sep);
  if (!split_host(text.substr(sep + 3), &o->host, &o->port)) return false;
  if (o->port < 0) o->port = default_port(o->scheme);
  return true;
}

// The request's own origin: https when "CGI.HTTPS" is "on"; "HTTP.Host"
// with its port, or the scheme's; without a Host header "CGI.ServerName"
// and "CGI.ServerPort". It takes the scheme as a redirect's location does
// but not the port: a browser's Origin names the port of the Host it sent,
// where a redirect adds "CGI.ServerPort" to a Host without one, and an
// origin without any host is refused rather than taken as "localhost".
bool own_origin(CGI *cgi, Origin *o) {
  o->scheme = request_is_https(cgi) ? "https" : "http";
  if (const char *host = hdf_get_value(cgi->hdf, "HTTP.Host", nullptr)) {
    if (!split_host(host, &o->host, &o->port)) return false;
    if (o->port < 0) o->port = default_port(o->scheme);
    return true;
  }
  const char *name = hdf_get_value(cgi->hdf, "CGI.ServerName", nullptr);
  if (name == nullptr || *name == '\0') return false;
  o->host = name;
  const int port = static_cast<int>(default_port(o->scheme));
  o->port = hdf_get_int_value(cgi->hdf, "CGI.ServerPort", port);
  return true;
}

bool same_origin(const Origin &a, const Origin &b) {
  return kel::iequals(a.scheme, b.scheme) && kel::iequals(a.host, b.host) && a.port == b.port;
}

// Without the browser's word, the request must send back the token of its
// cookie, as the form field or the header.
KELERR *check_token(CGI *cgi) {
  const char *cookie = nullptr;
  if (KELERR *err = kel::cgi_detail::verified_cookie(cgi, token_cookie(cgi), &cookie))
    return KERR_PASS(err);
  if (cookie == nullptr)
    return KERR_RAISE(CGIForbidden,
                      "Request refused: no Origin or Sec-Fetch-Site header and no valid "
                      "cookie %s for its token",
                      token_cookie(cgi));
  const char *sent = hdf_get_value(cgi->hdf, "Query.csrf_token", nullptr);
  kel::CharPtr header;
  if (sent == nullptr) {
    if (KELERR *err = request_header("HTTP_X_CSRF_TOKEN", &header)) return KERR_PASS(err);
    sent = header.get();
  }
  if (sent == nullptr)
    return KERR_RAISE(CGIForbidden,
                      "Request refused: no Origin or Sec-Fetch-Site header and no token "
                      "(form field csrf_token or header X-CSRF-Token)");
  // The lengths are no secret; the bytes are compared in constant time.
  if (strlen(sent) != kTokenLen || strlen(cookie) != kTokenLen ||
      sodium_memcmp(sent, cookie, kTokenLen) != 0)
    return KERR_RAISE(CGIForbidden, "Request refused: the token sent is not its cookie's");
  return nullptr;
}

KELERR *make_token(CGI *cgi, const char **out) {
  *out = nullptr;
  kel_cgi_secrets *s = nullptr;
  if (KELERR *err = kel::cgi_detail::signing_keys(cgi, &s)) return KERR_PASS(err);
  if (s->csrf_token[0] == '\0') {
    const char *name = token_cookie(cgi);
    const char *have = nullptr;
    if (KELERR *err = kel::cgi_detail::verified_cookie(cgi, name, &have)) return KERR_PASS(err);
    if (have != nullptr && strlen(have) == kTokenLen) {
      memcpy(s->csrf_token, have, kTokenLen + 1);
    } else {
      unsigned char nonce[kTokenBytes];
      // libsodium's generator, not kel::fill_random: that one falls back
      // to the clock and process id when the kernel gives no randomness,
      // which a token guarding against forged requests must never be.
      randombytes_buf(nonce, sizeof nonce);
      sodium_bin2base64(s->csrf_token, sizeof s->csrf_token, nonce, sizeof nonce,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING);
      CGI_COOKIE_ATTRS attrs = {};
      attrs.http_only = 1;
      attrs.same_site = CGI_SAMESITE_LAX;
      attrs.secure = request_is_https(cgi);
      if (KELERR *err = cgi_cookie_set_signed(cgi, name, s->csrf_token, &attrs)) {
        s->csrf_token[0] = '\0';
        return KERR_PASS(err);
      }
    }
  }
  *out = s->csrf_token;
  return nullptr;
}

}  // namespace

KELERR *cgi_csrf_check(CGI *cgi) {
  if (cgi == nullptr) return KERR_RAISE(KERR_ASSERT, "cgi_csrf_check: null argument");
  const char *method = hdf_get_value(cgi->hdf, "CGI.RequestMethod", "GET");
  if (strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0 || strcmp(method, "OPTIONS") == 0)
    return nullptr;

  kel::CharPtr site, origin;
  if (KELERR *err = request_header("HTTP_SEC_FETCH_SITE", &site)) return KERR_PASS(err);
  if (KELERR *err = request_header("HTTP_ORIGIN", &origin)) return KERR_PASS(err);
  // "same-site" is refused too: a sibling host may be someone else's.
  if (site && strcmp(site.get(), "same-origin") != 0 && strcmp(site.get(), "none") != 0)
    return KERR_RAISE(CGIForbidden, "Cross-site request refused: Sec-Fetch-Site is \"%s\"",
                      Shown(site.get()).buf);
  if (origin) {
    Origin from, own;
    if (!parse_origin(origin.get(), &from))
      return KERR_RAISE(CGIForbidden, "Cross-site request refused: Origin is \"%s\"",
                        Shown(origin.get()).buf);
    if (!own_origin(cgi, &own))
      return KERR_RAISE(CGIForbidden,
                        "Request refused: Origin \"%s\" but no host of the request's own",
                        Shown(origin.get()).buf);
    if (!same_origin(from, own))
      return KERR_RAISE(CGIForbidden,
                        "Cross-site request refused: Origin \"%s\" is not %.*s://%s:%ld",
                        Shown(origin.get()).buf, static_cast<int>(own.scheme.size()),
                        own.scheme.data(), Shown(own.host).buf, own.port);
  }
  if (site || origin) return nullptr;
  return KERR_PASS(check_token(cgi));
}

const char *cgi_csrf_token(CGI *cgi) {
  if (cgi == nullptr) return nullptr;
  const char *token = nullptr;
  if (KELERR *err = make_token(cgi, &token))
    kel::cgi_detail::log_first_error(cgi, KERR_PASS(err));
  return token;
}
