// Unpredictable bytes: getrandom, or a mix of what the process can see.
#include "util/random_internal.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kel {

void fill_random(void *buf, size_t n) {
  const int saved_errno = errno;
  auto *out = static_cast<unsigned char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, GRND_NONBLOCK);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t state = static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(now.tv_sec) << 30 ^
                     static_cast<uint64_t>(getpid()) << 48 ^ reinterpret_cast<uintptr_t>(&now);
    // SplitMix64: every output bit depends on every bit of the seed.
    for (size_t i = 0; i < n; i += 8) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      memcpy(out + i, &z, n - i < 8 ? n - i : 8);
    }
  }
  errno = saved_errno;
}

}  // namespace kel
