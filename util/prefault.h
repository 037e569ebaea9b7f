// Internal to the library: large buffers that will be written whole are
// mapped in one system call instead of one page fault per 4 KiB page,
// which on a virtual machine costs microseconds each. Not installed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace kel {

// Below this a buffer comes from the heap's pages, mostly mapped already.
constexpr size_t kPrefaultMin = 256 << 10;

// Maps the whole pages inside [p, p + n) writable now. A kernel without
// MADV_POPULATE_WRITE (before Linux 5.14) refuses it, which changes
// nothing: the pages then fault in as they are first written.
inline void prefault(void *p, size_t n) {
  if (n < kPrefaultMin) return;
  uintptr_t first = (reinterpret_cast<uintptr_t>(p) + 4095) & ~uintptr_t{4095};
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~uintptr_t{4095};
  if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_POPULATE_WRITE);
}

// Huge pages: a buffer of this size or more is worth placing on a 2 MiB
// boundary with huge pages asked for, one fault (or one populated page)
// per 2 MiB instead of 512.
constexpr size_t kHugePage = 2 << 20;

// The bytes to allocate beyond n for huge_start to find room in.
inline size_t huge_slack(size_t n) { return n >= kHugePage ? kHugePage : 0; }

// Where a buffer of n bytes starts in a block of n + huge_slack(n) bytes
// that is not written yet: at the block for a small buffer; for a large
// one at the block's first 2 MiB boundary, with huge pages asked for
// there (a system that refuses them changes nothing).
inline char *huge_start(void *block, size_t n) {
  char *p = static_cast<char *>(block);
  if (!huge_slack(n)) return p;
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  p += ((at + kHugePage - 1) & ~uintptr_t{kHugePage - 1}) - at;
  madvise(p, n, MADV_HUGEPAGE);
  return p;
}

}  // namespace kel
