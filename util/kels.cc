// Escapes. Each one sizes its result exactly in a first pass and writes it
// in a second, so it allocates once.
#define KERR_SOURCE "util/kels"
#include "util/kels.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "util/kalloc.h"
#include "util/kerr.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

bool _is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Runs emit(piece) over the escaped form of text, where escape(c, buf)
// returns the replacement of byte c (written into buf) or null to keep it.
template <class Escape>
KELERR *_escape(std::string_view text, char **out, Escape &&escape) {
  *out = nullptr;
  char tmp[8];
  size_t size = 0;
  for (unsigned char c : text) {
    const char *rep = escape(c, tmp);
    size += rep ? strlen(rep) : 1;
  }
  char *result = static_cast<char *>(kel_malloc(size + 1));
  if (!result) return KERR_RAISE(KERR_NOMEM, "out of memory escaping %zu bytes", text.size());
  char *p = result;
  for (unsigned char c : text) {
    const char *rep = escape(c, tmp);
    if (rep) {
      size_t n = strlen(rep);
      memcpy(p, rep, n);
      p += n;
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  *p = '\0';
  *out = result;
  return nullptr;
}

const char *_hex_escape(char *buf, const char *lead, unsigned char c) {
  size_t n = strlen(lead);
  memcpy(buf, lead, n);
  buf[n] = kHex[c >> 4];
  buf[n + 1] = kHex[c & 15];
  buf[n + 2] = '\0';
  return buf;
}

bool _iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

KELERR *kels_html_escape(const char *text, int len, char **out) {
  *out = nullptr;
  if (len < 0) return KERR_RAISE(KERR_ASSERT, "negative length %d", len);
  return KERR_PASS(_escape({text, static_cast<size_t>(len)}, out,
                           [](unsigned char c, char *) -> const char * {
                             switch (c) {
                               case '&': return "&amp;";
                               case '<': return "&lt;";
                               case '>': return "&gt;";
                               case '"': return "&quot;";
                               case '\'': return "&#39;";
                               default: return nullptr;
                             }
                           }));
}

KELERR *kels_url_escape(const char *text, char **out, const char *extra) {
  return KERR_PASS(_escape(text, out, [extra](unsigned char c, char *buf) -> const char * {
    if (extra && c && strchr(extra, c)) return _hex_escape(buf, "%", c);
    if (_is_alnum(c) || strchr("-_.~/", c)) return nullptr;
    if (c == ' ') return "+";
    return _hex_escape(buf, "%", c);
  }));
}

KELERR *kels_js_escape(const char *text, char **out) {
  return KERR_PASS(_escape(text, out, [](unsigned char c, char *buf) -> const char * {
    if (c >= 0x80 || _is_alnum(c) || c == ' ' || c == '-' || c == '_' || c == '.')
      return nullptr;
    return _hex_escape(buf, "\\x", c);
  }));
}

KELERR *kels_url_validate(const char *text, char **out) {
  *out = nullptr;
  std::string_view url(text);
  // A scheme is the text before the first colon, unless that text holds a
  // character that ends the scheme part of a URL (RFC 3986, section 3):
  // then the URL is relative. Only the schemes listed are let through; the
  // exact comparison also rejects a scheme with white space or a control
  // character in it, which browsers would drop ("java\tscript:").
  size_t colon = url.find(':');
  if (colon != std::string_view::npos) {
    std::string_view scheme = url.substr(0, colon);
    if (scheme.find_first_of("/?#") == std::string_view::npos &&
        !_iequals(scheme, "http") && !_iequals(scheme, "https") &&
        !_iequals(scheme, "ftp") && !_iequals(scheme, "mailto")) {
      *out = kel_strdup("#");
      if (!*out) return KERR_RAISE(KERR_NOMEM, "out of memory validating a URL");
      return nullptr;
    }
  }
  if (url.size() > INT_MAX) return KERR_RAISE(KERR_NOMEM, "URL of %zu bytes is too long", url.size());
  return KERR_PASS(kels_html_escape(text, static_cast<int>(url.size()), out));
}

char *kels_strip(char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  while (n > 0 && isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  text[n] = '\0';
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}
