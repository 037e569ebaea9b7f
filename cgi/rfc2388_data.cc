// A part's data: the window searched for the line that may end the part,
// everything before it handed to the part's sink in bulk, then refilled.
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "cgi/rfc2388_data_internal.h"

#define KERR_SOURCE "cgi/rfc2388_data"

namespace kel::cgi_detail {

#if defined(__x86_64__) && defined(__GNUC__)
bool _cpu_has_avx2() {
  unsigned a, b, c, d;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid(1, a, b, c, d);
  if (!(c & bit_AVX) || !(c & bit_OSXSAVE)) return false;
  // The system must save the vector registers on a switch: XCR0 holds
  // the SSE and AVX state bits.
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}

// A test of 64 positions at a time for delim's first and last bytes, with
// memcmp on the rest at the positions that pass; memmem on what is left.
__attribute__((target("avx2"))) const char *_find_delim_avx2(const char *s, size_t n,
                                                            const char *delim, size_t dl) {
  size_t i = 0;
  if (n >= dl + 63) {
    const __m256i first = _mm256_set1_epi8(delim[0]);
    const __m256i last = _mm256_set1_epi8(delim[dl - 1]);
    // Every position in [i, i + 64) may start a whole delim.
    for (; i + 63 + dl <= n; i += 64) {
      const char *p = s + i;
      const __m256i *a = reinterpret_cast<const __m256i *>(p);
      const __m256i *b = reinterpret_cast<const __m256i *>(p + dl - 1);
      const __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(a), first),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(b), last));
      const __m256i hi = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(a + 1), first),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(b + 1), last));
      const __m256i any = _mm256_or_si256(lo, hi);
      if (_mm256_testz_si256(any, any)) continue;
      uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
                      static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
      for (; mask; mask &= mask - 1) {
        const char *c = p + __builtin_ctzll(mask);
        if (memcmp(c + 1, delim + 1, dl - 2) == 0) return c;
      }
    }
  }
  return static_cast<const char *>(memmem(s + i, n - i, delim, dl));
}
#endif

KELERR *_end_part_data(Body &b, KELERR *err) {
  b.wants = 0;
  KELERR *narrowed = b.positioned ? _narrow_window(b) : nullptr;
  if (err) {
    kerr_ignore(&narrowed);
  } else {
    err = narrowed;
  }
  return KERR_PASS(err);
}

}  // namespace kel::cgi_detail
