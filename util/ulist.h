/* ULIST: a growable list of pointers, indexed from 0. */
#ifndef KEL_UTIL_ULIST_H
#define KEL_UTIL_ULIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _kelerr KELERR;

typedef struct _ulist {
  int flags;
  void **items;
  int num;
  int max;
} ULIST;

/* Stores a new empty list with room for size items (0 picks a default).
 * flags must be 0. */
KELERR *uListInit(ULIST **ul, int size, int flags);
KELERR *uListAppend(ULIST *ul, void *item);
int uListLength(const ULIST *ul);
/* KERR_ASSERT for an index out of range; *item is untouched then. */
KELERR *uListGet(const ULIST *ul, int index, void **item);
/* Calls release on every item (when non-null), frees the list, stores null. */
KELERR *uListDestroyFunc(ULIST **ul, void (*release)(void *));
/* Frees the list without touching the items. */
KELERR *uListDestroy(ULIST **ul);

#ifdef __cplusplus
}
#endif

#endif
