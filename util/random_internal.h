// Internal to the library: unpredictable bytes, for the names of upload
// files and the key of the tree's hash.
#pragma once

#include <cstddef>

namespace kel {

// Fills n bytes at buf from getrandom, without waiting for entropy. When
// the kernel has none to give (early boot, a seccomp filter, an old
// kernel), they are mixed from the clock, the process id and a stack
// address instead: enough to make two processes differ and to keep the
// bytes from a remote client, though not from a local one. errno is kept.
void fill_random(void *buf, size_t n);

}  // namespace kel
