// Query strings, URL-encoded form bodies and the cookie header decoded into
// the tree, and the one rule that stores a form field, repeats included.
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi/cgi_internal.h"

#define KERR_SOURCE "cgi/cgi"

namespace {

constexpr int kDefaultMaxFormSize = 10 * 1048576;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Logs a value the tree refused and releases the error.
void warn_refused(const char *what, const char *key, const char *value,
                  KELERR **err) {
  STRING text;
  string_init(&text);
  kerr_error_string(*err, &text);
  ke_warn("Unable to set %s value: %s = %s: %s", what, key, value,
          text.buf ? text.buf : "");
  string_clear(&text);
  kerr_ignore(err);
}

// "Query." and the name; field_name_allowed has checked that it fits.
void _query_key(char (&key)[256], const char *name) {
  constexpr size_t kPrefix = sizeof("Query.") - 1;
  memcpy(key, "Query.", kPrefix);
  size_t len = strnlen(name, sizeof(key) - 1 - kPrefix);
  memcpy(key + kPrefix, name, len);
  key[kPrefix + len] = '\0';
}

}  // namespace

char *cgi_url_unescape(char *s) {
  if (s == nullptr) return nullptr;
  size_t r = 0, w = 0;
  while (s[r]) {
    unsigned char c = static_cast<unsigned char>(s[r]);
    if (c == '+') {
      s[w++] = ' ';
      r++;
    } else if (c == '%' && hex_value(s[r + 1]) >= 0 && hex_value(s[r + 2]) >= 0) {
      s[w++] = static_cast<char>(hex_value(s[r + 1]) * 16 + hex_value(s[r + 2]));
      r += 3;
    } else {
      s[w++] = s[r++];
    }
  }
  s[w] = '\0';
  return s;
}

namespace kel::cgi_detail {

bool field_name_allowed(const char *name, size_t extra) {
  const char *dot = strrchr(name, '.');
  const char *last = dot ? dot + 1 : name;
  if (strcmp(last, "FileHandle") == 0 || strcmp(last, "FileName") == 0) {
    ke_warn("Dropped form field %s: FileHandle and FileName keys are the library's", name);
    return false;
  }
  if (sizeof("Query.") - 1 + strlen(name) + extra > 255) {
    ke_warn("Dropped form field %.64s...: its keys would pass 255 bytes", name);
    return false;
  }
  return true;
}

KELERR *store_form_field(HDF *hdf, const char *key, const char *value) {
  KELERR *err = store_field(hdf, key, value);
  if (kerr_match(err, KERR_ASSERT)) {
    warn_refused("Query", key, value, &err);
    return nullptr;
  }
  return KERR_PASS(err);
}

// Children are numbered by the node's child count, which the tree keeps,
// so a name repeated n times costs O(n) in all.
KELERR *store_field(HDF *hdf, const char *key, const char *value) {
  if (HDF *obj = hdf_get_obj(hdf, key)) {
    int n = hdf_obj_child_count(obj);
    if (n == 0) {
      if (KELERR *err = hdf_set_value(obj, "0", hdf_obj_value(obj))) return KERR_PASS(err);
      n = 1;
    }
    char index[16];
    *std::to_chars(index, index + sizeof(index) - 1, n).ptr = '\0';
    if (KELERR *err = hdf_set_value(obj, index, value)) return KERR_PASS(err);
  }
  return KERR_PASS(hdf_set_value(hdf, key, value));
}

KELERR *_parse_query(CGI *cgi, char *query) {
  if (query == nullptr || *query == '\0') return nullptr;
  int unnamed = 0;
  char *save = nullptr;
  for (char *piece = strtok_r(query, "&", &save); piece;
       piece = strtok_r(nullptr, "&", &save)) {
    char *name = piece;
    char *value = strchr(piece, '=');
    if (value) {
      *value++ = '\0';
    } else {
      value = piece + strlen(piece);
    }
    char generated[32];
    if (*name == '\0') {
      snprintf(generated, sizeof(generated), "_%d", unnamed++);
      name = generated;
    } else if (*name == '.') {
      *name = '_';
    }
    char key[256];
    cgi_url_unescape(name);
    if (cgi->ignore_empty_form_vars && *value == '\0') continue;
    if (!field_name_allowed(name, 0)) continue;
    _query_key(key, name);
    cgi_url_unescape(value);
    KELERR *err = store_form_field(cgi->hdf, key, value);
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

KELERR *_parse_post_form(CGI *cgi) {
  long long announced = content_length(cgi->hdf);
  if (announced <= 0) return nullptr;
  // The whole body is held in memory, so its size has a bound of its own;
  // nothing is read of a body past it.
  int limit = hdf_get_int_value(cgi->hdf, "Config.MaxFormSize", kDefaultMaxFormSize);
  if (limit > 0 && announced > limit) {
    return KERR_RAISE(KERR_ASSERT, "Form body of %lld bytes exceeds Config.MaxFormSize (%d)",
                      announced, limit);
  }
  // Without a limit, the int range still bounds it.
  if (announced > INT_MAX) {
    return KERR_RAISE(KERR_NOMEM,
                      "Unable to allocate memory to read POST input of length %lld",
                      announced);
  }
  int length = static_cast<int>(announced);
  cgi->body_expected = length;

  char *buf = static_cast<char *>(kel_malloc(static_cast<size_t>(length) + 1));
  if (buf == nullptr) {
    return KERR_RAISE(KERR_NOMEM,
                      "Unable to allocate memory to read POST input of length %d",
                      length);
  }
  int have = 0;
  int got = 0;
  while (have < length) {
    cgiwrap_read(buf + have, length - have, &got);
    if (got <= 0) break;
    have += got;
    cgi->body_read += got;
  }
  // Only the host's read callback reports a failure, by its result.
  if (got < 0) {
    free(buf);
    return KERR_RAISE(KERR_IO, "Short read on CGI POST input (%d < %d): read_cb returned %d",
                      have, length, got);
  }
  if (have < length) {
    free(buf);
    return KERR_RAISE(KERR_IO, "Short read on CGI POST input (%d < %d)", have,
                      length);
  }
  buf[length] = '\0';
  KELERR *err = _parse_query(cgi, buf);
  free(buf);
  return KERR_PASS(err);
}

// RFC 6265 cookie header: name=value pairs separated by ";". Values are
// stored as they arrive, without decoding.
KELERR *_parse_cookie(CGI *cgi) {
  char *header = nullptr;
  KELERR *err = hdf_get_copy(cgi->hdf, "HTTP.Cookie", &header, nullptr);
  if (err) return KERR_PASS(err);
  if (header == nullptr) return nullptr;
  err = hdf_set_value(cgi->hdf, "Cookie", header);
  if (err) {
    free(header);
    return KERR_PASS(err);
  }
  HDF *cookies = hdf_get_obj(cgi->hdf, "Cookie");
  char *pos = header;
  while (*pos) {
    char *name = pos;
    size_t span = strcspn(pos, "=;");
    char *value;
    if (pos[span] == '=') {
      pos[span] = '\0';
      value = pos + span + 1;
      size_t vlen = strcspn(value, ";");
      pos = value + vlen;
    } else {
      pos += span;
      value = pos;
    }
    if (*pos == ';') {
      *pos++ = '\0';
    }
    name = kels_strip(name);
    value = kels_strip(value);
    if (*name && *value) {
      err = hdf_set_value(cookies, name, value);
      if (kerr_match(err, KERR_ASSERT)) {
        warn_refused("Cookie", name, value, &err);
      } else if (err) {
        break;
      }
    }
  }
  free(header);
  return KERR_PASS(err);
}

}  // namespace kel::cgi_detail
