// multipart/form-data bodies, read line by line: the forward-only line reader,
// the preamble skipped, header lines joined and parsed, a part's header block.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cgi/cgi_internal.h"
#include "cgi/rfc2388_reader.h"

#define KERR_SOURCE "cgi/rfc2388"

namespace kel::cgi_detail {

namespace {

constexpr int kLineBufSize = 4096;
// The attributes of a Content-Disposition header that a part needs.
constexpr std::string_view kDispositionAttrs[2] = {"name", "filename"};
// A header line joined from continuation lines may grow up to this size.
constexpr int kHeaderLimit = 50 * 1048576;

// a equals lower, which is ASCII in lower case, ignoring the case of a's
// letters. Against a lower-case letter, a byte matches exactly when it
// equals it with the 0x20 bit set; against anything else, when it equals
// it. Eight bytes are compared at a time (four for a shorter text), the
// 0x20 bits set where lower has letters; the last word overlaps the one
// before instead of a loop over the bytes left.
template <typename Word>
bool _ieq_word(const char *a, const char *lower) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
  Word x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, lower, sizeof y);
  // The high bit of each byte of y that is from 'a' to 'z' (y's bytes
  // are below 0x80, so no sum carries into the next byte).
  Word letters = (y + kOnes * (0x80 - 'a')) & ~(y + kOnes * (0x80 - 'z' - 1)) & (kOnes * 0x80);
  return (x | letters >> 2) == y;
}

bool _ascii_ieq(const char *a, const char *lower, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (!_ieq_word<uint64_t>(a + i, lower + i)) return false;
    return _ieq_word<uint64_t>(a + n - 8, lower + n - 8);
  }
  if (n >= 4) return _ieq_word<uint32_t>(a, lower) && _ieq_word<uint32_t>(a + n - 4, lower + n - 4);
  for (size_t i = 0; i < n; i++) {
    unsigned char x = a[i], y = lower[i];
    if (y >= 'a' && y <= 'z' ? (x | 0x20) != y : x != y) return false;
  }
  return true;
}

// The progress callback takes int counts: those of a body past 2 GiB
// stay at INT_MAX.
int _clamp_count(long long n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Hands out the next line of the body through the record's buffer, its
// line ending included, or a buffer-sized piece of a longer line. Reads
// never reach past the announced body length. A read that ends without a
// newline is followed by further reads into the rest of the buffer until a
// newline comes, the buffer is full or the input ends, so that where the
// host's reads happen to fall never changes the lines handed out. At the
// end of input *done is set and *s and *l hand out the unfinished bytes
// of a last line without a line ending (a length of 0 when there are
// none), which only a closing boundary line may use.
KELERR *_read_line(CGI *cgi, char **s, int *l, int *done) {
  if (!cgi->line_buf) {
    cgi->line_buf = static_cast<char *>(kel_malloc(kLineBufSize));
    if (!cgi->line_buf) return KERR_RAISE(KERR_NOMEM, "Unable to allocate cgi buf");
    cgi->line_buf_size = kLineBufSize;
  }
  if (cgi->line_unget) {
    cgi->line_unget = 0;
    *s = cgi->last_line_start;
    *l = cgi->last_line_len;
    return nullptr;
  }

  char *buf = cgi->line_buf;
  int carry = 0;
  if (cgi->line_found_nl) {
    char *start = buf + cgi->line_next_pos;
    int left = cgi->line_buf_len - cgi->line_next_pos;
    char *nl = static_cast<char *>(memchr(start, '\n', left));
    if (nl) {
      *s = cgi->last_line_start = start;
      *l = cgi->last_line_len = static_cast<int>(nl + 1 - start);
      cgi->line_next_pos += cgi->last_line_len;
      return nullptr;
    }
    memmove(buf, start, left);
    carry = left;
    cgi->line_found_nl = 0;
    cgi->line_buf_len = carry;
  }

  for (;;) {
    int want = cgi->line_buf_size - carry;
    if (cgi->body_expected > 0) {
      long long missing = cgi->body_expected - cgi->body_read;
      if (missing < want) want = missing > 0 ? static_cast<int>(missing) : 0;
    }
    int count = 0;
    cgiwrap_read(buf + carry, want, &count);
    // Only the host's read callback reports a failure, by its result.
    if (count < 0) return KERR_RAISE(KERR_IO, "POST Read Error: read_cb returned %d", count);
    if (count == 0) {
      *done = 1;
      *s = buf;
      *l = carry;
      cgi->line_buf_len = 0;
      if (cgi->body_expected > 0 && cgi->body_read < cgi->body_expected) {
        return KERR_RAISE(KERR_IO, "Short read on multipart input (%lld < %lld)",
                          cgi->body_read, cgi->body_expected);
      }
      return nullptr;
    }
    cgi->body_read += count;
    if (_progress_cancels(cgi)) return KERR_RAISE(CGIUploadCancelled, "Upload Cancelled");

    int len = carry + count;
    cgi->line_buf_len = len;
    char *nl = static_cast<char *>(memchr(buf + carry, '\n', count));
    if (nl || len == cgi->line_buf_size) {
      *s = cgi->last_line_start = buf;
      *l = cgi->last_line_len = nl ? static_cast<int>(nl + 1 - buf) : len;
      cgi->line_found_nl = nl != nullptr;
      cgi->line_next_pos = cgi->last_line_len;
      return nullptr;
    }
    carry = len;
  }
}

// Appends the physical line that begins with the piece s, l to line: that
// piece and the pieces after it up to the one that ends with LF (or the
// end of the input), so that a line longer than the reader's buffer stays
// one line, and a CR LF split between two pieces is one line ending. The
// line's trailing white space is dropped, and with skip_lead its leading
// white space too. The joined header may grow to kHeaderLimit bytes;
// white space past the limit is held back, since it only counts when
// more text follows it.
KELERR *_append_physical_line(Parse &ps, STRING *line, char *s, int l, bool skip_lead) {
  int content_end = line->len;
  for (;;) {
    bool ends = l > 0 && s[l - 1] == '\n';
    int start = 0;
    if (skip_lead) {
      while (start < l && _is_ws(s[start])) start++;
      skip_lead = start == l;
    }
    int last = l;
    while (last > start && _is_ws(s[last - 1])) last--;
    if (KELERR *err = string_appendn(line, s + start, l - start)) return KERR_PASS(err);
    if (last > start) content_end = line->len - (l - last);
    if (content_end > kHeaderLimit) {
      string_clear(line);
      return KERR_RAISE(KERR_ASSERT, "read_header_line exceeded 50MB");
    }
    if (line->len > kHeaderLimit) line->len = kHeaderLimit;
    if (ends) break;
    bool begins = false;
    if (KELERR *err = _next_line(ps, &s, &l, &begins)) return KERR_PASS(err);
    if (ps.done) break;
  }
  line->len = content_end;
  if (line->buf) line->buf[line->len] = '\0';
  return nullptr;
}

// Appends one logical header line to line (empty on entry): the first line
// without its trailing white space, then every continuation line (one that
// begins with a space or a tab, RFC 5322 folding) as one space and its text.
// The line after the header is pushed back. Nothing is appended for a line
// that begins with white space: that is the end of the header block.
KELERR *_read_header_line(Parse &ps, STRING *line) {
  char *s = nullptr;
  int l = 0;
  bool begins = true;
  KELERR *err = _next_line(ps, &s, &l, &begins);
  if (err) return KERR_PASS(err);
  if (ps.done || l == 0) return nullptr;
  if (_is_ws(s[0])) return nullptr;
  err = _append_physical_line(ps, line, s, l, false);
  if (err) return KERR_PASS(err);

  for (;;) {
    if (ps.done) return nullptr;
    err = _next_line(ps, &s, &l, &begins);
    if (err) return KERR_PASS(err);
    if (ps.done || l == 0) return nullptr;
    if (s[0] != ' ' && s[0] != '\t') {
      ps.cgi->line_unget = 1;
      return nullptr;
    }
    err = string_append_char(line, ' ');
    if (!err) err = _append_physical_line(ps, line, s, l, true);
    if (err) return KERR_PASS(err);
  }
}

// The leading token of a header value ("text/plain" of "text/plain;
// charset=utf-8"), or null when there is none.
KELERR *_header_value(const char *hdr, char **val) {
  *val = nullptr;
  const char *p = hdr;
  while (*p && _is_ws(*p)) p++;
  const char *q = p;
  while (*q && !_is_ws(*q) && *q != ';') q++;
  if (q == p) return nullptr;
  *val = kel_strndup(p, q - p);
  if (!*val) return KERR_RAISE(KERR_NOMEM, "Unable to allocate space for val");
  return nullptr;
}

// The attributes attrs[0..n) among the ";"-separated attributes after the
// first item of the header value [p, end) (RFC 2183 parameters, matched
// ignoring ASCII case; a quoted value loses its quotes, a backslash in it
// stays): vals[i] receives where the first value of attrs[i] lies, or
// stays empty. A NUL byte ends the value as the end does, and the first
// malformed attribute ends the search. One pass serves every attribute.
void _find_attrs(const char *p, const char *end, const std::string_view *attrs, AttrView *vals,
                 int n) {
  for (int i = 0; i < n; i++) vals[i] = {};
  if (const void *nul = memchr(p, '\0', end - p)) end = static_cast<const char *>(nul);
  auto find = [&end](const char *q, char c) {
    const void *hit = memchr(q, c, end - q);
    return hit ? static_cast<const char *>(hit) : end;
  };
  int missing = n;
  p = find(p, ';');
  if (p == end) return;
  p++;
  while (p < end && missing) {
    while (p < end && _is_ws(*p)) p++;
    if (p == end) return;
    const char *k = p;
    while (p < end && !_is_ws(*p) && *p != ';' && *p != '=') p++;
    if (p == end) return;
    int match = -1;
    for (int i = 0; i < n; i++) {
      if (!vals[i].text && static_cast<size_t>(p - k) == attrs[i].size() &&
          _ascii_ieq(k, attrs[i].data(), attrs[i].size()))
        match = i;
    }
    while (p < end && _is_ws(*p)) p++;
    if (p == end || (*p != ';' && *p != '=')) return;
    const char *v = p;
    const char *v_end = p;
    if (*p == '=') {
      p++;
      if (p < end && *p == '"') {
        v = ++p;
        p = find(p, '"');
        v_end = p;
        if (p < end) p++;
      } else {
        v = p;
        while (p < end && !_is_ws(*p) && *p != ';') p++;
        v_end = p;
      }
    }
    if (match >= 0) {
      vals[match] = {v, static_cast<size_t>(v_end - v)};
      missing--;
    }
    if (p < end) p++;
  }
}

// What _find_attrs finds of kDispositionAttrs in the header value [p,
// end) when it is the one browsers send for a plain field, " form-data;
// name=" and a quoted name without a quote or a NUL in it that ends the
// value, found without its scans: true and the name in *name, or false
// for any other value.
// Whether the n bytes at p hold a quote or a NUL; eight at a time, the
// last word overlapping the one before.
bool _has_quote_or_nul(const char *p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto has = [](uint64_t x) {
    auto zero_in = [](uint64_t y) { return (y - kOnes) & ~y & kHigh; };
    return (zero_in(x) | zero_in(x ^ (kOnes * '"'))) != 0;
  };
  if (n < 8) {
    for (size_t i = 0; i < n; i++)
      if (p[i] == '"' || p[i] == '\0') return true;
    return false;
  }
  uint64_t x;
  for (size_t i = 0; i + 8 < n; i += 8) {
    memcpy(&x, p + i, 8);
    if (has(x)) return true;
  }
  memcpy(&x, p + n - 8, 8);
  return has(x);
}

bool _plain_disposition(const char *p, const char *end, AttrView *name) {
  constexpr std::string_view kHead = " form-data; name=\"";
  if (static_cast<size_t>(end - p) <= kHead.size() || memcmp(p, kHead.data(), kHead.size()) != 0 ||
      end[-1] != '"')
    return false;
  const char *v = p + kHead.size();
  const size_t len = static_cast<size_t>(end - 1 - v);
  if (_has_quote_or_nul(v, len)) return false;
  *name = {v, len};
  return true;
}

// _find_attrs on the C string hdr, each value found copied into vals[i].
KELERR *_header_attrs(const char *hdr, const std::string_view *attrs, char **vals, int n) {
  AttrView found[2];  // n is 1 or 2
  _find_attrs(hdr, hdr + strlen(hdr), attrs, found, n);
  for (int i = 0; i < n; i++) vals[i] = nullptr;
  for (int i = 0; i < n; i++) {
    if (!found[i].text) continue;
    vals[i] = kel_strndup(found[i].text, found[i].len);
    if (!vals[i]) {
      for (int j = 0; j < i; j++) {
        free(vals[j]);
        vals[j] = nullptr;
      }
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate value");
    }
  }
  return nullptr;
}

}  // namespace

bool _progress_cancels(CGI *cgi) {
  return cgi->upload_progress_cb &&
         cgi->upload_progress_cb(cgi, _clamp_count(cgi->body_read),
                                 _clamp_count(cgi->body_expected)) != 0;
}

KELERR *_next_line(Parse &ps, char **s, int *l, bool *begins) {
  bool pushed_back = ps.cgi->line_unget;
  KELERR *err = _read_line(ps.cgi, s, l, &ps.done);
  if (err) return KERR_PASS(err);
  if (pushed_back) {
    *begins = ps.last_begins;
  } else if (ps.done) {
    *begins = ps.at_line_start;
  } else {
    *begins = ps.last_begins = ps.at_line_start;
    ps.at_line_start = (*s)[*l - 1] == '\n';
  }
  return nullptr;
}

KELERR *_find_boundary(Parse &ps) {
  ps.done = 0;
  for (;;) {
    char *s = nullptr;
    int l = 0;
    bool begins = true;
    KELERR *err = _next_line(ps, &s, &l, &begins);
    if (err) return KERR_PASS(err);
    if (_ends_part(ps, s, l, begins)) return nullptr;
  }
}

KELERR *_header_attr(const char *hdr, const char *attr, char **val) {
  const std::string_view name(attr);
  return KERR_PASS(_header_attrs(hdr, &name, val, 1));
}

KELERR *_read_part_headers(Parse &ps, STRING &str, PartHeaders &h) {
  for (;;) {
    KELERR *err = _read_header_line(ps, &str);
    if (err) return KERR_PASS(err);
    if (ps.done || str.len == 0) return nullptr;
    char *colon = static_cast<char *>(memchr(str.buf, ':', str.len));
    if (colon) {
      *colon = '\0';
      const char *header = str.buf;
      const size_t header_len = static_cast<size_t>(colon - str.buf);
      // The header's name has its length at hand: no strlen of either side.
      auto named = [&](std::string_view lower) {
        return header_len == lower.size() && _ascii_ieq(header, lower.data(), header_len);
      };
      const char *value = colon + 1;
      char *got = nullptr;
      if (named("content-disposition")) {
        char *vals[2];
        err = _header_attrs(value, kDispositionAttrs, vals, 2);
        if (!err) {
          h.name.reset(vals[0]);
          h.filename.reset(vals[1]);
        }
      } else if (named("content-type")) {
        err = _header_value(value, &got);
        h.type.reset(got);
      } else if (named("content-encoding")) {
        err = _header_value(value, &got);
        CharPtr encoding(got);
        if (!err && got && strcmp(got, "7bit") != 0 && strcmp(got, "8bit") != 0 &&
            strcmp(got, "binary") != 0) {
          err = KERR_RAISE(KERR_ASSERT, "form-data encoding is not supported");
        }
      }
      if (err) return KERR_PASS(err);
    }
    _empty(str);
  }
}

char *_buffered_part_headers(Parse &ps, BufferedHeaders &h) {
  CGI *cgi = ps.cgi;
  // Only a position at the start of a whole line, with no line pushed
  // back, lies where the line reader would go on.
  if (cgi->line_unget || !cgi->line_found_nl || !ps.at_line_start) return nullptr;
  char *p = cgi->line_buf + cgi->line_next_pos;
  char *const end = cgi->line_buf + cgi->line_buf_len;
  h = {};
  for (;;) {
    if (p == end) return nullptr;
    char *nl = static_cast<char *>(memchr(p, '\n', end - p));
    if (!nl) return nullptr;
    char *next = nl + 1;
    // A line that begins with white space ends the block.
    if (_is_ws(*p)) return next;
    // A header line; the next line tells whether it goes on there.
    if (next == end || *next == ' ' || *next == '\t') return nullptr;
    const char *last = nl;
    while (last > p && _is_ws(last[-1])) last--;
    // Content-Disposition (in any case) followed by its colon is the
    // usual header; no colon comes before that one in its letters, so
    // the first colon needs no search.
    constexpr std::string_view kDisposition = "content-disposition";
    const bool disposition = last - p > static_cast<long>(kDisposition.size()) &&
                             p[kDisposition.size()] == ':' &&
                             _ascii_ieq(p, kDisposition.data(), kDisposition.size());
    const char *colon = disposition ? p + kDisposition.size()
                                    : static_cast<const char *>(memchr(p, ':', last - p));
    if (disposition) {
      AttrView vals[2];
      if (_plain_disposition(colon + 1, last, &vals[0]))
        vals[1] = {};
      else
        _find_attrs(colon + 1, last, kDispositionAttrs, vals, 2);
      h.name = vals[0];
      h.filename = vals[1];
    } else if (colon && colon - p == 16 && _ascii_ieq(p, "content-encoding", 16)) {
      return nullptr;
    }
    // A Content-Type header only matters to a file part, which the
    // caller leaves to the line loops.
    p = next;
  }
}

}  // namespace kel::cgi_detail
