// Pointer lists.
#define KERR_SOURCE "util/ulist"
#include "util/ulist.h"

#include <limits.h>
#include <stdlib.h>

#include "util/kalloc.h"
#include "util/kerr.h"

namespace {
constexpr int kDefaultSize = 10;
}

KELERR *uListInit(ULIST **ul, int size, int flags) {
  *ul = nullptr;
  if (flags != 0) return KERR_RAISE(KERR_ASSERT, "unknown list flags %d", flags);
  // Keeps max at least 1, which uListAppend relies on: doubling a capacity of 0 would stay 0.
  if (size <= 0) size = kDefaultSize;
  ULIST *list = static_cast<ULIST *>(kel_calloc(1, sizeof(ULIST)));
  if (!list) return KERR_RAISE(KERR_NOMEM, "out of memory for a list");
  list->items = static_cast<void **>(kel_calloc(size, sizeof(void *)));
  if (!list->items) {
    // *ul is still null here, so the caller is left with no half-built list.
    free(list);
    return KERR_RAISE(KERR_NOMEM, "out of memory for a list of %d items", size);
  }
  // calloc zeroed num and flags, so only max is left to set.
  list->max = size;
  *ul = list;
  return nullptr;
}

KELERR *uListAppend(ULIST *ul, void *item) {
  if (ul->num == ul->max) {
    if (ul->max == INT_MAX) return KERR_RAISE(KERR_NOMEM, "list is full");
    // Doubles the room, 10 to 20 to 40; past INT_MAX / 2 doubling would overflow an int, so it
    // goes straight to INT_MAX.
    int max = ul->max > INT_MAX / 2 ? INT_MAX : ul->max * 2;
    void *p = kel_realloc(ul->items, sizeof(void *) * static_cast<size_t>(max));
    if (!p) return KERR_RAISE(KERR_NOMEM, "out of memory growing a list to %d items", max);
    ul->items = static_cast<void **>(p);
    ul->max = max;
  }
  ul->items[ul->num++] = item;
  return nullptr;
}

int uListLength(const ULIST *ul) { return ul ? ul->num : 0; }

KELERR *uListGet(const ULIST *ul, int index, void **item) {
  // The bound is num, not max: slots from num on hold no item yet.
  if (index < 0 || index >= ul->num)
    return KERR_RAISE(KERR_ASSERT, "list index %d out of range [0, %d)", index, ul->num);
  *item = ul->items[index];
  return nullptr;
}

KELERR *uListDestroyFunc(ULIST **ul, void (*release)(void *)) {
  // The caller's pointer is cleared before any release runs, so destroying again through it does
  // nothing.
  ULIST *list = *ul;
  *ul = nullptr;
  if (!list) return nullptr;
  if (release)
    for (int i = 0; i < list->num; ++i)
      if (list->items[i]) release(list->items[i]);
  free(list->items);
  free(list);
  return nullptr;
}

KELERR *uListDestroy(ULIST **ul) { return KERR_PASS(uListDestroyFunc(ul, nullptr)); }
