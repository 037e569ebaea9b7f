/*
 * Flattens a tree into path and value pairs by a recursive walk, a node before its children and
 * siblings in their stored order.
 */
#include "support/tree.h"

namespace kel_test {
namespace {

void walk(HDF *node, const std::string &path, Pairs &out) {
  // A node without a value adds no pair, but its children are still visited.
  if (const char *v = hdf_obj_value(node)) out.emplace_back(path, v);
  for (HDF *c = hdf_obj_child(node); c; c = hdf_obj_next(c)) {
    std::string name = hdf_obj_name(c);
    walk(c, path.empty() ? name : path + "." + name, out);
  }
}

}  // namespace

Pairs tree_values(HDF *root, const std::string &path) {
  Pairs out;
  if (path.empty()) {
    for (HDF *c = hdf_obj_child(root); c; c = hdf_obj_next(c)) {
      walk(c, hdf_obj_name(c), out);
    }
    return out;
  }
  if (HDF *node = hdf_get_obj(root, path.c_str())) walk(node, path, out);
  return out;
}

std::string value_or_missing(HDF *root, const char *path) {
  const char *v = hdf_get_value(root, path, nullptr);
  return v ? v : "<missing>";
}

}  // namespace kel_test
