// The white-space stripper for HTML pages: a block scan for the places
// where the page changes (a tag, a run of white space), the runs rewritten,
// the elements kept as they are, and cgi_html_ws_strip itself.
#include <strings.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cgi/cgi.h"
#include "util/ascii_internal.h"

namespace {

// A block of the page loaded at once, and the masks of its bytes that the
// stripper asks for: bit j stands for the block's byte j. SSE2 is part of
// every x86-64 processor; elsewhere a 64-bit word does the same work.
#if defined(__SSE2__)
struct Block {
  static constexpr int kWidth = 16;
  __m128i v;

  static Block load(const char *p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))}; }
  void store(char *p) const { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
  static uint32_t bits(__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); }
  uint32_t equal(char c) const { return bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))); }
  // Bytes up to 0x20: the white space and the other controls.
  uint32_t low() const { return bits(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v)); }
  // Space and tab to carriage return.
  uint32_t space() const {
    const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
    return bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                             _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(4)), t)));
  }
};
#else
struct Block {
  static constexpr int kWidth = 8;
  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  static constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t raw;  // the bytes as they lie in memory, for the store
  uint64_t w;    // the block's byte j in bits 8j to 8j + 7

  static Block load(const char *p) {
    uint64_t raw;
    memcpy(&raw, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return {raw, __builtin_bswap64(raw)};
#else
    return {raw, raw};
#endif
  }
  void store(char *p) const { memcpy(p, &raw, 8); }
  // The high bit of each byte of h, gathered into bits 0 to 7.
  static uint32_t bits(uint64_t h) { return static_cast<uint32_t>(((h >> 7) * 0x0102040810204080ULL) >> 56); }
  // The high bit of each byte whose low seven bits are at least n (n below
  // 0x80); no byte carries into the next.
  static uint64_t at_least(uint64_t w, unsigned n) { return ((w & kLow7) + kOnes * (0x80 - n)) & kHighs; }
  uint32_t equal(char c) const {
    const uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    return bits(~(at_least(x, 1) | x) & kHighs);
  }
  uint32_t low() const { return bits(~(at_least(w, 0x21) | w) & kHighs); }
  uint32_t space() const {
    return equal(' ') | bits(at_least(w, '\t') & ~at_least(w, '\r' + 1) & ~w & kHighs);
  }
};
#endif

constexpr int kW = Block::kWidth;
constexpr uint32_t kAll = (1u << kW) - 1;

// The read position and the write position, which never passes it.
struct At {
  int i, o;
};

// Moves bytes from i to o (o <= i) up to the first one that stop marks in
// the block loaded at i, while a block and the byte after it lie before
// len. True when it stopped at a marked byte, which i then points to;
// false when kW or fewer bytes remain. A block is stored whole only when
// it cannot reach bytes not yet read; with a smaller gap the bytes go one
// by one, and with none nothing needs to move.
template <typename Stop>
[[gnu::always_inline]] inline bool move_until(char *buf, int len, At &at, Stop stop) {
  // The positions are worked on in locals: stores through buf could
  // otherwise alias them.
  int i = at.i, o = at.o;
  bool found = false;
  const int gap = i - o;
  if (gap >= kW) {
    for (; len - i > kW; i += kW, o += kW) {
      const Block b = Block::load(buf + i);
      b.store(buf + o);
      if (const uint32_t m = stop(b, buf + i)) {
        const int k = __builtin_ctz(m);
        i += k;
        o += k;
        found = true;
        break;
      }
    }
  } else if (gap == 0) {
    for (; len - i > kW; i += kW) {
      if (const uint32_t m = stop(Block::load(buf + i), buf + i)) {
        i += __builtin_ctz(m);
        found = true;
        break;
      }
    }
    o = i;
  } else {
    while (len - i > kW) {
      const uint32_t m = stop(Block::load(buf + i), buf + i);
      const int k = m ? __builtin_ctz(m) : kW;
      for (int j = 0; j < k; j++) buf[o + j] = buf[i + j];
      i += k;
      o += k;
      if (m) {
        found = true;
        break;
      }
    }
  }
  at = {i, o};
  return found;
}

inline uint32_t tag_stop(const Block &b, const char *) { return b.equal('>'); }

// Replaces the run of white space that begins at i (and is preceded by a
// byte that is not white space, or by the start of the page) with what a
// browser needs of it. A run holding a line feed becomes that line feed
// and, at level 1, the first two bytes after the run's last line feed (the
// start of the indentation); a run without one keeps its first byte, or at
// the start of the page its first two (level 1) or none (level 2).
[[gnu::always_inline]] inline At take_run(char *buf, int len, At at, bool strong, bool page_start) {
  int e = at.i, o = at.o, lf = -1;
  for (;;) {
    if (len - e < kW) {
      for (; e < len && kel::is_space(buf[e]); e++)
        if (buf[e] == '\n') lf = e;
      break;
    }
    const Block b = Block::load(buf + e);
    const uint32_t other = ~b.space() & kAll;
    // The bytes of the run in this block: those before the first other.
    const uint32_t run = other ? (other & (0u - other)) - 1 : kAll;
    if (const uint32_t lfs = b.equal('\n') & run) lf = e + 31 - __builtin_clz(lfs);
    if (other) {
      e += __builtin_ctz(other);
      break;
    }
    e += kW;
  }
  const int indent = strong ? 0 : 2;
  int from = at.i, keep = page_start ? indent : 1, lead = 0;
  if (lf >= 0) {
    from = lf;
    keep = indent;
    lead = 1;
  }
  if (keep > e - from - lead) keep = e - from - lead;
  keep += lead;
  // The kept bytes lie at or after o, and each is read before anything
  // is written over it; a block stored whole reaches no byte not yet read
  // when the page has shrunk by a block.
  if (at.i - o >= kW && len - from >= kW)
    Block::load(buf + from).store(buf + o);
  else
    for (int k = 0; k < keep; k++) buf[o + k] = buf[from + k];
  return {e, o + keep};
}

// take_run for the usual run in a block already stored whole (the page
// has shrunk by a block or more): spaces and line feeds from block byte k,
// ending inside the block or the next one before a byte that is no white
// space. The block b, loaded at at.i, and low, its bytes up to 0x20, tell
// the run's extent and last line feed; only the kept line feed and
// indentation are written. False, with nothing done, for any other run.
[[gnu::always_inline]] inline bool take_short_run(char *buf, int len, const Block &b, uint32_t low,
                                                  int k, bool strong, At &at) {
  const int i = at.i, o = at.o + k;
  const uint32_t lfs = b.equal('\n') & kAll >> k << k;
  const uint32_t after = ~(lfs | b.equal(' ')) & kAll >> k << k;
  int end, lf = -1;
  if (after != 0) {
    end = __builtin_ctz(after);
    if (end == k || (low >> end & 1)) return false;
    if (const uint32_t run_lfs = lfs & ((1u << end) - 1)) lf = 31 - __builtin_clz(run_lfs);
  } else {
    // The run goes on into the next block, and must end there.
    if (len - (i + kW) <= kW) return false;
    const Block next = Block::load(buf + i + kW);
    const uint32_t next_lfs = next.equal('\n');
    const uint32_t next_after = ~(next_lfs | next.equal(' ')) & kAll;
    if (next_after == 0) return false;
    const int next_end = __builtin_ctz(next_after);
    if (next.low() >> next_end & 1) return false;
    end = kW + next_end;
    if (const uint32_t run_lfs = next_lfs & ((1u << next_end) - 1))
      lf = kW + 31 - __builtin_clz(run_lfs);
    else if (lfs != 0)
      lf = 31 - __builtin_clz(lfs);
  }
  // The run's first byte already stands at o.
  int keep = 1;
  if (lf >= 0) {
    if (len - (i + lf) < 4) return false;
    const int indent = strong ? 0 : 2;
    keep += end - lf - 1 < indent ? end - lf - 1 : indent;
    memcpy(buf + o, buf + i + lf, 4);
  }
  at = {i + end, o + keep};
  return true;
}

// Position of the first "<" at or after from that is followed by close
// (compared ignoring case), or -1.
int find_close(const char *buf, int from, int len, const char *close, int close_len) {
  for (int i = from; i + close_len < len;) {
    const void *lt = memchr(buf + i, '<', len - close_len - i);
    if (lt == nullptr) return -1;
    i = static_cast<int>(static_cast<const char *>(lt) - buf);
    if (strncasecmp(buf + i + 1, close, close_len) == 0) return i;
    i++;
  }
  return -1;
}

// The bytes that end a tag name in HTML: white space, "/" and ">".
bool ends_tag_name(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

// Whether the tag whose name starts at i is named name exactly (ignoring
// case): "<script>" and "<style media=x>" are, "<scripts>" is not.
bool is_tag_named(const char *buf, int i, int len, const char *name, int n) {
  return len - i > n && strncasecmp(buf + i, name, n) == 0 && ends_tag_name(buf[i + n]);
}

// The end (one past its ">") of the end tag that closes the script or
// style element whose start tag begins at from, or -1. The element's text
// begins after the ">" of its start tag and, as an HTML parser reads it,
// ends at the first "</" followed by the name and a byte that ends a tag
// name, whatever stands before the ">".
int find_raw_text_end(const char *buf, int from, int len, const char *close, int close_len) {
  const void *open_end = memchr(buf + from, '>', len - from);
  if (open_end == nullptr) return -1;
  for (int i = static_cast<int>(static_cast<const char *>(open_end) - buf) + 1;;) {
    int at = find_close(buf, i, len, close, close_len);
    if (at < 0) return -1;
    int after = at + 1 + close_len;
    if (after < len && ends_tag_name(buf[after])) {
      const void *gt = memchr(buf + after, '>', len - after);
      if (gt == nullptr) return -1;
      return static_cast<int>(static_cast<const char *>(gt) - buf) + 1;
    }
    i = at + 1;
  }
}

// The first two bytes of a tag name as one 16-bit load of them reads,
// letters in lower case.
constexpr uint16_t name_key(const char (&s)[3]) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<uint16_t>(s[0] << 8 | s[1]);
#else
  return static_cast<uint16_t>(s[1] << 8 | s[0]);
#endif
}

// Whether the tag whose "<" is at lt may open a textarea, pre, script or
// style element, from the first two bytes of its name: take_tag decides.
inline bool may_keep_content(const char *buf, int len, int lt) {
  if (len - lt <= 3) return true;
  // Half the tags of a page are end tags.
  if (buf[lt + 1] == '/') return false;
  uint16_t key;
  memcpy(&key, buf + lt + 1, 2);
  key |= 0x2020;
  return key == name_key("te") || key == name_key("pr") || key == name_key("sc") ||
         key == name_key("st");
}

// Copies the tag whose "<" is at i unchanged: through its ">", or through
// the closing tag of a textarea, pre, script or style element, or to the
// end of the page when that is missing. Scripts and styles keep their
// bytes because blanks inside them can be data (JavaScript strings and
// template literals, JSON, CSS strings).
inline At take_tag(char *buf, int len, At at) {
  const int i = at.i, o = at.o;
  const int name = i + 1;
  const char first = static_cast<char>(len - name >= 3 ? buf[name] | 0x20 : 0);
  int end = -1;
  if (first == 't' || first == 'p' || first == 's') {
    const char second = static_cast<char>(buf[name + 1] | 0x20);
    bool element = true;
    if (first == 't' && second == 'e' && len - name >= 8 &&
        strncasecmp(buf + name, "textarea", 8) == 0) {
      int at = find_close(buf, name, len, "/textarea>", 10);
      if (at >= 0) end = at + 11;
    } else if (first == 'p' && second == 'r' && strncasecmp(buf + name, "pre", 3) == 0) {
      int at = find_close(buf, name, len, "/pre>", 5);
      if (at >= 0) end = at + 6;
    } else if (first == 's' && second == 'c' && is_tag_named(buf, name, len, "script", 6)) {
      end = find_raw_text_end(buf, name, len, "/script", 7);
    } else if (first == 's' && second == 't' && is_tag_named(buf, name, len, "style", 5)) {
      end = find_raw_text_end(buf, name, len, "/style", 6);
    } else {
      element = false;
    }
    if (element) {
      if (end < 0) end = len;
      if (o != i) memmove(buf + o, buf + i, end - i);
      return {end, o + end - i};
    }
  }
  // The "<" itself is no ">", so the scan may start on it.
  if (!move_until(buf, len, at, tag_stop))
    for (; at.i < len && buf[at.i] != '>'; at.i++, at.o++) buf[at.o] = buf[at.i];
  if (at.i < len) buf[at.o++] = buf[at.i++];
  return at;
}

}  // namespace

void cgi_html_ws_strip(STRING *str, int level) {
  if (str->buf == nullptr) return;
  char *buf = str->buf;
  const int len = str->len;
  const bool strong = level > 1;
  At at{0, 0};
  if (len > 0 && kel::is_space(buf[0])) at = take_run(buf, len, at, strong, true);
  // Block by block while a block and the byte after it lie before len:
  // text and the tags in it are copied with the block, and only a run of
  // white space or an element that keeps its content leaves the block to
  // a function of its own. A single white-space byte between two others
  // stays as it is, so the usual space between words is no stop.
  bool in_tag = false;
  while (len - at.i > kW) {
    const int i = at.i, o = at.o;
    const Block b = Block::load(buf + i);
    const int gap = i - o;
    if (gap >= kW) b.store(buf + o);
    const uint32_t lt = b.equal('<'), gt = b.equal('>'), low = b.low();
    // White space (or a control byte) next to more: a run to rewrite.
    const uint32_t runs =
        low & ((low >> 1) |
               static_cast<uint32_t>(static_cast<unsigned char>(buf[i + kW]) <= 0x20) << (kW - 1));
    int p = 0;  // the bytes of the block that go out as they are
    enum { kNone, kRun, kTag, kNext } stop = kNone;
    if (in_tag) {
      p = gt ? __builtin_ctz(gt) + 1 : kW;
      in_tag = gt == 0;
    }
    while (p < kW) {
      const uint32_t s = (lt | runs) >> p << p;
      if (s == 0) {
        p = kW;
        break;
      }
      const int k = __builtin_ctz(s);
      p = k;
      if (!(lt >> k & 1)) {
        stop = kRun;
        if (gap >= kW && take_short_run(buf, len, b, low, k, strong, at)) stop = kNext;
        break;
      }
      if (may_keep_content(buf, len, i + k)) {
        stop = kTag;
        break;
      }
      const uint32_t g = gt >> (k + 1) << (k + 1);
      if (g == 0) {
        p = kW;
        in_tag = true;
        break;
      }
      p = __builtin_ctz(g) + 1;
    }
    if (stop == kNext) continue;
    if (gap > 0 && gap < kW)
      for (int j = 0; j < p; j++) buf[o + j] = buf[i + j];
    at = {i + p, o + p};
    if (stop == kTag) {
      at = take_tag(buf, len, at);
    } else if (stop == kRun) {
      if (kel::is_space(buf[at.i])) {
        at = take_run(buf, len, at, strong, false);
      } else {
        // A control byte beside white space is text like any other.
        buf[at.o++] = buf[at.i++];
      }
    }
  }
  if (in_tag) {
    for (; at.i < len && buf[at.i] != '>'; at.i++, at.o++) buf[at.o] = buf[at.i];
    if (at.i < len) buf[at.o++] = buf[at.i++];
  }
  while (at.i < len) {
    const char c = buf[at.i];
    if (c == '<') {
      at = take_tag(buf, len, at);
    } else if (kel::is_space(c)) {
      at = take_run(buf, len, at, strong, false);
    } else {
      buf[at.o++] = buf[at.i++];
    }
  }
  str->len = at.o;
  buf[at.o] = '\0';
}
