// Internal to the library: tree operations for the request readers, which
// store many fields and want each to cost one walk of its path. Not
// installed; applications use util/hdf.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/hdf.h"

namespace kel {

// A node's name takes this many bits of a word whose others hold its tag:
// names are at most kMaxNameLen bytes.
constexpr unsigned kNameLenBits = 29;
constexpr size_t kMaxNameLen = (size_t{1} << kNameLenBits) - 1;

// Every node carries a small tag, 0 until a reader sets one, that costs
// no memory of its own: the JSON reader keeps each value's type there.
// Tags go up to kMaxTag; hdf_set_tag keeps only those bits. Removing or
// setting the node's value leaves its tag as it is.
constexpr unsigned kMaxTag = (1u << (32 - kNameLenBits)) - 1;
unsigned hdf_tag(const HDF *node);
void hdf_set_tag(HDF *node, unsigned tag);

// A child name hashed ahead of its store, with the slot where its search
// will begin already on its way into the cache: a reader that looks a few
// fields ahead hides the memory latency of a large index behind the work
// of the fields before. Empty when the node has no index yet.
struct ChildHint {
  const HDF *parent = nullptr;
  std::string_view name;
  uint64_t hash = 0;
};
ChildHint hdf_prefetch_child(const HDF *node, std::string_view name);

// The node at path below node, created with its missing parents when
// absent; *created tells which. Path rules and errors as hdf_set_value.
// A hint whose parent and name meet the walk saves hashing that name.
KELERR *hdf_find_or_make(HDF *node, const char *path, HDF **out, bool *created,
                         const ChildHint *hint = nullptr);

// The child of node named name, one path component (not empty, without
// a "."), created with a copy of value when absent; *created tells which.
// value is a C string of value.size() bytes. A found child keeps its
// value. Unchanged on failure. With index false the insert does not build
// the child index that a node gets past eight children: for a reader that
// knows a node will have only a few more (at most 16 or so), which a scan
// finds as fast, without the index's memory. The next insert with index
// true builds it.
KELERR *hdf_child_store(HDF *node, std::string_view name, std::string_view value, HDF **out,
                        bool *created, const ChildHint *hint = nullptr, bool index = true);

// hdf_get_value(node, name, nullptr) for a path of one name (not empty,
// without a "."), which is looked up as it is, without a walk of the path.
const char *hdf_child_value(const HDF *node, std::string_view name);

// Sets the value of node itself, as hdf_set_value does at a path.
KELERR *hdf_node_set_value(HDF *node, const char *value);

// Sizes node's child index for about n children in all, so that a reader
// that knows roughly how many fields are coming builds it once instead of
// doubling it as they arrive. A hint only: nothing fails if it is wrong,
// and a failed allocation is left for the inserts to meet.
void hdf_expect_children(HDF *node, size_t n);

// Builds node's child index now, for a reader that added its children
// with index false (hdf_child_append) and adds no more: lookups then find
// them by hash. Nothing happens to a node of up to eight children or one
// that has its index; a failed allocation leaves lookups to scan.
void hdf_index_children(HDF *node);

// Tells the tree of node that it will take about bytes more in nodes and
// short values, so that it grows in its largest blocks at once and maps
// their pages, huge pages where the kernel has them, up to that amount in
// one call each instead of one fault per page. A hint only, like
// hdf_expect_children; a later call replaces it.
void hdf_expect_bytes(HDF *node, size_t bytes);

// A new child named name, one path component (not empty, without a "."),
// at the end of node's children, with a copy of value (a C string of
// value.size() bytes) or, for a null value.data(), none. For a reader
// that knows the name is not among the children yet (array elements
// numbered as they come): nothing looks for it. Unchanged on failure.
// index as for hdf_child_store.
KELERR *hdf_child_append(HDF *node, std::string_view name, std::string_view value, HDF **out,
                         bool index = true);

// Takes the child named name, and everything below it, out of node's
// children; nothing happens when there is none. The nodes' room stays
// in the tree's blocks until the tree is destroyed.
void hdf_remove_child(HDF *node, std::string_view name);

}  // namespace kel
