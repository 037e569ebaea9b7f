/* CRC-32 (the polynomial of zlib and gzip) for the peer drivers' check
 * runs, so that no driver loads a compression library it only needs for
 * the check: every timed run would pay for loading it. */
#ifndef KEL_BENCH_PEERS_CRC32_H
#define KEL_BENCH_PEERS_CRC32_H

#include <stddef.h>
#include <stdint.h>

static inline uint32_t bench_crc32(uint32_t crc, const void *data, size_t n) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  const unsigned char *p = (const unsigned char *)data;
  crc = ~crc;
  while (n--) crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

#endif
