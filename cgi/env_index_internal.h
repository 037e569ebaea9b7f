// Internal to the library: an index over a list of NAME=VALUE entries (a
// process environment, the parameters of a FastCGI request), for looking
// up many names in one list. Not installed.
#pragma once

#include <cstdint>
#include <cstring>

namespace kel::cgi_detail {

// The environment import looks up every variable of CGIVars and HTTPVars,
// some 160 names, for each request; scanning the twenty to forty entries
// of a request for each of them (as getenv does) was a large share of
// the time of a small page. The index is built from the entries in place; the
// first entry of a name counts, as for getenv.
class EnvIndex {
 public:
  // Indexes env (null-terminated, or null for none). False when it holds
  // more entries than the index takes; the caller then scans the list.
  bool build(char *const *env) {
    memset(slots_, 0, sizeof slots_);
    size_t count = 0;
    for (char *const *p = env; p && *p; p++) {
      const char *eq = strchr(*p, '=');
      if (!eq) continue;
      if (++count > kSlots / 2) return false;
      uint32_t len = static_cast<uint32_t>(eq - *p);
      uint32_t h = hash(*p, len);
      size_t i = h & kMask;
      while (slots_[i].entry && !slots_[i].is(*p, len, h)) i = (i + 1) & kMask;
      if (!slots_[i].entry) slots_[i] = {*p, len, h};
    }
    return true;
  }

  // The value of name, or null; after a build that returned true.
  const char *find(const char *name) const {
    size_t len = strlen(name);
    uint32_t h = hash(name, len);
    for (size_t i = h & kMask;; i = (i + 1) & kMask) {
      const Slot &slot = slots_[i];
      if (!slot.entry) return nullptr;
      if (slot.is(name, len, h)) return slot.entry + len + 1;
    }
  }

 private:
  // Kept at most half full.
  static constexpr size_t kSlots = 128;
  static constexpr size_t kMask = kSlots - 1;
  struct Slot {
    const char *entry;
    uint32_t len;
    uint32_t hash;
    bool is(const char *name, size_t n, uint32_t h) const {
      return hash == h && len == n && memcmp(entry, name, n) == 0;
    }
  };

  // The length and the first and last eight bytes: the names share long
  // beginnings ("HTTP_", "SSL_CLIENT_") and differ at their ends, and a
  // hash over every byte cost more than the lookups it saved. A full
  // comparison settles any collision.
  static uint32_t hash(const char *s, size_t len) {
    uint64_t head = 0, tail = 0;
    if (len >= 8) {
      memcpy(&head, s, 8);
      if (len > 8) memcpy(&tail, s + len - 8, 8);
    } else {
      // A short name's bytes, without a copy of a length known only
      // here (which is a call): two loads that may overlap, or bytes.
      if (len >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + len - 4, 4);
        head = a | static_cast<uint64_t>(b) << 32;
      } else {
        for (size_t i = 0; i < len; i++)
          head |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
      }
    }
    uint64_t h = head * 0x9e3779b97f4a7c15ull + tail * 0xc2b2ae3d27d4eb4full + len;
    h ^= h >> 32;
    h *= 0x9e3779b97f4a7c15ull;
    return static_cast<uint32_t>(h >> 32);
  }

  Slot slots_[kSlots];
};

}  // namespace kel::cgi_detail
