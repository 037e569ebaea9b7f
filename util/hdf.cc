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

#include <new>
#include <string_view>
#include <unordered_map>

#include "util/kalloc.h"
#include "util/kerr.h"

namespace {

// std allocator on top of kel_malloc, so that the allocation hook reaches
// the index too.
template <class T>
struct KelAllocator {
  using value_type = T;
  KelAllocator() = default;
  template <class U>
  KelAllocator(const KelAllocator<U> &) noexcept {}
  T *allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void *p = kel_malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) noexcept { free(p); }
  template <class U>
  bool operator==(const KelAllocator<U> &) const noexcept { return true; }
};

// Keys are views into the children's own names.
using ChildIndex =
    std::unordered_map<std::string_view, HDF *, std::hash<std::string_view>,
                       std::equal_to<std::string_view>,
                       KelAllocator<std::pair<const std::string_view, HDF *>>>;

// Up to this many children a linear scan is as fast as hashing.
constexpr size_t kIndexThreshold = 8;

}  // namespace

struct _hdf {
  char *name;  // null for a root
  size_t name_len;
  char *value;
  HDF *child;
  HDF *last_child;
  HDF *next;
  size_t nchildren;
  ChildIndex *index;
};

namespace {

void _free_index(HDF *node) {
  if (!node->index) return;
  node->index->~ChildIndex();
  free(node->index);
  node->index = nullptr;
}

void _free_node(HDF *node) {
  _free_index(node);
  free(node->name);
  free(node->value);
  free(node);
}

HDF *_find_child(const HDF *node, std::string_view name) {
  if (node->index) {
    auto it = node->index->find(name);
    return it == node->index->end() ? nullptr : it->second;
  }
  for (HDF *c = node->child; c; c = c->next)
    if (c->name_len == name.size() && memcmp(c->name, name.data(), name.size()) == 0)
      return c;
  return nullptr;
}

KELERR *_build_index(HDF *node) {
  void *mem = kel_malloc(sizeof(ChildIndex));
  if (!mem) return KERR_RAISE(KERR_NOMEM, "out of memory indexing %zu children", node->nchildren);
  node->index = new (mem) ChildIndex();
  try {
    node->index->reserve(node->nchildren * 2);
    for (HDF *c = node->child; c; c = c->next)
      node->index->emplace(std::string_view(c->name, c->name_len), c);
  } catch (const std::bad_alloc &) {
    _free_index(node);
    return KERR_RAISE(KERR_NOMEM, "out of memory indexing %zu children", node->nchildren);
  }
  return nullptr;
}

// Creates a child named name at the end of node's children.
KELERR *_add_child(HDF *node, std::string_view name, HDF **out) {
  if (!node->index && node->nchildren >= kIndexThreshold) {
    KELERR *err = _build_index(node);
    if (err) return KERR_PASS(err);
  }
  HDF *c = static_cast<HDF *>(kel_calloc(1, sizeof(HDF)));
  if (!c) return KERR_RAISE(KERR_NOMEM, "out of memory for node %.*s",
                            static_cast<int>(name.size() > 255 ? 255 : name.size()), name.data());
  c->name = kel_strndup(name.data(), name.size());
  c->name_len = name.size();
  if (!c->name) {
    free(c);
    return KERR_RAISE(KERR_NOMEM, "out of memory for node name of %zu bytes", name.size());
  }
  if (node->index) {
    try {
      node->index->emplace(std::string_view(c->name, c->name_len), c);
    } catch (const std::bad_alloc &) {
      _free_node(c);
      return KERR_RAISE(KERR_NOMEM, "out of memory indexing a node of %zu children",
                        node->nchildren);
    }
  }
  if (node->last_child)
    node->last_child->next = c;
  else
    node->child = c;
  node->last_child = c;
  ++node->nchildren;
  *out = c;
  return nullptr;
}

bool _valid_path(const char *path) {
  if (!path || !*path || *path == '.') return false;
  for (const char *p = path; *p; ++p)
    if (*p == '.' && (p[1] == '.' || p[1] == '\0')) return false;
  return true;
}

// The node at path below node; an empty component matches no child, as
// no child has an empty name.
HDF *_lookup(HDF *node, const char *path) {
  if (!node || !path || !*path) return nullptr;
  std::string_view rest(path);
  while (node) {
    size_t dot = rest.find('.');
    node = _find_child(node, rest.substr(0, dot));
    if (dot == std::string_view::npos) return node;
    rest.remove_prefix(dot + 1);
  }
  return nullptr;
}

// Stores value (owned; may be null) at path, creating missing nodes. On
// failure the caller keeps value.
KELERR *_set(HDF *node, const char *path, char *value) {
  if (!node) return KERR_RAISE(KERR_ASSERT, "no tree to set %s in", path ? path : "(null)");
  if (!_valid_path(path)) return KERR_RAISE(KERR_ASSERT, "invalid path \"%s\"", path ? path : "(null)");
  std::string_view rest(path);
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view name = rest.substr(0, dot);
    HDF *c = _find_child(node, name);
    if (!c) {
      KELERR *err = _add_child(node, name, &c);
      if (err) return KERR_PASS(err);
    }
    node = c;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (node->value != value) free(node->value);
  node->value = value;
  return nullptr;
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

// path holds the dump path of node (possibly empty).
KELERR *_dump(HDF *node, STRING *path, STRING *str) {
  for (HDF *c = node->child; c; c = c->next) {
    int len = path->len;
    KELERR *err = nullptr;
    if (len) err = string_append_char(path, '.');
    if (!err) err = string_appendn(path, c->name, static_cast<int>(c->name_len));
    if (!err && c->value) err = _dump_value(path, c->value, str);
    if (!err) err = _dump(c, path, str);
    path->len = len;
    path->buf[len] = '\0';
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

}  // namespace

extern "C" {

KELERR *hdf_init(HDF **hdf) {
  *hdf = static_cast<HDF *>(kel_calloc(1, sizeof(HDF)));
  if (!*hdf) return KERR_RAISE(KERR_NOMEM, "out of memory for a tree");
  return nullptr;
}

void hdf_destroy(HDF **hdf) {
  HDF *root = *hdf;
  *hdf = nullptr;
  if (!root) return;
  // Walks the tree without recursion: the children of each freed node are
  // spliced in front of the nodes still to free.
  root->next = nullptr;
  HDF *todo = root;
  while (todo) {
    HDF *node = todo;
    todo = node->next;
    if (node->child) {
      node->last_child->next = todo;
      todo = node->child;
    }
    _free_node(node);
  }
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
  if (!*out) return KERR_RAISE(KERR_NOMEM, "out of memory copying %s", path);
  return nullptr;
}

HDF *hdf_obj_child(HDF *node) { return node ? node->child : nullptr; }
HDF *hdf_obj_next(HDF *node) { return node ? node->next : nullptr; }
const char *hdf_obj_name(HDF *node) { return node ? node->name : nullptr; }
const char *hdf_obj_value(HDF *node) { return node ? node->value : nullptr; }

int hdf_obj_child_count(HDF *node) {
  if (!node) return 0;
  return node->nchildren > INT_MAX ? INT_MAX : static_cast<int>(node->nchildren);
}

KELERR *hdf_set_value(HDF *node, const char *path, const char *value) {
  char *copy = nullptr;
  if (value && !(copy = kel_strdup(value)))
    return KERR_RAISE(KERR_NOMEM, "out of memory setting %s", path ? path : "(null)");
  KELERR *err = _set(node, path, copy);
  if (err) free(copy);
  return KERR_PASS(err);
}

KELERR *hdf_set_int_value(HDF *node, const char *path, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return KERR_PASS(hdf_set_value(node, path, text));
}

KELERR *hdf_set_buf(HDF *node, const char *path, char *buf) {
  return KERR_PASS(_set(node, path, buf));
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

}  // extern "C"
