/* HDF: a hierarchical data tree. A node has a name, an optional value and
 * children kept in creation order; a path is names joined by "." and is
 * looked up relative to the node given. Values handed out belong to the
 * tree. Set calls refuse an empty path and a path with an empty component
 * (a leading, trailing or doubled dot) with KERR_ASSERT. */
#ifndef KEL_UTIL_HDF_H
#define KEL_UTIL_HDF_H

#include "kel_api.h"
#include "kstring.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kel_hdf HDF;

/* Stores a new empty tree (a nameless root) in *hdf. */
KEL_API KELERR *hdf_init(HDF **hdf);
/* Frees a whole tree made by hdf_init; stores null. */
KEL_API void hdf_destroy(HDF **hdf);

/* The node at path below node, or null. */
KEL_API HDF *hdf_get_obj(HDF *node, const char *path);
/* The value at path, or dflt when the node or its value is missing. */
KEL_API const char *hdf_get_value(HDF *node, const char *path,
                                  const char *dflt);
/* The value read as a decimal integer; dflt when missing or not a number. */
KEL_API int hdf_get_int_value(HDF *node, const char *path, int dflt);
/* Stores a new copy of the value (or of dflt) in *out, null when both are
 * missing; fails only with KERR_NOMEM. */
KEL_API KELERR *hdf_get_copy(HDF *node, const char *path, char **out,
                             const char *dflt);

KEL_API HDF *hdf_obj_child(HDF *node);
KEL_API HDF *hdf_obj_next(HDF *node);
KEL_API const char *hdf_obj_name(HDF *node);
/* Number of direct children, in constant time. */
KEL_API int hdf_obj_child_count(HDF *node);
KEL_API const char *hdf_obj_value(HDF *node);

/* Creates missing nodes and stores a copy of value (null clears it); value
 * may be the node's current value. Nodes and short values live in blocks
 * the tree releases when it is destroyed; a short value replaced by a
 * longer one keeps its room until then. */
KEL_API KELERR *hdf_set_value(HDF *node, const char *path, const char *value);
KEL_API KELERR *hdf_set_int_value(HDF *node, const char *path, int value);
/* As hdf_set_value, but the tree takes over buf (a malloc'd string) on
 * success; on failure buf stays with the caller. */
KEL_API KELERR *hdf_set_buf(HDF *node, const char *path, char *buf);

/* Appends a dump of every valued node below node to str: one line
 * "PATH = VALUE" per node, PATH being prefix (when non-empty) and the path
 * from node joined by ".". A value holding a line break is written as
 * "PATH << EOM", its text, and a line "EOM" (a terminator the value does
 * not contain as a line). type is reserved and must be 0. */
KEL_API KELERR *hdf_dump_str(HDF *node, const char *prefix, int type,
                             STRING *str);

#ifdef __cplusplus
}
#endif

#endif
