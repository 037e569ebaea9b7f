/* ULIST: a growable list of pointers, indexed from 0. */
#ifndef KEL_UTIL_ULIST_H
#define KEL_UTIL_ULIST_H

#include "kel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kel_ulist {
  int flags;
  void **items;
  int num;
  int max;
} ULIST;

/* Stores a new empty list with room for size items (0 picks a default).
 * flags must be 0. */
KEL_API KELERR *uListInit(ULIST **ul, int size, int flags);
KEL_API KELERR *uListAppend(ULIST *ul, void *item);
KEL_API int uListLength(const ULIST *ul);
/* KERR_ASSERT for an index out of range; *item is untouched then. */
KEL_API KELERR *uListGet(const ULIST *ul, int index, void **item);
/* Calls release on every item (when non-null), frees the list, stores null. */
KEL_API KELERR *uListDestroyFunc(ULIST **ul, void (*release)(void *));
/* Frees the list without touching the items. */
KEL_API KELERR *uListDestroy(ULIST **ul);

#ifdef __cplusplus
}
#endif

#endif
