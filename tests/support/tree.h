// Small helpers for reading a tree in tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/hdf.h"

namespace kel_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every valued node at and below path (pre-order), as (full path, value).
// An empty path walks the whole tree.
Pairs tree_values(HDF *root, const std::string &path);

// The value at path, or "<missing>" when the node or its value is absent.
std::string value_or_missing(HDF *root, const char *path);

}  // namespace kel_test
