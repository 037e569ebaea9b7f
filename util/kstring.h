/* STRING: a growable NUL-terminated byte buffer. buf is null until the
 * first append and comes from malloc, so a caller may take it over and
 * free it. len counts the bytes in use, max the capacity. */
#ifndef KEL_UTIL_KSTRING_H
#define KEL_UTIL_KSTRING_H

#include <stdarg.h>

#include "kel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kel_string {
  char *buf;
  int len;
  int max;
} STRING;

KEL_API void string_init(STRING *str);
/* Frees buf and leaves the string empty, ready for reuse. */
KEL_API void string_clear(STRING *str);

/* Each of these fails only with KERR_NOMEM (also when the result would not
 * fit in an int; a negative count and a bad format give KERR_ASSERT); the
 * string is unchanged then. A null text appends nothing. */
KEL_API KELERR *string_set(STRING *str, const char *text);
KEL_API KELERR *string_append(STRING *str, const char *text);
KEL_API KELERR *string_appendn(STRING *str, const char *bytes, int count);
KEL_API KELERR *string_append_char(STRING *str, char c);
KEL_API KELERR *string_appendf(STRING *str, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
KEL_API KELERR *string_appendvf(STRING *str, const char *fmt, va_list ap);

/* A newly allocated formatted text (free it), or null when out of memory. */
KEL_API char *sprintf_alloc(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
KEL_API char *vsprintf_alloc(const char *fmt, va_list ap);

#ifdef __cplusplus
}
#endif

#endif
