// Internal to the library: a STRING grown ahead of a writer that fills it
// in place, for the writers whose output is made a few bytes at a time.
#pragma once

#include <cstddef>

#include "util/kstring.h"

namespace kel {

// Makes room for extra more bytes and the terminating NUL after str->len;
// the caller writes them at buf + len and then sets len and the NUL
// itself. KERR_NOMEM, the string unchanged, when it cannot grow or would
// pass INT_MAX bytes.
KELERR *string_grow(STRING *str, size_t extra);
inline KELERR *string_reserve(STRING *str, size_t extra) {
  // Most writes fit in the room the string has already.
  if (str->buf && extra < static_cast<size_t>(str->max - str->len)) return nullptr;
  return string_grow(str, extra);
}

}  // namespace kel
