/* Allocation used by the libraries, with a hook that makes the n-th
 * allocation from now fail, so tests can reach every out-of-memory path.
 * Everything comes from malloc: callers free results with free. */
#ifndef KEL_UTIL_KALLOC_H
#define KEL_UTIL_KALLOC_H

#include <stddef.h>

#include "kel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

KEL_API void *kel_malloc(size_t size);
KEL_API void *kel_calloc(size_t count, size_t size);
KEL_API void *kel_realloc(void *ptr, size_t size);
KEL_API char *kel_strdup(const char *text);
KEL_API char *kel_strndup(const char *text, size_t len);

/* Test hook: the n-th allocation from now (1 = the next) fails, and so does
 * every later one when sticky is set. n = 0 switches failures off. The
 * library's own C++ allocations (operator new inside it) count too and
 * fail as std::bad_alloc, which the library turns into KERR_NOMEM. */
KEL_API void kel_alloc_fail_at(long n, int sticky);
/* Allocations made through this module, the library's C++ allocations
 * included, since the process started. */
KEL_API long kel_alloc_count(void);

#ifdef __cplusplus
}
#endif

#endif
