// Growable strings. Sizes stay ints, as the struct exposes them; every
// growth is checked against INT_MAX before any arithmetic.
#define KERR_SOURCE "util/kstring"
#include "util/kstring.h"
#include "util/kstring_internal.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/kalloc.h"
#include "util/kerr.h"

namespace {

constexpr int kMinCapacity = 32;

// Makes room for extra more bytes and the terminating NUL. The string is
// unchanged on failure.
KELERR *_grow(STRING *str, int extra) {
  if (extra > INT_MAX - 1 - str->len)
    return KERR_RAISE(KERR_NOMEM, "string of %d bytes cannot grow by %d",
                      str->len, extra);
  int need = str->len + extra + 1;
  if (str->buf && need <= str->max) return nullptr;
  int cap = str->buf ? str->max : 0;
  cap = cap > INT_MAX / 2 ? INT_MAX : cap * 2;
  if (cap < kMinCapacity) cap = kMinCapacity;
  if (cap < need) cap = need;
  char *p = static_cast<char *>(kel_realloc(str->buf, cap));
  if (!p) return KERR_RAISE(KERR_NOMEM, "out of memory growing a string to %d bytes", cap);
  if (!str->buf) {
    str->len = 0;
    p[0] = '\0';
  }
  str->buf = p;
  str->max = cap;
  return nullptr;
}

}  // namespace

KELERR *kel::string_grow(STRING *str, size_t extra) {
  if (extra > INT_MAX) return KERR_RAISE(KERR_NOMEM, "string cannot grow by %zu bytes", extra);
  return KERR_PASS(_grow(str, static_cast<int>(extra)));
}

void string_init(STRING *str) {
  str->buf = nullptr;
  str->len = 0;
  str->max = 0;
}

void string_clear(STRING *str) {
  free(str->buf);
  string_init(str);
}

KELERR *string_set(STRING *str, const char *text) {
  size_t n = text ? strlen(text) : 0;
  if (n > INT_MAX - 1) return KERR_RAISE(KERR_NOMEM, "text of %zu bytes is too long", n);
  // text may lie inside buf; it is then shorter than buf and needs no room.
  if (!str->buf || static_cast<int>(n) >= str->max) {
    int old = str->len;
    str->len = 0;
    KELERR *err = _grow(str, static_cast<int>(n));
    str->len = old;
    if (err) return KERR_PASS(err);
  }
  memmove(str->buf, text ? text : "", n);
  str->len = static_cast<int>(n);
  str->buf[n] = '\0';
  return nullptr;
}

KELERR *string_append(STRING *str, const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  if (n > INT_MAX) return KERR_RAISE(KERR_NOMEM, "text of %zu bytes is too long", n);
  return KERR_PASS(string_appendn(str, text, static_cast<int>(n)));
}

KELERR *string_appendn(STRING *str, const char *bytes, int count) {
  if (count < 0) return KERR_RAISE(KERR_ASSERT, "negative count %d", count);
  if (count == 0 && str->buf) return nullptr;
  // Most appends fit in the room the string has already.
  if (str->buf && count < str->max - str->len) {
    memmove(str->buf + str->len, bytes, count);
    str->len += count;
    str->buf[str->len] = '\0';
    return nullptr;
  }
  // Appending a piece of the string itself: find it again after growing.
  bool inside = str->buf && bytes >= str->buf && bytes < str->buf + str->max;
  ptrdiff_t offset = inside ? bytes - str->buf : 0;
  KELERR *err = _grow(str, count);
  if (err) return KERR_PASS(err);
  if (inside) bytes = str->buf + offset;
  memmove(str->buf + str->len, bytes, count);
  str->len += count;
  str->buf[str->len] = '\0';
  return nullptr;
}

KELERR *string_append_char(STRING *str, char c) {
  return KERR_PASS(string_appendn(str, &c, 1));
}

KELERR *string_appendf(STRING *str, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  KELERR *err = string_appendvf(str, fmt, ap);
  va_end(ap);
  return KERR_PASS(err);
}

KELERR *string_appendvf(STRING *str, const char *fmt, va_list ap) {
  int avail = str->buf ? str->max - str->len : 0;
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(avail ? str->buf + str->len : nullptr, avail, fmt, copy);
  va_end(copy);
  if (n >= 0 && n < avail) {
    str->len += n;
    return nullptr;
  }
  // The text did not fit: take back the part that was written.
  if (str->buf) str->buf[str->len] = '\0';
  if (n < 0) return KERR_RAISE(KERR_ASSERT, "cannot format \"%s\"", fmt);
  KELERR *err = _grow(str, n);
  if (err) return KERR_PASS(err);
  vsnprintf(str->buf + str->len, str->max - str->len, fmt, ap);
  str->len += n;
  return nullptr;
}

char *sprintf_alloc(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = vsprintf_alloc(fmt, ap);
  va_end(ap);
  return text;
}

char *vsprintf_alloc(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return nullptr;
  char *text = static_cast<char *>(kel_malloc(static_cast<size_t>(n) + 1));
  if (!text) return nullptr;
  vsnprintf(text, static_cast<size_t>(n) + 1, fmt, ap);
  return text;
}
