// The template context record: its making and release, and the string
// functions registered with it for the templates parsed afterwards.
#define KERR_SOURCE "tpl/tpl"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "tpl/engine_internal.h"
#include "util/kalloc.h"

// Builds a context by placement new in malloc'd memory, so release must run the destructor by hand
// and then free the block, not delete it. Registrations funnel into one appending routine that
// differs by kind, and lookup reads the same list from its end. The output pointer is cleared
// first, so a failed allocation leaves it null.
KELERR *tpl_init(TPLPARSE **tpl, HDF *hdf) {
  *tpl = nullptr;
  void *mem = kel_malloc(sizeof(TPLPARSE));
  if (mem == nullptr) return KERR_RAISE(KERR_NOMEM, "Unable to allocate template context");
  TPLPARSE *t = new (mem) TPLPARSE;
  t->hdf = hdf;
  *tpl = t;
  return nullptr;
}

namespace kel_tpl {

const Func *find_func(const TPLPARSE *tpl, std::string_view name) {
  // Registering "x" twice leaves two entries, and the backward scan meets the newer first. The
  // older one stays owned by the list, so pointers to it remain valid.
  for (auto it = tpl->funcs.rbegin(); it != tpl->funcs.rend(); ++it)
    if ((*it)->name == name) return it->get();
  return nullptr;
}

KELERR *register_func(TPLPARSE *tpl, const char *name, TPL_STRFUNC fn, FuncKind kind,
                      Appender append, Writer write) {
  // The null tests must precede the reads of name. The match on "raw" is case-sensitive, so "RAW"
  // is accepted.
  if (tpl == nullptr || name == nullptr || *name == '\0' || fn == nullptr ||
      strcmp(name, "raw") == 0)
    return KERR_RAISE(KERR_ASSERT, "Invalid string function registration");
  // Callers come through a C interface, so an allocation exception becomes an error here.
  try {
    tpl->funcs.push_back(std::make_unique<Func>(Func{name, fn, kind, append, write}));
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to register string function %s", name);
  }
  return nullptr;
}

}  // namespace kel_tpl

KELERR *tpl_register_strfunc(TPLPARSE *tpl, const char *name, TPL_STRFUNC fn) {
  return KERR_PASS(kel_tpl::register_func(tpl, name, fn, kel_tpl::FuncKind::Plain, nullptr));
}

KELERR *tpl_register_esc_strfunc(TPLPARSE *tpl, const char *name, TPL_STRFUNC fn) {
  return KERR_PASS(kel_tpl::register_func(tpl, name, fn, kel_tpl::FuncKind::Escaping, nullptr));
}

KELERR *tpl_register_markup_strfunc(TPLPARSE *tpl, const char *name, TPL_STRFUNC fn) {
  return KERR_PASS(kel_tpl::register_func(tpl, name, fn, kel_tpl::FuncKind::Markup, nullptr));
}

void tpl_set_escaping(TPLPARSE *tpl, int on) { tpl->escaping = on != 0; }

void tpl_destroy(TPLPARSE **tpl) {
  if (tpl == nullptr || *tpl == nullptr) return;
  (*tpl)->~TPLPARSE();
  free(*tpl);
  *tpl = nullptr;
}
