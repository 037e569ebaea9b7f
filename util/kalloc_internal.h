// Internal to the library: ownership, for its C++, of what kel_malloc, the
// _alloc functions and the C interface hand out to be released with free.
#pragma once

#include <cstdlib>
#include <memory>

namespace kel {

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};

// A string or buffer from malloc, freed when its owner goes.
using CharPtr = std::unique_ptr<char, FreeDeleter>;

}  // namespace kel
