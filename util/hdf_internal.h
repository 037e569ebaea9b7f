// Internal to the library: tree operations for the request readers, which
// store many fields and want each to cost one walk of its path. Not
// installed; applications use util/hdf.h.
#pragma once

#include <cstddef>

#include "util/hdf.h"

namespace kel {

// The node at path below node, created with its missing parents when
// absent; *created tells which. Path rules and errors as hdf_set_value.
KELERR *hdf_find_or_make(HDF *node, const char *path, HDF **out, bool *created);

// Sets the value of node itself, as hdf_set_value does at a path.
KELERR *hdf_node_set_value(HDF *node, const char *value);

// Sizes node's child index for about n children in all, so that a reader
// that knows roughly how many fields are coming builds it once instead of
// doubling it as they arrive. A hint only: nothing fails if it is wrong,
// and a failed allocation is left for the inserts to meet.
void hdf_expect_children(HDF *node, size_t n);

}  // namespace kel
