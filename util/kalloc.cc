// Allocation wrappers with a failure hook for tests. The hook is a plain
// countdown: the library is single-threaded, like the processes it serves.
#include "util/kalloc.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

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

#ifdef KEL_WRAP_OPERATOR_NEW
// C++ allocation inside the library goes through the same countdown. The
// library is linked with --wrap=SYMBOL for every form of operator new, so
// its own calls (the strings and vectors of the template engine and of the
// debug view) come here, while the process keeps its real operator new. A
// failing call throws std::bad_alloc, or returns null for a nothrow form,
// as the real one does when memory runs out; otherwise the real one
// allocates, so the real operator delete frees the memory and no delete is
// replaced. Applications are not affected: these names are hidden, and
// only the library's own references were redirected. The names are those
// of the Itanium C++ ABI for a 64-bit size_t.
static_assert(sizeof(size_t) == sizeof(unsigned long));

extern "C" {

void *__real__Znwm(size_t);
void *__real__Znam(size_t);
void *__real__ZnwmSt11align_val_t(size_t, std::align_val_t);
void *__real__ZnamSt11align_val_t(size_t, std::align_val_t);
void *__real__ZnwmRKSt9nothrow_t(size_t, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(size_t, const std::nothrow_t &);
void *__real__ZnwmSt11align_val_tRKSt9nothrow_t(size_t, std::align_val_t,
                                                const std::nothrow_t &);
void *__real__ZnamSt11align_val_tRKSt9nothrow_t(size_t, std::align_val_t,
                                                const std::nothrow_t &);

void *__wrap__Znwm(size_t size) {
  if (_should_fail()) throw std::bad_alloc();
  return __real__Znwm(size);
}

void *__wrap__Znam(size_t size) {
  if (_should_fail()) throw std::bad_alloc();
  return __real__Znam(size);
}

void *__wrap__ZnwmSt11align_val_t(size_t size, std::align_val_t align) {
  if (_should_fail()) throw std::bad_alloc();
  return __real__ZnwmSt11align_val_t(size, align);
}

void *__wrap__ZnamSt11align_val_t(size_t size, std::align_val_t align) {
  if (_should_fail()) throw std::bad_alloc();
  return __real__ZnamSt11align_val_t(size, align);
}

void *__wrap__ZnwmRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) {
  if (_should_fail()) return nullptr;
  return __real__ZnwmRKSt9nothrow_t(size, tag);
}

void *__wrap__ZnamRKSt9nothrow_t(size_t size, const std::nothrow_t &tag) {
  if (_should_fail()) return nullptr;
  return __real__ZnamRKSt9nothrow_t(size, tag);
}

void *__wrap__ZnwmSt11align_val_tRKSt9nothrow_t(size_t size,
                                                std::align_val_t align,
                                                const std::nothrow_t &tag) {
  if (_should_fail()) return nullptr;
  return __real__ZnwmSt11align_val_tRKSt9nothrow_t(size, align, tag);
}

void *__wrap__ZnamSt11align_val_tRKSt9nothrow_t(size_t size,
                                                std::align_val_t align,
                                                const std::nothrow_t &tag) {
  if (_should_fail()) return nullptr;
  return __real__ZnamSt11align_val_tRKSt9nothrow_t(size, align, tag);
}

}  // extern "C"
#endif
