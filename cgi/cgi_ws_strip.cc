// The white-space stripper for HTML pages: byte classes, word-at-a-time
// copying and scanning, the elements kept as they are, and
// cgi_html_ws_strip itself.
#include <strings.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "cgi/cgi.h"
#include "util/ascii_internal.h"

namespace {

// Byte classes of the stripper: each class has a rule of its own.
enum : unsigned char { kOrdinary, kBlank, kLineFeed, kTagOpen };
constexpr auto kStripClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\v', '\f', '\r'}) t[c] = kBlank;
  t['\n'] = kLineFeed;
  t['<'] = kTagOpen;
  return t;
}();

// Eight bytes at a time: the lowest set high bit of the result marks the
// first byte of w that is below 0x21 (white space and other controls) or
// equal to stop (bytes above it may be marked falsely; only the first mark
// is used).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t low_or_equal_mask(uint64_t w, unsigned char stop) {
  uint64_t low = (w - kOnes * 0x21) & ~w & kHighs;
  uint64_t x = w ^ (kOnes * stop);
  return low | ((x - kOnes) & ~x & kHighs);
}

inline uint64_t equal_mask(uint64_t w, unsigned char stop) {
  uint64_t x = w ^ (kOnes * stop);
  return (x - kOnes) & ~x & kHighs;
}

// Copies bytes from i to o (o <= i) up to the first byte marked by mask,
// or to a point from which fewer than eight bytes remain; whole words are
// copied by a load before the store, so the overlap of a shrinking page is
// harmless.
template <typename Mask>
inline void copy_words(char *buf, int len, int &i, int &o, Mask mask) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= len) {
    uint64_t w;
    memcpy(&w, buf + i, 8);
    uint64_t m = mask(w);
    if (m != 0) {
      int k = __builtin_ctzll(m) >> 3;
      if (o == i || i - o >= 8 - k) {
        // The whole word may land: its tail falls on bytes already read
        // (at most up to the k-th byte of this word, the first one not
        // consumed), and later output overwrites it.
        memcpy(buf + o, &w, 8);
        o += k;
        i += k;
      } else {
        for (; k > 0; k--) buf[o++] = buf[i++];
      }
      return;
    }
    memcpy(buf + o, &w, 8);
    o += 8;
    i += 8;
  }
#else
  (void)buf, (void)len, (void)i, (void)o, (void)mask;
#endif
}

// The first position at or after i that does not hold a blank; long runs
// of spaces (indentation) are passed over eight bytes at a time.
inline int skip_blanks(const char *buf, int i, int len) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= len) {
    uint64_t w;
    memcpy(&w, buf + i, 8);
    uint64_t x = w ^ (kOnes * ' ');
    if (x != 0) {
      i += __builtin_ctzll(x) >> 3;
      break;
    }
    i += 8;
  }
#endif
  while (i < len && kStripClass[static_cast<unsigned char>(buf[i])] == kBlank) i++;
  return i;
}

// Position of the first "<" at or after from that is followed by close
// (compared ignoring case), or -1.
int find_close(const char *buf, int from, int len, const char *close,
               int close_len) {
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
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' ||
         c == '>';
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
int find_raw_text_end(const char *buf, int from, int len, const char *close,
                      int close_len) {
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

}  // namespace

void cgi_html_ws_strip(STRING *str, int level) {
  if (str->buf == nullptr) return;
  char *buf = str->buf;
  const int len = str->len;
  const bool strong = level > 1;
  bool collapse = strong;
  bool in_run = len > 0 && kel::is_space(buf[0]);
  int i = 0, o = 0;
  while (i < len) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    switch (kStripClass[c]) {
      case kOrdinary:
        // A stretch of ordinary bytes is copied in one go.
        do {
          buf[o++] = buf[i++];
          copy_words(buf, len, i, o, [](uint64_t w) { return low_or_equal_mask(w, '<'); });
          // One blank between ordinary bytes stays (it starts a run that
          // the next ordinary byte ends), so the stretch goes on over it.
          if (i + 1 < len && kStripClass[static_cast<unsigned char>(buf[i])] == kBlank &&
              kStripClass[static_cast<unsigned char>(buf[i + 1])] == kOrdinary)
            buf[o++] = buf[i++];
        } while (i < len && kStripClass[static_cast<unsigned char>(buf[i])] == kOrdinary);
        collapse = true;
        in_run = false;
        break;
      case kBlank:
        for (;;) {
          if (!collapse) {
            buf[o++] = buf[i];
            collapse = true;
            in_run = false;
          } else if (!in_run) {
            buf[o++] = buf[i];
            in_run = true;
          }
          i++;
          if (in_run) {
            // Whatever follows in this run of blanks is dropped.
            i = skip_blanks(buf, i, len);
            break;
          }
          if (i >= len || kStripClass[static_cast<unsigned char>(buf[i])] != kBlank) break;
        }
        break;
      case kLineFeed:
        while (o > 0 && kel::is_space(buf[o - 1])) o--;
        buf[o++] = '\n';
        i++;
        collapse = in_run = strong;
        break;
      case kTagOpen: {
        buf[o++] = buf[i++];
        // The end of what is copied unchanged: the closing tag of a
        // textarea, pre, script or style element, or the ">" of any other
        // tag; the end of the page when it is missing. Scripts and styles
        // keep their bytes because blanks inside them can be data
        // (JavaScript strings and template literals, JSON, CSS strings).
        int end = -1;
        const char first = static_cast<char>(len - i >= 3 ? buf[i] | 0x20 : 0);
        const char second = static_cast<char>(first ? buf[i + 1] | 0x20 : 0);
        if (first == 't' && second == 'e' && len - i >= 8 &&
            strncasecmp(buf + i, "textarea", 8) == 0) {
          int at = find_close(buf, i, len, "/textarea>", 10);
          if (at >= 0) end = at + 11;
        } else if (first == 'p' && second == 'r' && strncasecmp(buf + i, "pre", 3) == 0) {
          int at = find_close(buf, i, len, "/pre>", 5);
          if (at >= 0) end = at + 6;
        } else if (first == 's' && second == 'c' && is_tag_named(buf, i, len, "script", 6)) {
          end = find_raw_text_end(buf, i, len, "/script", 7);
        } else if (first == 's' && second == 't' && is_tag_named(buf, i, len, "style", 5)) {
          end = find_raw_text_end(buf, i, len, "/style", 6);
        } else {
          copy_words(buf, len, i, o, [](uint64_t w) { return equal_mask(w, '>'); });
          while (i < len && buf[i] != '>') buf[o++] = buf[i++];
          if (i < len) {
            buf[o++] = buf[i++];
            collapse = true;
            in_run = false;
            break;
          }
        }
        if (end < 0) end = len;
        if (o != i) memmove(buf + o, buf + i, end - i);
        o += end - i;
        i = end;
        collapse = true;
        in_run = false;
        break;
      }
    }
  }
  str->len = o;
  buf[o] = '\0';
}
