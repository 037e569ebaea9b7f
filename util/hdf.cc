// The data tree. Children form a singly linked list in creation order; a
// node with many children also keeps a hash index from name to child, so
// that building a tree of n siblings costs O(n), not O(n^2).
#define KERR_SOURCE "util/hdf"
#include "util/hdf.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "util/hdf_internal.h"
#include "util/kalloc.h"
#include "util/kerr.h"
#include "util/prefault_internal.h"
#include "util/random_internal.h"

namespace {

// One slot of a child index; node is null for a free slot.
struct IndexSlot {
  uint64_t hash;
  HDF *node;
};

// Up to this many children a linear scan is as fast as hashing.
constexpr size_t kIndexThreshold = 8;

struct Arena;

// Nodes live in blocks owned by the tree's root and are released together
// when the tree is destroyed: a tree is built once per request and freed
// once, so this saves a malloc and a free per node and keeps siblings close
// together in memory.
//
// Every page that holds nodes starts with the tree's Arena pointer: a
// block's first page with the block's header, whose first member it is,
// each later page with the pointer alone. A node finds its tree's arena
// by rounding its address down to its page (_arena_of) instead of
// carrying a pointer of its own, so room is never handed out across a
// page boundary; room too large for a page gets a block of its own, in
// whose first page it starts.
constexpr size_t kPage = 4096;

struct ArenaBlock {
  Arena *arena;  // first: the header of the block's first page
  ArenaBlock *next;
  void *allocation;  // what to free: the block lies inside it
  size_t size;       // of data
  size_t used;
  alignas(alignof(max_align_t)) unsigned char data[];
};

// The most room the arena hands out from a page of a shared block.
constexpr size_t kPageRoom = kPage - sizeof(ArenaBlock);

// The parent of the last value set at a path of more than one
// component: pages set several values below one node in a row
// ("Rows.5.Name", then "Rows.5.Id"), and the next of them finds the node
// without walking its path again. Nodes never move, and only
// hdf_remove_child takes one out of the tree before the tree goes (it
// forgets the entry).
constexpr size_t kParentPathMax = 64;

struct LastParent {
  const HDF *from;  // the node the path was walked from; null: empty
  HDF *parent;
  uint32_t len;
  char path[kParentPathMax];
};

struct Arena {
  ArenaBlock *blocks;
  size_t next_size;
  // Bytes a reader said the tree will still take (hdf_expect_bytes): the
  // large blocks are mapped at once while they fall within it.
  size_t expected;
  // At least as many as the tree's nodes hold of memory from malloc,
  // values and child indexes: the tree's destruction walks its nodes to
  // free them only until it has met that many.
  size_t outside;
  LastParent last;
  void *root_allocation;  // the root node's, which holds this arena
};

constexpr size_t kFirstBlock = 4096;
// Blocks double up to this size. The large ones only come to a tree that
// already holds megabytes (one request of many thousand fields).
constexpr size_t kLargestBlock = 4 << 20;

}  // namespace

// The children of a node that has any, in a block of their own: most
// nodes of a request's tree are leaves (one per field), and a leaf is the
// smaller for not carrying these. Counts are 32 bits wide; no tree comes
// near them.
struct Kids {
  HDF *child;
  HDF *last_child;
  // Open-addressing index over all children once there are more than
  // kIndexThreshold of them; index_mask + 1 slots, at most half in use.
  IndexSlot *index;
  uint32_t nchildren;
  uint32_t index_mask;
};

// The name is stored right behind the node, in the same allocation, and a
// short value behind the name when it was set as the node was made.
struct kel_hdf {
  char *value;
  HDF *next;
  Kids *kids;  // null until the first child
  // 0 only for a root: every other node has a name of one byte or more.
  uint32_t name_len : kel::kNameLenBits;
  // A reader's own mark on the node (hdf_tag); 0 unless one set it.
  uint32_t tag : 32 - kel::kNameLenBits;
  // Room behind value when it lives in the arena; 0 when value is null or
  // came from malloc.
  uint32_t value_room;
};

static_assert(sizeof(kel_hdf) == 32);

namespace {

// The tree's arena, from the header of the page that holds node.
inline Arena *_arena_of(const HDF *node) {
  return *reinterpret_cast<Arena *const *>(reinterpret_cast<uintptr_t>(node) &
                                           ~uintptr_t{kPage - 1});
}

const char *_name(const HDF *node) {
  return node->name_len ? reinterpret_cast<const char *>(node + 1) : nullptr;
}

HDF *_first_child(const HDF *node) { return node->kids ? node->kids->child : nullptr; }

// Names come from requests, so a client could pick many names that
// collide under a fixed hash function and make every lookup a long scan.
// SipHash-1-3 with a key drawn once per process prevents that.
uint64_t g_sip_key[2];
bool g_sip_keyed = false;

uint64_t _rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void _sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
  v0 += v1; v1 = _rotl(v1, 13); v1 ^= v0; v0 = _rotl(v0, 32);
  v2 += v3; v3 = _rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = _rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = _rotl(v1, 17); v1 ^= v2; v2 = _rotl(v2, 32);
}

uint64_t _hash(std::string_view s) {
  if (!g_sip_keyed) {
    kel::fill_random(g_sip_key, sizeof g_sip_key);
    g_sip_keyed = true;
  }
  uint64_t v0 = g_sip_key[0] ^ 0x736f6d6570736575ULL, v1 = g_sip_key[1] ^ 0x646f72616e646f6dULL;
  uint64_t v2 = g_sip_key[0] ^ 0x6c7967656e657261ULL, v3 = g_sip_key[1] ^ 0x7465646279746573ULL;
  const char *p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t m;
    memcpy(&m, p, 8);
    v3 ^= m;
    _sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(s.size()) << 56;
  for (size_t i = 0; i < n; ++i) last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  v3 ^= last;
  _sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) _sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Room for size bytes (a multiple of the alignment) from a new block of
// the tree's arena, or null: the way out of _arena_take, kept out of line.
__attribute__((noinline)) void *_arena_grow(Arena *arena, size_t size) {
  bool oversized = size > kPageRoom;
  size_t want = oversized ? size : arena->next_size;
  if (want > SIZE_MAX - sizeof(ArenaBlock) - kel::kHugePage) return nullptr;
  // A block starts a page (see ArenaBlock). A large block that a reader's
  // announced tree will fill starts on a huge page, so that huge pages
  // back all of it; the room skipped before it is never touched.
  const bool filled = want >= kel::kPrefaultMax && arena->expected > 0;
  const size_t align = filled ? kel::kHugePage : kPage;
  void *allocation = kel_malloc(sizeof(ArenaBlock) + want + align - 1);
  if (!allocation) return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(allocation);
  at = (at + align - 1) & ~uintptr_t{align - 1};
  ArenaBlock *block = reinterpret_cast<ArenaBlock *>(at);
  block->arena = arena;
  block->allocation = allocation;
  block->size = want;
  block->used = 0;
  // A block this large comes to a tree that is still growing fast (each
  // block doubles the one before): its pages will be written. The largest
  // blocks fault in only as far as they are used.
  if (want < kel::kPrefaultMax) {
    kel::prefault(block->data, want);
  } else if (filled) {
    size_t mapped = want < arena->expected ? want : arena->expected;
    kel::want_huge_pages(block, sizeof(ArenaBlock) + mapped);
    kel::prefault(block->data, mapped);
    arena->expected -= mapped;
  }
  if (oversized && arena->blocks) {
    // An oversized request gets a block of its own behind the current
    // one, which keeps its free room.
    block->next = arena->blocks->next;
    arena->blocks->next = block;
  } else {
    block->next = arena->blocks;
    arena->blocks = block;
    if (arena->next_size < kLargestBlock) arena->next_size *= 2;
  }
  void *p = block->data + block->used;
  block->used += size;
  return p;
}

// Room for size bytes from the tree's arena, within one page, or null.
inline void *_arena_take(Arena *arena, size_t size) {
  if (size > SIZE_MAX / 2) return nullptr;
  size = (size + alignof(HDF) - 1) & ~(alignof(HDF) - 1);
  ArenaBlock *block = arena->blocks;
  if (block && size <= kPageRoom) [[likely]] {
    uintptr_t at = reinterpret_cast<uintptr_t>(block->data + block->used);
    const uintptr_t end = reinterpret_cast<uintptr_t>(block->data + block->size);
    const uintptr_t offset = at & (kPage - 1);
    uintptr_t page = 0;
    if (offset == 0 || offset + size > kPage) {
      page = (at + kPage - 1) & ~uintptr_t{kPage - 1};
      at = page + sizeof(Arena *);
    }
    if (at + size <= end) {
      if (page) *reinterpret_cast<Arena **>(page) = arena;
      block->used = at + size - reinterpret_cast<uintptr_t>(block->data);
      return reinterpret_cast<void *>(at);
    }
  }
  return _arena_grow(arena, size);
}

// Frees what node owns outside the tree's blocks.
void _free_node(HDF *node) {
  size_t &outside = _arena_of(node)->outside;
  if (node->kids && node->kids->index) {
    free(node->kids->index);
    outside--;
  }
  if (!node->value_room && node->value) {
    free(node->value);
    outside--;
  }
}

// Frees what node (which has no next sibling) and every node below it
// own outside the tree's blocks; with all true, what is left of the
// whole tree's, which ends the walk once the tree's count of them is
// met. Walks without recursion, as a tree from a request may nest very
// deeply: the children of each freed node are spliced in front of the
// nodes still to free.
void _free_subtree(HDF *node, bool all = false) {
  const size_t &outside = _arena_of(node)->outside;
  HDF *todo = node;
  while (todo && !(all && outside == 0)) {
    HDF *n = todo;
    todo = n->next;
    if (_first_child(n)) {
      n->kids->last_child->next = todo;
      todo = n->kids->child;
    }
    _free_node(n);
  }
}

void _drop_value(HDF *node) {
  if (!node->value_room && node->value) {
    free(node->value);
    _arena_of(node)->outside--;
  }
  node->value = nullptr;
  node->value_room = 0;
}

// Values up to this size are copied into the arena. A replaced arena value
// is given back only with the tree, so larger values come from malloc and
// the room a tree can lose to replacements stays small.
constexpr size_t kArenaValueMax = 128;

bool _name_is(const HDF *node, std::string_view name) {
  if (node->name_len != name.size()) return false;
  const char *own = reinterpret_cast<const char *>(node + 1);
  const size_t n = name.size();
  // Most names are short: two loads a side that may overlap, not a call.
  if (n >= 4 && n <= 8) {
    uint32_t a, b, c, d;
    memcpy(&a, own, 4);
    memcpy(&b, own + n - 4, 4);
    memcpy(&c, name.data(), 4);
    memcpy(&d, name.data() + n - 4, 4);
    return ((a ^ c) | (b ^ d)) == 0;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      if (own[i] != name[i]) return false;
    return true;
  }
  return memcmp(own, name.data(), n) == 0;
}

// Puts child into a slot of index (which has a free slot).
void _index_put(IndexSlot *index, size_t mask, uint64_t hash, HDF *child) {
  size_t i = hash & mask;
  while (index[i].node) i = (i + 1) & mask;
  index[i] = {hash, child};
}

// The child named name of a node without an index, found by a scan.
inline HDF *_scan(const Kids *kids, std::string_view name) {
  for (HDF *c = kids->child; c; c = c->next)
    if (_name_is(c, name)) return c;
  return nullptr;
}

// The child named name; with an index, *hash receives the name's hash
// for an insert that follows. hint, when it is for this node and name,
// gives the hash.
HDF *_find_child(const HDF *node, std::string_view name, uint64_t *hash_out = nullptr,
                 const kel::ChildHint *hint = nullptr) {
  const Kids *kids = node->kids;
  if (!kids) return nullptr;
  if (!kids->index) return _scan(kids, name);
  // The hint of a reader is for this very text, as a rule: its bytes are
  // compared only when it lies elsewhere.
  uint64_t hash;
  if (hint && hint->parent == node && hint->name.size() == name.size() &&
      (hint->name.data() == name.data() || hint->name == name)) {
    hash = hint->hash;
  } else {
    hash = _hash(name);
  }
  if (hash_out) *hash_out = hash;
  for (size_t i = hash & kids->index_mask;; i = (i + 1) & kids->index_mask) {
    const IndexSlot &slot = kids->index[i];
    if (!slot.node) return nullptr;
    if (slot.hash == hash && _name_is(slot.node, name)) return slot.node;
  }
}

// The child named name, for a lookup that will not insert. A node
// without an index has its few children scanned inline. One with an
// index is asked, as often as not, for the child made last (a page sets
// a row, then looks it up to fill it): that one answers without a hash.
// Inserts, which mostly bring new names, skip the comparison.
inline HDF *_find(const HDF *node, std::string_view name) {
  const Kids *kids = node->kids;
  if (!kids) return nullptr;
  if (!kids->index) return _scan(kids, name);
  if (_name_is(kids->last_child, name)) return kids->last_child;
  return _find_child(node, name);
}

// The children block of node, made empty when node has none yet; null
// when there is no memory for it.
Kids *_kids_of(HDF *node) {
  if (!node->kids) {
    node->kids = static_cast<Kids *>(_arena_take(_arena_of(node), sizeof(Kids)));
    if (node->kids) memset(node->kids, 0, sizeof(Kids));
  }
  return node->kids;
}

// Makes room in the index of kids for want children, building the index
// when they first grow past kIndexThreshold (counted in *outside).
// Unchanged on failure.
KELERR *_reserve_index(Kids *kids, size_t want, size_t *outside) {
  if (want <= kIndexThreshold) return nullptr;
  if (want > UINT32_MAX / 2)
    return KERR_RAISE(KERR_NOMEM, "too many children (%zu) for one node", want);
  size_t slots = kids->index ? kids->index_mask + 1 : 0;
  if (slots / 2 >= want) return nullptr;
  size_t grown = slots ? slots * 2 : 4 * kIndexThreshold;
  while (grown / 2 < want) grown *= 2;
  const size_t bytes = grown * sizeof(IndexSlot);
  IndexSlot *index = static_cast<IndexSlot *>(kel_calloc(bytes, 1));
  if (!index) return KERR_RAISE(KERR_NOMEM, "out of memory indexing %zu children", want);
  // Names hash all over the index: every page of it gets written.
  kel::prefault(index, bytes);
  if (kids->index) {
    for (size_t i = 0; i < slots; ++i)
      if (kids->index[i].node) _index_put(index, grown - 1, kids->index[i].hash, kids->index[i].node);
  } else {
    for (HDF *c = kids->child; c; c = c->next)
      _index_put(index, grown - 1, _hash({_name(c), c->name_len}), c);
  }
  if (kids->index)
    free(kids->index);
  else
    ++*outside;
  kids->index = index;
  kids->index_mask = static_cast<uint32_t>(grown - 1);
  return nullptr;
}

// Copies n bytes: a short run with two loads and two stores that may
// overlap, not a call.
inline void _copy(char *dst, const char *src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n > 16 && n <= 32) {
    uint64_t a[2], b[2];
    memcpy(a, src, 16);
    memcpy(b, src + n - 16, 16);
    memcpy(dst, a, 16);
    memcpy(dst + n - 16, b, 16);
  } else if (n < 4) {
    // Row numbers, "Id" and empty values: the first, middle and last
    // byte cover one to three bytes.
    if (n) {
      char a = src[0], b = src[n / 2], c = src[n - 1];
      dst[0] = a;
      dst[n / 2] = b;
      dst[n - 1] = c;
    }
  } else {
    memcpy(dst, src, n);
  }
}

// Creates a child named name at the end of node's children, with a copy
// of value (value_len bytes and a NUL) when value is given: a short one in
// the node's own room, behind its name. hash is the name's hash when node
// had an index at the lookup that found no child (so the name is hashed
// once per insert), and unset otherwise. Unchanged on failure.
KELERR *_add_child(HDF *node, std::string_view name, HDF **out, const uint64_t *hash = nullptr,
                   const char *value = nullptr, size_t value_len = 0, bool index = true) {
  if (name.size() > kel::kMaxNameLen)
    return KERR_RAISE(KERR_NOMEM, "node name of %zu bytes is too long", name.size());
  Kids *kids = _kids_of(node);
  if (!kids)
    return KERR_RAISE(KERR_NOMEM, "out of memory for a node named %.*s",
                      static_cast<int>(name.size() > 255 ? 255 : name.size()), name.data());
  bool had_index = kids->index != nullptr;
  size_t want = static_cast<size_t>(kids->nchildren) + 1;
  // Most inserts find room: no call to look for it.
  if (index && want > kIndexThreshold && !(had_index && (kids->index_mask + 1) / 2 >= want)) {
    KELERR *err = _reserve_index(kids, want, &_arena_of(node)->outside);
    if (err) return KERR_PASS(err);
  }
  bool inline_value = value && value_len < kArenaValueMax;
  char *own_value = nullptr;
  if (value && !inline_value && !(own_value = kel_strndup(value, value_len)))
    return KERR_RAISE(KERR_NOMEM, "out of memory setting %.*s",
                      static_cast<int>(name.size() > 200 ? 200 : name.size()), name.data());
  size_t room = inline_value ? value_len + 1 : 0;
  HDF *c = static_cast<HDF *>(
      _arena_take(_arena_of(node), sizeof(HDF) + name.size() + 1 + room));
  if (!c) {
    free(own_value);
    return KERR_RAISE(KERR_NOMEM, "out of memory for a node named %.*s",
                      static_cast<int>(name.size() > 255 ? 255 : name.size()), name.data());
  }
  memset(c, 0, sizeof(HDF));
  char *copy = reinterpret_cast<char *>(c + 1);
  _copy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  c->name_len = static_cast<uint32_t>(name.size());
  if (inline_value) {
    c->value = copy + name.size() + 1;
    _copy(c->value, value, value_len);
    c->value[value_len] = '\0';
    c->value_room = static_cast<uint32_t>(room);
  } else {
    c->value = own_value;
    if (own_value) _arena_of(node)->outside++;
  }
  if (kids->index)
    _index_put(kids->index, kids->index_mask, had_index && hash ? *hash : _hash(name), c);
  if (kids->last_child)
    kids->last_child->next = c;
  else
    kids->child = c;
  kids->last_child = c;
  ++kids->nchildren;
  *out = c;
  return nullptr;
}

// Whether path is valid; *len receives its length and *last_dot the
// position of its last ".", or npos.
bool _valid_path(const char *path, size_t *len, size_t *last_dot) {
  if (!path || !*path || *path == '.') return false;
  *last_dot = std::string_view::npos;
  const char *p = path;
  for (; *p; ++p) {
    if (*p != '.') continue;
    if (p[1] == '.' || p[1] == '\0') return false;
    *last_dot = static_cast<size_t>(p - path);
  }
  *len = static_cast<size_t>(p - path);
  return true;
}

// The node at path below node; an empty component matches no child, as
// no child has an empty name.
HDF *_lookup(HDF *node, const char *path) {
  // A leaf has nothing below it: a field node asked for its
  // "FileHandle" answers without a walk.
  if (!node || !_first_child(node) || !path || !*path) return nullptr;
  // Paths are short: each name's end is found here, not by measuring the
  // path and searching it for dots with a call per name.
  for (const char *p = path;;) {
    const char *end = p;
    while (*end && *end != '.') ++end;
    const std::string_view name(p, static_cast<size_t>(end - p));
    node = _find(node, name);
    if (!node || !*end) return node;
    p = end + 1;
  }
}

// The child of node named name, made when missing (with value and index,
// as _add_child makes it); *created (when given) tells which.
inline KELERR *_child(HDF *node, std::string_view name, HDF **out, bool *created,
                      const kel::ChildHint *hint, const char *value, size_t value_len,
                      bool index = true) {
  uint64_t hash = 0;
  // A node without an index (a row's, as a rule) has its few children
  // scanned here, without the call that sorts out hints and hashes.
  const Kids *kids = node->kids;
  HDF *c = kids && !kids->index ? _scan(kids, name) : _find_child(node, name, &hash, hint);
  if (created) *created = c == nullptr;
  if (!c) {
    if (KELERR *err = _add_child(node, name, &c, &hash, value, value_len, index))
      return KERR_PASS(err);
  }
  *out = c;
  return nullptr;
}

// The node at the valid path rest below node, creating missing nodes.
KELERR *_walk(HDF *node, std::string_view rest, HDF **out) {
  for (;;) {
    size_t dot = rest.find('.');
    if (KELERR *err = _child(node, rest.substr(0, dot), &node, nullptr, nullptr, nullptr, 0))
      return KERR_PASS(err);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  *out = node;
  return nullptr;
}

// The node at the valid path (len bytes, its last "." at last_dot, or
// npos) below node, creating missing nodes; *created (when given) tells
// whether the last one was made here. A last node made here gets a copy
// of value (value_len bytes and a NUL) when value is given, stored with
// the node as _add_child stores it.
KELERR *_make_valid_path(HDF *node, const char *path, size_t len, size_t last_dot, HDF **out,
                         bool *created, const kel::ChildHint *hint, const char *value,
                         size_t value_len) {
  std::string_view rest(path, len);
  if (last_dot != std::string_view::npos) {
    std::string_view parent_path = rest.substr(0, last_dot);
    LastParent &last = _arena_of(node)->last;
    if (last.from == node && parent_path == std::string_view(last.path, last.len)) {
      node = last.parent;
    } else {
      HDF *from = node;
      if (KELERR *err = _walk(from, parent_path, &node)) return KERR_PASS(err);
      if (last_dot <= kParentPathMax) {
        last.from = from;
        last.parent = node;
        last.len = static_cast<uint32_t>(last_dot);
        memcpy(last.path, path, last_dot);
      }
    }
    rest.remove_prefix(last_dot + 1);
  }
  return KERR_PASS(_child(node, rest, out, created, hint, value, value_len));
}

// The same for any path: KERR_ASSERT for a null node or an invalid path.
KELERR *_make_path(HDF *node, const char *path, HDF **out, bool *created = nullptr,
                   const kel::ChildHint *hint = nullptr, const char *value = nullptr,
                   size_t value_len = 0) {
  if (!node) return KERR_RAISE(KERR_ASSERT, "no tree to set %.200s in", path ? path : "(null)");
  size_t len = 0, last_dot = 0;
  if (!_valid_path(path, &len, &last_dot))
    return KERR_RAISE(KERR_ASSERT, "invalid path \"%.200s\"", path ? path : "(null)");
  return KERR_PASS(
      _make_valid_path(node, path, len, last_dot, out, created, hint, value, value_len));
}


// The smallest terminator out of "EOM", "EOM1", "EOM2", ... that is not a
// line of value, where a line ends at LF or CR. A value of n lines rules
// out at most n candidates, so one of the first n + 1 is free.
KELERR *_terminator(const char *value, int *number) {
  size_t lines = 1;
  for (const char *p = value; *p; ++p)
    if (*p == '\n' || *p == '\r') ++lines;
  char *used = static_cast<char *>(kel_calloc(lines + 1, 1));
  if (!used) return KERR_RAISE(KERR_NOMEM, "out of memory dumping a value of %zu lines", lines);
  const char *line = value;
  for (;;) {
    size_t len = strcspn(line, "\r\n");
    if (len >= 3 && memcmp(line, "EOM", 3) == 0) {
      if (len == 3) {
        used[0] = 1;
      } else if (line[3] != '0' && len - 3 <= 18) {
        size_t k = 0;
        size_t i = 3;
        for (; i < len && line[i] >= '0' && line[i] <= '9'; ++i) k = k * 10 + (line[i] - '0');
        if (i == len && k <= lines) used[k] = 1;
      }
    }
    if (!line[len]) break;
    line += len + 1;
  }
  size_t k = 0;
  while (used[k]) ++k;
  free(used);
  *number = static_cast<int>(k);
  return nullptr;
}

KELERR *_dump_value(STRING *path, const char *value, STRING *str) {
  KELERR *err;
  if (!strpbrk(value, "\r\n")) {
    if ((err = string_appendn(str, path->buf, path->len)) || (err = string_append(str, " = ")) ||
        (err = string_append(str, value)) || (err = string_append_char(str, '\n')))
      return KERR_PASS(err);
    return nullptr;
  }
  int k = 0;
  if ((err = _terminator(value, &k))) return KERR_PASS(err);
  char eom[32];
  if (k)
    snprintf(eom, sizeof eom, "EOM%d", k);
  else
    snprintf(eom, sizeof eom, "EOM");
  if ((err = string_appendn(str, path->buf, path->len)) ||
      (err = string_appendf(str, " << %s\n", eom)) || (err = string_append(str, value)) ||
      (err = string_appendf(str, "\n%s\n", eom)))
    return KERR_PASS(err);
  return nullptr;
}

// Walks the tree below node in pre-order with a stack of its own, as a
// path from a request may nest very deeply. path holds the dump path of
// node (possibly empty).
KELERR *_dump(HDF *node, STRING *path, STRING *str) {
  struct Frame {
    HDF *next;  // next child to visit at this level
    int len;    // length of the parent's path
  };
  Frame *stack = nullptr;
  size_t depth = 0, max = 0;
  KELERR *err = nullptr;
  HDF *children = _first_child(node);
  int len = path->len;
  for (;;) {
    if (children) {
      if (depth == max) {
        size_t grown = max ? max * 2 : 16;
        void *p = kel_realloc(stack, grown * sizeof(Frame));
        if (!p) {
          err = KERR_RAISE(KERR_NOMEM, "out of memory dumping a tree %zu levels deep", depth);
          break;
        }
        stack = static_cast<Frame *>(p);
        max = grown;
      }
      stack[depth++] = {children, len};
    }
    while (depth && !stack[depth - 1].next) --depth;
    if (!depth) break;
    Frame &top = stack[depth - 1];
    HDF *c = top.next;
    top.next = c->next;
    path->len = top.len;
    path->buf[path->len] = '\0';
    if (path->len) err = string_append_char(path, '.');
    if (!err) err = string_appendn(path, _name(c), static_cast<int>(c->name_len));
    if (!err && c->value) err = _dump_value(path, c->value, str);
    if (err) break;
    children = _first_child(c);
    len = path->len;
  }
  free(stack);
  return err ? KERR_PASS(err) : nullptr;
}

}  // namespace

KELERR *hdf_init(HDF **hdf) {
  // The root carries the tree's arena in the same allocation, which
  // starts a page with the arena's pointer as the nodes' pages do.
  struct Root {
    Arena *page_header;
    HDF node;
    Arena arena;
  };
  void *allocation = kel_malloc(sizeof(Root) + kPage - 1);
  *hdf = nullptr;
  if (!allocation) return KERR_RAISE(KERR_NOMEM, "out of memory for a tree");
  Root *root = reinterpret_cast<Root *>((reinterpret_cast<uintptr_t>(allocation) + kPage - 1) &
                                        ~uintptr_t{kPage - 1});
  memset(root, 0, sizeof(Root));
  root->page_header = &root->arena;
  root->arena.next_size = kFirstBlock;
  root->arena.root_allocation = allocation;
  *hdf = &root->node;
  return nullptr;
}

void hdf_destroy(HDF **hdf) {
  HDF *root = *hdf;
  *hdf = nullptr;
  if (!root) return;
  Arena *arena = _arena_of(root);
  root->next = nullptr;
  _free_subtree(root, true);
  for (ArenaBlock *b = arena->blocks; b;) {
    ArenaBlock *next = b->next;
    free(b->allocation);
    b = next;
  }
  free(arena->root_allocation);
}

HDF *hdf_get_obj(HDF *node, const char *path) { return _lookup(node, path); }

const char *hdf_get_value(HDF *node, const char *path, const char *dflt) {
  HDF *n = _lookup(node, path);
  return n && n->value ? n->value : dflt;
}

int hdf_get_int_value(HDF *node, const char *path, int dflt) {
  const char *value = hdf_get_value(node, path, nullptr);
  if (!value) return dflt;
  char *end;
  long n = strtol(value, &end, 10);
  if (end == value) return dflt;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

KELERR *hdf_get_copy(HDF *node, const char *path, char **out, const char *dflt) {
  *out = nullptr;
  const char *value = hdf_get_value(node, path, dflt);
  if (!value) return nullptr;
  *out = kel_strdup(value);
  if (!*out) return KERR_RAISE(KERR_NOMEM, "out of memory copying %.200s", path ? path : "(null)");
  return nullptr;
}

HDF *hdf_obj_child(HDF *node) { return node ? _first_child(node) : nullptr; }
HDF *hdf_obj_next(HDF *node) { return node ? node->next : nullptr; }
const char *hdf_obj_name(HDF *node) { return node ? _name(node) : nullptr; }
const char *hdf_obj_value(HDF *node) { return node ? node->value : nullptr; }

int hdf_obj_child_count(HDF *node) {
  if (!node) return 0;
  uint32_t n = node->kids ? node->kids->nchildren : 0;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

namespace {

// Stores a copy of value (null clears it) in target; size is its length
// and NUL.
KELERR *_set_node_value(HDF *target, const char *value, size_t size, const char *path) {
  if (!value || size > kArenaValueMax) {
    char *copy = nullptr;
    if (value && !(copy = kel_strndup(value, size - 1)))
      return KERR_RAISE(KERR_NOMEM, "out of memory setting %.200s", path ? path : "(null)");
    if (target->value != copy) _drop_value(target);
    target->value = copy;
    target->value_room = 0;
    if (copy) _arena_of(target)->outside++;
    return nullptr;
  }
  // A value that fits the room of the present one reuses it; value may be
  // the present value itself.
  if (target->value_room >= size) {
    memmove(target->value, value, size);
    return nullptr;
  }
  char *copy = static_cast<char *>(_arena_take(_arena_of(target), size));
  if (!copy) return KERR_RAISE(KERR_NOMEM, "out of memory setting %.200s", path ? path : "(null)");
  memcpy(copy, value, size);
  _drop_value(target);
  target->value = copy;
  target->value_room = static_cast<uint32_t>(size);
  return nullptr;
}

}  // namespace

KELERR *hdf_set_value(HDF *node, const char *path, const char *value) {
  // A malloc'd copy is made before the path, so that running out of
  // memory for it leaves the tree as it was.
  size_t size = value ? strlen(value) + 1 : 0;
  if (!value || size > kArenaValueMax) {
    char *copy = nullptr;
    if (value && !(copy = kel_strndup(value, size - 1)))
      return KERR_RAISE(KERR_NOMEM, "out of memory setting %.200s", path ? path : "(null)");
    KELERR *err = hdf_set_buf(node, path, copy);
    if (err) free(copy);
    return KERR_PASS(err);
  }
  // A node made by the walk gets its value with it, in one allocation.
  HDF *target = nullptr;
  bool created = false;
  size_t len = 0, last_dot = 0;
  const bool valid = node && _valid_path(path, &len, &last_dot);
  KELERR *err = nullptr;
  if (valid && last_dot == std::string_view::npos) {
    // Most sets name one child of node ("Name" below a row), which needs
    // neither the walk nor the cache of the last parent.
    err = _child(node, {path, len}, &target, &created, nullptr, value, size - 1);
  } else {
    // A path found invalid above goes to _make_path only for its error.
    err = valid ? _make_valid_path(node, path, len, last_dot, &target, &created, nullptr, value,
                                   size - 1)
                : _make_path(node, path, &target, &created, nullptr, value, size - 1);
  }
  if (err) return KERR_PASS(err);
  if (created) return nullptr;
  err = _set_node_value(target, value, size, path);
  return err ? KERR_PASS(err) : nullptr;
}

KELERR *hdf_set_int_value(HDF *node, const char *path, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return KERR_PASS(hdf_set_value(node, path, text));
}

KELERR *hdf_set_buf(HDF *node, const char *path, char *buf) {
  HDF *target = nullptr;
  KELERR *err = _make_path(node, path, &target);
  if (err) return KERR_PASS(err);
  if (target->value != buf) _drop_value(target);
  target->value = buf;
  target->value_room = 0;
  if (buf) _arena_of(target)->outside++;
  return nullptr;
}

KELERR *hdf_dump_str(HDF *node, const char *prefix, int type, STRING *str) {
  if (type != 0) return KERR_RAISE(KERR_ASSERT, "unknown dump type %d", type);
  if (!node) return nullptr;
  int start = str->len;
  STRING path;
  string_init(&path);
  KELERR *err = string_set(&path, prefix ? prefix : "");
  if (!err) err = _dump(node, &path, str);
  string_clear(&path);
  if (err && str->buf) {
    // A dump that ran out of memory is taken back whole.
    str->len = start;
    str->buf[start] = '\0';
  }
  return KERR_PASS(err);
}

namespace kel {

ChildHint hdf_prefetch_child(const HDF *node, std::string_view name) {
  if (!node || !node->kids || !node->kids->index) return {};
  uint64_t hash = _hash(name);
  __builtin_prefetch(&node->kids->index[hash & node->kids->index_mask]);
  return {node, name, hash};
}

KELERR *hdf_find_or_make(HDF *node, const char *path, HDF **out, bool *created,
                         const ChildHint *hint) {
  *out = nullptr;
  KELERR *err = _make_path(node, path, out, created, hint);
  return err ? KERR_PASS(err) : nullptr;
}

KELERR *hdf_child_store(HDF *node, std::string_view name, std::string_view value, HDF **out,
                        bool *created, const ChildHint *hint, bool index) {
  *out = nullptr;
  KELERR *err = _child(node, name, out, created, hint, value.data(), value.size(), index);
  return err ? KERR_PASS(err) : nullptr;
}

const char *hdf_child_value(const HDF *node, std::string_view name) {
  // A template asks a row for its few values: the scan, inline, without
  // the call that sorts out hints and indexes.
  const HDF *child = node ? _find(node, name) : nullptr;
  return child ? child->value : nullptr;
}

KELERR *hdf_node_set_value(HDF *node, const char *value) {
  KELERR *err = _set_node_value(node, value, value ? strlen(value) + 1 : 0, _name(node));
  return err ? KERR_PASS(err) : nullptr;
}

void hdf_expect_bytes(HDF *node, size_t bytes) {
  if (!node) return;
  Arena *arena = _arena_of(node);
  arena->expected = bytes;
  while (arena->next_size < kLargestBlock && arena->next_size < bytes) arena->next_size *= 2;
}

void hdf_expect_children(HDF *node, size_t n) {
  if (!node || n <= kIndexThreshold || (node->kids && n <= node->kids->nchildren)) return;
  // The children will take some 64 bytes of the arena each: a tree that
  // expects megabytes of them goes on in its largest blocks at once
  // instead of doubling its way up through small ones.
  Arena *arena = _arena_of(node);
  if (n >= kel::kPrefaultMax / 64)
    while (arena->next_size < kLargestBlock && arena->next_size < n * 64) arena->next_size *= 2;
  Kids *kids = _kids_of(node);
  if (!kids) return;
  KELERR *err = _reserve_index(kids, n, &arena->outside);
  kerr_ignore(&err);
}

void hdf_index_children(HDF *node) {
  Kids *kids = node ? node->kids : nullptr;
  if (!kids || kids->index || kids->nchildren <= kIndexThreshold) return;
  KELERR *err = _reserve_index(kids, kids->nchildren, &_arena_of(node)->outside);
  kerr_ignore(&err);
}

KELERR *hdf_child_append(HDF *node, std::string_view name, std::string_view value, HDF **out,
                         bool index) {
  *out = nullptr;
  KELERR *err = _add_child(node, name, out, nullptr, value.data(), value.size(), index);
  return err ? KERR_PASS(err) : nullptr;
}

unsigned hdf_tag(const HDF *node) { return node->tag; }

void hdf_set_tag(HDF *node, unsigned tag) { node->tag = tag & kMaxTag; }

void hdf_remove_child(HDF *node, std::string_view name) {
  Kids *kids = node ? node->kids : nullptr;
  if (!kids) return;
  HDF *before = nullptr, *c = kids->child;
  while (c && !_name_is(c, name)) before = c, c = c->next;
  if (!c) return;
  (before ? before->next : kids->child) = c->next;
  if (kids->last_child == c) kids->last_child = before;
  --kids->nchildren;
  if (kids->index) {
    // Linear probing cannot simply empty a slot: the index is built
    // again from the children that stay, as a removal is rare.
    memset(kids->index, 0, (kids->index_mask + 1) * sizeof(IndexSlot));
    for (HDF *k = kids->child; k; k = k->next)
      _index_put(kids->index, kids->index_mask, _hash({_name(k), k->name_len}), k);
  }
  c->next = nullptr;
  // The removed subtree may hold the remembered parent of the last set.
  _arena_of(node)->last.from = nullptr;
  _free_subtree(c);
}

}  // namespace kel
