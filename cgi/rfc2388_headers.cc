// A multipart part's header block: header lines joined from the line reader,
// or read where they lie in the window, and the attributes taken from them.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cgi/cgi_internal.h"
#include "cgi/rfc2388_internal.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/rfc2388_headers"

namespace kel::cgi_detail {

namespace {

// The attributes of a Content-Disposition header that a part needs.
constexpr std::string_view kDispositionAttrs[2] = {"name", "filename"};

// The bytes of the header block being read, line endings included, held
// against "Config.Upload.MaxHeaderSize" (0 or less: no limit). Every piece
// the line reader hands out is counted before it is kept, so the block's
// text never grows past the limit; a pushed-back line is counted when it
// is read again.
struct HeaderBudget {
  long long used = 0;
  int max = 0;
  int part = 0;
};

KELERR *_count_header_bytes(HeaderBudget &budget, int l) {
  budget.used += l;
  if (budget.max > 0 && budget.used > budget.max) {
    return KERR_RAISE(CGIRequestTooLarge,
                      "Header block of part %d exceeds Config.Upload.MaxHeaderSize (%d bytes)",
                      budget.part, budget.max);
  }
  return nullptr;
}

// Appends the physical line that begins with the piece s, l (counted
// already) to line: that piece and the pieces after it up to the one that
// ends with LF (or the end of the input), so that a line longer than the
// reader's buffer stays one line, and a CR LF split between two pieces is
// one line ending. The line's trailing white space is dropped, and with
// skip_lead its leading white space too.
KELERR *_append_physical_line(Body &b, HeaderBudget &budget, STRING *line, char *s, int l,
                              bool skip_lead) {
  int content_end = line->len;
  for (;;) {
    bool ends = l > 0 && s[l - 1] == '\n';
    int start = 0;
    if (skip_lead) {
      while (start < l && is_space(s[start])) start++;
      skip_lead = start == l;
    }
    int last = l;
    while (last > start && is_space(s[last - 1])) last--;
    if (KELERR *err = string_appendn(line, s + start, l - start)) return KERR_PASS(err);
    if (last > start) content_end = line->len - (l - last);
    if (ends) break;
    bool begins = false;
    if (KELERR *err = _next_line(b, &s, &l, &begins)) return KERR_PASS(err);
    if (b.done) break;
    if (KELERR *err = _count_header_bytes(budget, l)) return KERR_PASS(err);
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
KELERR *_read_header_line(Body &b, HeaderBudget &budget, STRING *line) {
  char *s = nullptr;
  int l = 0;
  bool begins = true;
  KELERR *err = _next_line(b, &s, &l, &begins);
  if (err) return KERR_PASS(err);
  if (b.done || l == 0) return nullptr;
  if ((err = _count_header_bytes(budget, l))) return KERR_PASS(err);
  if (is_space(s[0])) return nullptr;
  err = _append_physical_line(b, budget, line, s, l, false);
  if (err) return KERR_PASS(err);

  for (;;) {
    if (b.done) return nullptr;
    err = _next_line(b, &s, &l, &begins);
    if (err) return KERR_PASS(err);
    if (b.done || l == 0) return nullptr;
    if (!kel::is_blank(s[0])) {
      _unget_line(b);
      return nullptr;
    }
    err = _count_header_bytes(budget, l);
    if (!err) err = string_append_char(line, ' ');
    if (!err) err = _append_physical_line(b, budget, line, s, l, true);
    if (err) return KERR_PASS(err);
  }
}

// Where an attribute's value lies in the text it was found in; text is
// null when the attribute is missing.
struct AttrView {
  const char *text = nullptr;
  size_t len = 0;
};

// The leading token of the header value hdr, a C string ("text/plain" of
// "text/plain; charset=utf-8"); text is null when there is none.
AttrView _header_token(const char *hdr) {
  const char *p = hdr;
  while (*p && is_space(*p)) p++;
  const char *q = p;
  while (*q && !is_space(*q) && *q != ';') q++;
  if (q == p) return {};
  return {p, static_cast<size_t>(q - p)};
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
    while (p < end && is_space(*p)) p++;
    if (p == end) return;
    const char *k = p;
    while (p < end && !is_space(*p) && *p != ';' && *p != '=') p++;
    if (p == end) return;
    int match = -1;
    for (int i = 0; i < n; i++) {
      if (!vals[i].text && static_cast<size_t>(p - k) == attrs[i].size() &&
          iequals_lower(k, attrs[i]))
        match = i;
    }
    while (p < end && is_space(*p)) p++;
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
        while (p < end && !is_space(*p) && *p != ';') p++;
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

// What _find_attrs finds of kDispositionAttrs in the header value [p,
// end) when it is the one browsers send for a plain field, " form-data;
// name=" and a quoted name without a quote or a NUL in it that ends the
// value, found without its scans: true and the name in *name, or false
// for any other value.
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

// Sets v to the bytes that a lies on, or empties it when a is missing.
KELERR *_set_value(PartValue &v, AttrView a, const char *nomem) {
  if (!a.text) {
    v.present = false;
    return nullptr;
  }
  return v.set(a.text, a.len, nomem);
}

// Takes what the header named [header, header + header_len) gives the
// part, its value being the C string value.
KELERR *_take_header(PartHeaders &h, const char *header, size_t header_len, const char *value) {
  auto named = [&](std::string_view lower) {
    return header_len == lower.size() && iequals_lower(header, lower);
  };
  if (named("content-disposition")) {
    AttrView vals[2];
    _find_attrs(value, value + strlen(value), kDispositionAttrs, vals, 2);
    KELERR *err = _set_value(h.name, vals[0], "Unable to allocate value");
    if (!err) err = _set_value(h.filename, vals[1], "Unable to allocate value");
    return err;
  }
  if (named("content-type")) {
    return _set_value(h.type, _header_token(value), "Unable to allocate space for val");
  }
  if (named("content-encoding")) {
    const AttrView token = _header_token(value);
    const std::string_view encoding(token.text ? token.text : "", token.len);
    if (token.text && encoding != "7bit" && encoding != "8bit" && encoding != "binary")
      return KERR_RAISE(KERR_ASSERT, "form-data encoding is not supported");
  }
  return nullptr;
}

// The header block read a logical header line at a time.
KELERR *_read_headers_by_line(Body &b) {
  STRING &str = b.line;
  HeaderBudget budget;
  budget.max = b.max_header;
  budget.part = b.parts;
  for (;;) {
    _empty(str);
    KELERR *err = _read_header_line(b, budget, &str);
    if (err) return KERR_PASS(err);
    if (b.done || str.len == 0) return nullptr;
    char *colon = static_cast<char *>(memchr(str.buf, ':', str.len));
    if (!colon) continue;
    *colon = '\0';
    err = _take_header(b.headers, str.buf, static_cast<size_t>(colon - str.buf), colon + 1);
    if (err) return KERR_PASS(err);
  }
}

// The "name" and "filename" attributes of a header block read where it
// lies in the window.
struct BufferedHeaders {
  AttrView name, filename;
};

// The header block that begins at the window's position, parsed where it
// lies, as _read_headers_by_line would parse it, when the whole block and
// the line after it wait there, no header line continues on the next and
// no Content-Encoding header asks for a check: the offset just after the
// line that ends the block, and the part's attributes in h. 0 otherwise.
// Nothing is consumed either way.
size_t _buffered_part_headers(const Body &b, BufferedHeaders &h) {
  if (!b.at_line_start) return 0;
  const char *p = b.buf + b.pos;
  const char *const end = b.buf + b.len;
  h = {};
  for (;;) {
    if (p == end) return 0;
    const char *nl = static_cast<const char *>(memchr(p, '\n', end - p));
    if (!nl) return 0;
    const char *next = nl + 1;
    // A line that begins with white space ends the block.
    if (is_space(*p)) return static_cast<size_t>(next - b.buf);
    // A header line; the next line tells whether it goes on there.
    if (next == end || kel::is_blank(*next)) return 0;
    const char *last = nl;
    while (last > p && is_space(last[-1])) last--;
    // Content-Disposition (in any case) followed by its colon is the
    // usual header; no colon comes before that one in its letters, so
    // the first colon needs no search.
    constexpr std::string_view kDisposition = "content-disposition";
    const bool disposition = last - p > static_cast<long>(kDisposition.size()) &&
                             p[kDisposition.size()] == ':' && iequals_lower(p, kDisposition);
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
    } else if (colon && colon - p == 16 && iequals_lower(p, "content-encoding")) {
      return 0;
    }
    // A Content-Type header only matters to a file part, which the
    // caller leaves to the line reader.
    p = next;
  }
}

}  // namespace

KELERR *_header_attr(const char *hdr, const char *attr, char **val) {
  *val = nullptr;
  const std::string_view name(attr);
  AttrView found;
  _find_attrs(hdr, hdr + strlen(hdr), &name, &found, 1);
  if (!found.text) return nullptr;
  *val = kel_strndup(found.text, found.len);
  if (!*val) return KERR_RAISE(KERR_NOMEM, "Unable to allocate value");
  return nullptr;
}

KELERR *PartValue::set(const char *p, size_t n, const char *nomem) {
  _empty(text);
  present = false;
  KELERR *err = string_appendn(&text, p, static_cast<int>(n));
  if (err) {
    kerr_ignore(&err);
    return KERR_RAISE(KERR_NOMEM, "%s", nomem);
  }
  present = true;
  return nullptr;
}

KELERR *PartValue::settle() {
  if (!view) return nullptr;
  const char *p = view;
  view = nullptr;
  return KERR_PASS(set(p, view_len, "Unable to allocate value"));
}

KELERR *_read_part_headers(Body &b) {
  b.headers.clear();
  BufferedHeaders h;
  // A block past the limit is left to the line reader, which refuses it.
  if (const size_t after = _buffered_part_headers(b, h);
      after && (b.max_header <= 0 || after - b.pos <= static_cast<size_t>(b.max_header)) &&
      h.name.text && !h.filename.text) {
    b.pos = after;
    b.at_line_start = true;
    // The byte after the name (a quote, or the white space that ends its
    // header line) is consumed with the block.
    b.headers.name.point(const_cast<char *>(h.name.text), h.name.len);
    return nullptr;
  }
  return KERR_PASS(_read_headers_by_line(b));
}

}  // namespace kel::cgi_detail
