// The constant tables that simdjson's parsing code reads (which bytes end
// a value, the powers of five that turn decimal text into a double). Its
// shared library defines them, but that library is loaded only on the
// first JSON body, after this library was bound: the header's parsing
// code compiled into cgi/json_read reads these copies instead, filled
// from the loaded library's own. They are defined here, out of sight of
// the header that declares them constant, because they are written once,
// at that load, before any parse reads them.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "cgi/json_internal.h"

namespace simdjson::internal {
bool structural_or_whitespace_negated[256];
bool structural_or_whitespace[256];
// 1e0 to 1e22, exact as doubles.
double power_of_ten[23];
// Two words for each power of five from 5^-342 to 5^308.
uint64_t power_of_five_128[2 * (308 + 342 + 1)];
}  // namespace simdjson::internal

namespace kel {

namespace {

bool _copy(void *lib, const char *name, void *to, size_t size) {
  const void *from = dlsym(lib, name);
  if (!from) return false;
  memcpy(to, from, size);
  return true;
}

}  // namespace

bool json_copy_simdjson_tables(void *lib) {
  namespace own = simdjson::internal;
  return _copy(lib, "_ZN8simdjson8internal32structural_or_whitespace_negatedE",
               own::structural_or_whitespace_negated, sizeof own::structural_or_whitespace_negated) &&
         _copy(lib, "_ZN8simdjson8internal24structural_or_whitespaceE",
               own::structural_or_whitespace, sizeof own::structural_or_whitespace) &&
         _copy(lib, "_ZN8simdjson8internal12power_of_tenE", own::power_of_ten,
               sizeof own::power_of_ten) &&
         _copy(lib, "_ZN8simdjson8internal17power_of_five_128E", own::power_of_five_128,
               sizeof own::power_of_five_128);
}

}  // namespace kel
