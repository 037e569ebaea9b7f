// Signed cookies: a value sent with an HMAC-SHA256 of the cookie's name,
// expiry and value, and read back only when the MAC verifies.
//
// The cookie's text is VALUE "." EXPIRY "." MAC: EXPIRY is the Unix time
// after which the cookie no longer verifies, 0 for none; MAC is the
// base64url text (no padding) of HMAC-SHA256 over the version label, the
// name, the expiry and the value, each ended by a NUL byte but the last.
// The name is in the MAC, so a value signed for one cookie does not
// verify as another; a later format changes the label.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cgi/cgi_internal.h"
#include "cgi/secret_internal.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/cgi_cookie_signed"

namespace {

constexpr char kLabel[] = "kelcgi signed cookie 1";

using Mac = unsigned char[crypto_auth_hmacsha256_BYTES];

void cookie_mac(const unsigned char *key, std::string_view name, std::string_view expiry,
                std::string_view value, Mac &mac) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key, crypto_auth_hmacsha256_KEYBYTES);
  auto add = [&state](std::string_view text) {
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(text.data()),
                                  text.size());
  };
  add(std::string_view(kLabel, sizeof kLabel));  // with its NUL
  add(name);
  add(std::string_view("", 1));
  add(expiry);
  add(std::string_view("", 1));
  add(value);
  crypto_auth_hmacsha256_final(&state, mac);
  sodium_memzero(&state, sizeof state);
}

// An expiry as the cookie carries it: decimal digits, no sign, no leading
// zero but in "0" itself, at most 18 of them (within long long).
constexpr long long kMaxExpiry = 999999999999999999LL;

bool parse_expiry(std::string_view text, long long *out) {
  if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return false;
  long long n = 0;
  for (char c : text) {
    if (!kel::is_digit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// The value inside text when it is a cookie signed for name that one of
// the keys verifies and that has not expired.
bool verify(const kel_cgi_secrets &s, std::string_view name, std::string_view text,
            std::string_view *value) {
  size_t last = text.rfind('.');
  if (last == std::string_view::npos || text.size() - last - 1 != kel::cgi_detail::kMacTextLen)
    return false;
  size_t middle = last == 0 ? std::string_view::npos : text.rfind('.', last - 1);
  if (middle == std::string_view::npos) return false;
  std::string_view expiry = text.substr(middle + 1, last - middle - 1);
  long long expires = 0;
  if (!parse_expiry(expiry, &expires)) return false;

  Mac sent;
  size_t sent_len = 0;
  const char *end = nullptr;
  if (sodium_base642bin(sent, sizeof sent, text.data() + last + 1, kel::cgi_detail::kMacTextLen,
                        nullptr, &sent_len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      sent_len != sizeof sent || end != text.data() + text.size())
    return false;
  std::string_view v = text.substr(0, middle);
  bool good = false;
  for (int k = 0; k < s.key_count && !good; k++) {
    Mac mac;
    cookie_mac(s.key[k], name, expiry, v, mac);
    good = crypto_verify_32(mac, sent) == 0;
  }
  if (!good || (expires != 0 && expires <= static_cast<long long>(time(nullptr)))) return false;
  *value = v;
  return true;
}

}  // namespace

namespace kel::cgi_detail {

KELERR *verified_cookie(CGI *cgi, const char *name, const char **value) {
  *value = nullptr;
  kel_cgi_secrets *s = nullptr;
  if (KELERR *err = signing_keys(cgi, &s)) return KERR_PASS(err);
  for (const kel_verified_cookie *v = s->verified; v; v = v->next)
    if (strcmp(v->name, name) == 0) {
      *value = v->value;
      return nullptr;
    }
  HDF *cookies = hdf_get_obj(cgi->hdf, "Cookie");
  const char *text = cookies ? hdf_get_value(cookies, name, nullptr) : nullptr;
  std::string_view found;
  if (text == nullptr || !verify(*s, name, text, &found)) return nullptr;

  auto *v = static_cast<kel_verified_cookie *>(kel_calloc(1, sizeof(kel_verified_cookie)));
  if (v) v->name = kel_strdup(name);
  if (v && v->name) v->value = kel_strndup(found.data(), found.size());
  if (v == nullptr || v->value == nullptr) {
    if (v) free(v->name);
    free(v);
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate the value of cookie %s", name);
  }
  v->next = s->verified;
  s->verified = v;
  *value = v->value;
  return nullptr;
}

}  // namespace kel::cgi_detail

KELERR *cgi_cookie_set_signed(CGI *cgi, const char *name, const char *value,
                              const CGI_COOKIE_ATTRS *attrs) {
  if (cgi == nullptr || name == nullptr || value == nullptr)
    return KERR_RAISE(KERR_ASSERT, "cgi_cookie_set_signed: null argument");
  if (kel::cgi_detail::response_sent(cgi))
    return KERR_RAISE(KERR_ASSERT, "%s", kel::cgi_detail::kResponseSent);
  kel_cgi_secrets *s = nullptr;
  if (KELERR *err = kel::cgi_detail::signing_keys(cgi, &s)) return KERR_PASS(err);

  // The browser forgets the cookie after max_age; the MAC makes the
  // server forget it too, also when a copy is sent back later.
  long long expires = 0;
  if (attrs && attrs->max_age > 0) {
    // Past the longest expiry the format holds, the cookie never expires
    // for the server either, and the sum must not overflow.
    const long long now = static_cast<long long>(time(nullptr));
    expires = attrs->max_age > kMaxExpiry - now ? kMaxExpiry : now + attrs->max_age;
  }
  char expiry[24];
  snprintf(expiry, sizeof expiry, "%lld", expires);
  Mac mac;
  cookie_mac(s->key[0], name, expiry, value, mac);
  char mac_text[sodium_base64_ENCODED_LEN(sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(mac_text, sizeof mac_text, mac, sizeof mac,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);

  STRING text;
  string_init(&text);
  KELERR *err = string_appendf(&text, "%s.%s.%s", value, expiry, mac_text);
  if (!err) err = cgi_cookie_set_attrs(cgi, name, text.buf, attrs);
  string_clear(&text);
  return KERR_PASS(err);
}

const char *cgi_cookie_verified(CGI *cgi, const char *name) {
  if (cgi == nullptr || name == nullptr) return nullptr;
  const char *value = nullptr;
  if (KELERR *err = kel::cgi_detail::verified_cookie(cgi, name, &value)) {
    kel::cgi_detail::log_first_error(cgi, KERR_PASS(err));
    return nullptr;
  }
  return value;
}
