// Internal to the library: large buffers that will be written whole are
// mapped in one system call instead of one page fault per 4 KiB page,
// each of which is dear on a virtual machine. Not installed.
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

// The size of a transparent huge page on the machines we run on.
constexpr size_t kHugePage = 2 << 20;

// Lets the kernel back the mapping that holds [p, p + n) with huge pages,
// for a buffer that is written whole and large: one fault per 2 MiB
// instead of 512, and fewer pages to clear and give back. The advice
// reaches the whole pages around the range; when they hold other memory
// too (a buffer from the heap), the advice only changes how that memory
// is backed. A kernel without huge pages ignores it.
inline void want_huge_pages(void *p, size_t n) {
  if (n < kHugePage) return;
  uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{4095};
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n + 4095) & ~uintptr_t{4095};
  madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

// From this size an arena block is left to fault in as it is used: the
// last block of a doubling chain may stay mostly empty. A form's blocks
// keep small pages: a huge-page fault can wait for the kernel to compact
// memory, which costs a form of many small fields more than the faults of
// small pages do. Only blocks that a reader's announced size will fill
// (hdf_expect_bytes) ask for huge pages, where the saved faults and
// clears outweigh that wait.
constexpr size_t kPrefaultMax = 2 << 20;

}  // namespace kel
