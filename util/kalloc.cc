// Allocation wrappers with a failure hook for tests. The hook is a plain
// countdown: the library is single-threaded, like the processes it serves.
#include "util/kalloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

long g_count = 0;     // allocations attempted since the start
long g_fail_at = 0;   // countdown to the failing allocation; 0 = off
bool g_sticky = false;
bool g_failing = false;  // a sticky failure has started

// Counts one allocation and says whether it must fail.
bool _should_fail() {
  ++g_count;
  if (g_failing) return true;
  if (g_fail_at > 0 && --g_fail_at == 0) {
    g_failing = g_sticky;
    return true;
  }
  return false;
}

}  // namespace

void *kel_malloc(size_t size) {
  if (_should_fail()) return nullptr;
  return malloc(size ? size : 1);
}

void *kel_calloc(size_t count, size_t size) {
  if (_should_fail()) return nullptr;
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  if (count == 0 || size == 0) return calloc(1, 1);
  return calloc(count, size);
}

void *kel_realloc(void *ptr, size_t size) {
  if (_should_fail()) return nullptr;
  return realloc(ptr, size ? size : 1);
}

char *kel_strdup(const char *text) {
  return kel_strndup(text, strlen(text));
}

char *kel_strndup(const char *text, size_t len) {
  len = strnlen(text, len);
  char *copy = static_cast<char *>(kel_malloc(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

void kel_alloc_fail_at(long n, int sticky) {
  g_fail_at = n > 0 ? n : 0;
  g_sticky = n > 0 && sticky;
  g_failing = false;
}

long kel_alloc_count(void) { return g_count; }
