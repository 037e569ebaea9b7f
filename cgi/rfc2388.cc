// multipart/form-data bodies (RFC 2388, RFC 7578): a forward-only line
// reader over one 4096-byte buffer in the CGI record, the boundary tests,
// the part header parsers, and the parts themselves, plain fields into
// "Query." and files streamed into temporary files.
#include "cgi/rfc2388.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "cgi/cgi_internal.h"

#define KERR_SOURCE "cgi/rfc2388"

namespace {

using kel::cgi_detail::Key;

constexpr int kLineBufSize = 4096;
// A header line joined from continuation lines may grow up to this size.
constexpr int kHeaderLimit = 50 * 1048576;
// Defaults of "Config.Upload.MaxFieldSize" and "Config.Upload.MaxParts".
constexpr int kDefaultMaxFieldSize = 10 * 1048576;
constexpr int kDefaultMaxParts = 1000;

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// White space as the POSIX locale classifies it, whatever locale the
// program has set: space, tab, LF, VT, FF, CR.
bool _is_ws(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// a equals lower, which is ASCII in lower case, ignoring the case of a's
// letters. Against a lower-case letter, a byte matches exactly when it
// equals it with the 0x20 bit set; against anything else, when it equals
// it. Eight bytes are compared at a time, the 0x20 bits set where lower
// has letters.
bool _ascii_ieq(const char *a, const char *lower, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, lower + i, 8);
    // The high bit of each byte of y that is from 'a' to 'z' (y's bytes
    // are below 0x80, so no sum carries into the next byte).
    uint64_t letters = (y + kOnes * (0x80 - 'a')) & ~(y + kOnes * (0x80 - 'z' - 1)) & (kOnes * 0x80);
    if ((x | letters >> 2) != y) return false;
  }
  for (; i < n; i++) {
    unsigned char x = a[i], y = lower[i];
    if (y >= 'a' && y <= 'z' ? (x | 0x20) != y : x != y) return false;
  }
  return true;
}

bool _ascii_ieq(const char *a, const char *lower) {
  size_t n = strlen(lower);
  return strlen(a) == n && _ascii_ieq(a, lower, n);
}

// The boundary of the body being parsed, its length computed once.
struct Boundary {
  const char *text = nullptr;  // null: the content type had none
  int len = 0;
};

// State of one parse_rfc2388 call.
struct Parse {
  CGI *cgi = nullptr;
  Boundary boundary;
  int done = 0;           // end flag: input ended, or closing line seen
  bool closed = false;    // the closing boundary line was seen
  int parts = 0;          // parts begun so far
  int max_parts = kDefaultMaxParts;
  int max_field = kDefaultMaxFieldSize;
  // A line longer than the reader's buffer comes out in pieces; only the
  // first piece begins a line. at_line_start: the next piece will;
  // last_begins: the last piece handed out did (for a pushed-back one).
  bool at_line_start = true;
  bool last_begins = true;
  // "\n--" and the boundary, which only a line that could be a boundary
  // line follows; empty when the boundary is missing or too long for it.
  char delim[80];
  int delim_len = 0;
  kel::cgi_detail::UploadBlock block;  // file data waiting to be written
  int unlink_now = 1;     // "Config.Upload.Unlink", read once per body
  // Header lines and field values, one part at a time; its buffer serves
  // every part.
  STRING str;

  Parse() { string_init(&str); }
  ~Parse() { string_clear(&str); }
  Parse(const Parse &) = delete;
  Parse &operator=(const Parse &) = delete;
};

// The progress callback takes int counts: those of a body past 2 GiB
// stay at INT_MAX.
int _clamp_count(long long n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

bool _progress_cancels(CGI *cgi) {
  return cgi->upload_progress_cb &&
         cgi->upload_progress_cb(cgi, _clamp_count(cgi->body_read),
                                 _clamp_count(cgi->body_expected)) != 0;
}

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

// _read_line for the parser: *begins tells whether the piece handed out
// begins a line, which only the first piece of a long line does. At the
// end of the input it tells it for the unfinished bytes handed out.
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

// Boundary lines (RFC 2046 section 5.1.1): "--" B, then CR LF or LF alone,
// separates parts; "--" B "--" and the line ending closes the body and sets
// *done. Anything else after B, white space included, makes the line data.
bool _is_boundary(const Boundary &b, const char *s, int l, int *done) {
  if (!b.text || l < 1 || s[l - 1] != '\n') return false;
  int n = l - 1;
  if (n >= 1 && s[n - 1] == '\r') n--;
  if (n < b.len + 2 || s[0] != '-' || s[1] != '-' || memcmp(s + 2, b.text, b.len) != 0) {
    return false;
  }
  if (n == b.len + 2) return true;
  if (n == b.len + 4 && s[b.len + 2] == '-' && s[b.len + 3] == '-') {
    *done = 1;
    return true;
  }
  return false;
}

// The closing boundary line may end the body without a line ending; the
// reader then hands it out with the end of the input.
bool _is_closing_tail(const Boundary &b, const char *s, int l) {
  return b.text && l == b.len + 4 && s[0] == '-' && s[1] == '-' &&
         memcmp(s + 2, b.text, b.len) == 0 && s[b.len + 2] == '-' && s[b.len + 3] == '-';
}

// Whether the line just read ends a part (or the preamble): a boundary
// line, or the end of the input, where a closing line without a line
// ending still counts as closing. ps.closed records a closing line. Only
// a piece that begins a line can be a boundary line: "--B" in the middle
// of a line longer than the buffer is data.
bool _ends_part(Parse &ps, const char *s, int l, bool begins) {
  if (ps.done) {
    if (begins && _is_closing_tail(ps.boundary, s, l)) ps.closed = true;
    return true;
  }
  if (begins && _is_boundary(ps.boundary, s, l, &ps.done)) {
    if (ps.done) ps.closed = true;
    return true;
  }
  return false;
}

// Skips the preamble up to and including the first boundary line. When the
// input ends first, *done is set: the whole body was preamble.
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
// first item of a header value (RFC 2183 parameters, matched ignoring
// ASCII case; a quoted value loses its quotes, a backslash in it stays):
// vals[i] receives the first value of attrs[i], or null. The first
// malformed attribute ends the search. One pass serves every attribute.
KELERR *_header_attrs(const char *hdr, const char *const *attrs, char **vals, int n) {
  size_t attr_len[2];  // n is 1 or 2
  for (int i = 0; i < n; i++) {
    vals[i] = nullptr;
    attr_len[i] = strlen(attrs[i]);
  }
  int missing = n;
  const char *p = strchr(hdr, ';');
  if (!p) return nullptr;
  p++;
  while (*p && missing) {
    while (*p && _is_ws(*p)) p++;
    if (!*p) return nullptr;
    const char *k = p;
    while (*p && !_is_ws(*p) && *p != ';' && *p != '=') p++;
    if (!*p) return nullptr;
    int match = -1;
    for (int i = 0; i < n; i++) {
      if (!vals[i] && static_cast<size_t>(p - k) == attr_len[i] &&
          _ascii_ieq(k, attrs[i], attr_len[i]))
        match = i;
    }
    while (*p && _is_ws(*p)) p++;
    if (*p != ';' && *p != '=') return nullptr;
    const char *v = p;
    const char *v_end = p;
    if (*p == '=') {
      p++;
      if (*p == '"') {
        v = ++p;
        while (*p && *p != '"') p++;
        v_end = p;
        if (*p == '"') p++;
      } else {
        v = p;
        while (*p && !_is_ws(*p) && *p != ';') p++;
        v_end = p;
      }
    }
    if (match >= 0) {
      vals[match] = kel_strndup(v, v_end - v);
      if (!vals[match]) {
        for (int i = 0; i < n; i++) {
          free(vals[i]);
          vals[i] = nullptr;
        }
        return KERR_RAISE(KERR_NOMEM, "Unable to allocate value");
      }
      missing--;
    }
    if (*p) p++;
  }
  return nullptr;
}

// One attribute of a header value, as _header_attrs finds it.
KELERR *_header_attr(const char *hdr, const char *attr, char **val) {
  return KERR_PASS(_header_attrs(hdr, &attr, val, 1));
}

KELERR *_short_write(const char *filename, size_t written, size_t asked) {
  return KERR_RAISE_ERRNO(KERR_IO, "Short write on file %s upload %d < %d", filename,
                          static_cast<int>(written), static_cast<int>(asked));
}

// Hands the last, partial block of file data to the stream. The count
// reported on a short write is that of the block.
KELERR *_flush_block(Parse &ps, FILE *fp, const char *filename) {
  size_t written = 0, asked = 0;
  if (!ps.block.finish(fp, &written, &asked)) return _short_write(filename, written, asked);
  return nullptr;
}

// File data goes through a block of 256 KiB (UploadBlock): the lines of a
// body are short (random binary data holds a newline every 256 bytes or
// so), and one fwrite per line would cost a system call per 4 KiB through
// the small buffer that stdio gives the file.
inline KELERR *_write_data(Parse &ps, FILE *fp, const char *filename, const char *bytes,
                           int len) {
  size_t written = 0, asked = 0;
  if (!ps.block.append(fp, bytes, static_cast<size_t>(len), &written, &asked)) [[unlikely]]
    return _short_write(filename, written, asked);
  return nullptr;
}

// Sets the keys of one upload at path below node: the client's filename,
// ".Type", ".FileHandle" and ".FileName", clearing a ".Type" or
// ".FileName" that an earlier upload left there when this one has none.
KELERR *_set_upload_keys(HDF *node, const char *path, const char *filename, const char *type,
                         const char *handle, const char *file_path) {
  KELERR *err = hdf_set_value(node, path, filename);
  const std::pair<const char *, const char *> keys[] = {
      {"Type", type}, {"FileHandle", handle}, {"FileName", file_path}};
  // field_name_allowed keeps path short enough for every key to fit.
  char key[320];
  for (const auto &[suffix, value] : keys) {
    if (err) break;
    snprintf(key, sizeof key, "%s.%s", path, suffix);
    if (value || hdf_get_obj(node, key)) err = hdf_set_value(node, key, value);
  }
  return KERR_PASS(err);
}

// Several files under one name (<input type="file" multiple>): once a
// second upload of a name comes, the uploads of that name are numbered.
// The first one's keys are copied under the child "0", each later upload
// gets the next free number, and "Query.NAME" keeps the latest, so that
// cgi_filehandle(cgi, "NAME.1") reaches the second file. Returns in
// *number the child for the new upload, or -1 for a name's first upload.
KELERR *_number_uploads(HDF *node, int *number) {
  *number = -1;
  const char *handle = node ? hdf_get_value(node, "FileHandle", nullptr) : nullptr;
  if (!handle) return nullptr;
  auto child = [node](int i) {
    char name[16];
    snprintf(name, sizeof name, "%d", i);
    return hdf_get_obj(node, name);
  };
  int next = 0;
  while (child(next)) next++;
  HDF *last = next > 0 ? child(next - 1) : nullptr;
  const char *last_handle = last ? hdf_get_value(last, "FileHandle", nullptr) : nullptr;
  if (!last_handle || strcmp(last_handle, handle) != 0) {
    char name[16];
    snprintf(name, sizeof name, "%d", next);
    KELERR *err = _set_upload_keys(node, name, hdf_obj_value(node),
                                   hdf_get_value(node, "Type", nullptr), handle,
                                   hdf_get_value(node, "FileName", nullptr));
    if (err) return KERR_PASS(err);
    next++;
  }
  *number = next;
  return nullptr;
}

// Publishes a file part: the file rewound to its start, registered, and
// the client's filename, its type, the handle's position and, when kept,
// its path, under "Query.NAME" and, for a repeated name, its number.
KELERR *_store_file(CGI *cgi, const char *name, const char *filename, const char *type,
                    kel::cgi_detail::PendingUpload &up) {
  // The flush is the last write of the data; its failure means a file
  // that lacks its end.
  if (fflush(up.fp) != 0 || fseek(up.fp, 0, SEEK_SET) != 0) {
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to flush file %s upload", filename);
  }
  Key key_text("Query.", name);
  const char *key = key_text.c_str();
  int number = -1;
  KELERR *err = _number_uploads(hdf_get_obj(cgi->hdf, key), &number);
  if (err) return KERR_PASS(err);
  // The first store tells whether the tree takes the name at all; one it
  // refuses ("a..b", "x.") costs the part, not the parse.
  err = hdf_set_value(cgi->hdf, key, filename);
  if (kerr_match(err, KERR_ASSERT)) {
    STRING text;
    string_init(&text);
    kerr_error_string(err, &text);
    ke_warn("Dropped upload %s: %s", key, text.buf ? text.buf : "");
    string_clear(&text);
    kerr_ignore(&err);
    up.discard();
    return nullptr;
  }
  bool kept = up.keep_name;
  if (!err) err = kel::cgi_detail::commit_upload(cgi, up);
  if (err) return KERR_PASS(err);
  char handle[16];
  snprintf(handle, sizeof handle, "%d", uListLength(cgi->upload_files));
  const char *path = nullptr;
  if (kept) {
    void *last = nullptr;
    err = uListGet(cgi->upload_paths, uListLength(cgi->upload_paths) - 1, &last);
    path = static_cast<const char *>(last);
  }
  if (!err) err = _set_upload_keys(cgi->hdf, key, filename, type, handle, path);
  if (!err && number >= 0) {
    char child[16];
    snprintf(child, sizeof child, "%d", number);
    err = _set_upload_keys(hdf_get_obj(cgi->hdf, key), child, filename, type, handle, path);
  }
  return KERR_PASS(err);
}

void _empty(STRING &str) {
  str.len = 0;
  if (str.buf) str.buf[0] = '\0';
}

// What a part's header block gave.
struct PartHeaders {
  CharPtr name, filename, type;
};

// Reads a part's header block, up to the line that ends it.
KELERR *_read_part_headers(Parse &ps, STRING &str, PartHeaders &h) {
  for (;;) {
    KELERR *err = _read_header_line(ps, &str);
    if (err) return KERR_PASS(err);
    if (ps.done || str.len == 0) return nullptr;
    char *colon = static_cast<char *>(memchr(str.buf, ':', str.len));
    if (colon) {
      *colon = '\0';
      const char *header = str.buf;
      const char *value = colon + 1;
      char *got = nullptr;
      if (_ascii_ieq(header, "content-disposition")) {
        static const char *const kAttrs[2] = {"name", "filename"};
        char *vals[2];
        err = _header_attrs(value, kAttrs, vals, 2);
        if (!err) {
          h.name.reset(vals[0]);
          h.filename.reset(vals[1]);
        }
      } else if (_ascii_ieq(header, "content-type")) {
        err = _header_value(value, &got);
        h.type.reset(got);
      } else if (_ascii_ieq(header, "content-encoding")) {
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

// Streams a file part's data into fp, or consumes it unstored when fp is
// null, up to the line that ends the part.
// Consumes in one go the complete lines of file data that wait in the
// reader's buffer before the next line that could be a boundary line (one
// that begins with "--" and the boundary), instead of handing them out one
// by one: the file gets what the line loop of _read_file_data would write,
// every line whole but the last one's ending, which is held as the loop
// holds it. Nothing is read here, so the reads, the progress calls and the
// pieces of longer lines stay the line loop's.
KELERR *_take_data_lines(Parse &ps, FILE *fp, const char *filename, const char **held,
                         int *held_len) {
  CGI *cgi = ps.cgi;
  // A CR that ended a piece waits for the loop to see whether an LF
  // follows it alone.
  if (cgi->line_unget || !cgi->line_found_nl || (*held_len == 1 && **held == '\r'))
    return nullptr;
  char *buf = cgi->line_buf;
  const int pos = cgi->line_next_pos;
  int end = cgi->line_buf_len;
  if (ps.boundary.text) {
    if (ps.delim_len == 0) return nullptr;
    // The line at pos begins a line too.
    if (end - pos >= ps.delim_len - 1 && memcmp(buf + pos, ps.delim + 1, ps.delim_len - 1) == 0)
      return nullptr;
    const void *hit = memmem(buf + pos, end - pos, ps.delim, ps.delim_len);
    if (hit) end = static_cast<int>(static_cast<const char *>(hit) - buf) + 1;
  }
  const char *last_nl = static_cast<const char *>(memrchr(buf + pos, '\n', end - pos));
  if (!last_nl) return nullptr;
  const int stop = static_cast<int>(last_nl - buf) + 1;
  const char *prev_nl =
      stop - 1 > pos ? static_cast<const char *>(memrchr(buf + pos, '\n', stop - 1 - pos)) : nullptr;
  const int last_start = prev_nl ? static_cast<int>(prev_nl - buf) + 1 : pos;
  const int ending = stop - 2 >= last_start && buf[stop - 2] == '\r' ? 2 : 1;
  if (fp) {
    KELERR *err = nullptr;
    if (*held_len) err = _write_data(ps, fp, filename, *held, *held_len);
    if (!err) err = _write_data(ps, fp, filename, buf + pos, stop - ending - pos);
    if (err) return KERR_PASS(err);
  }
  *held = ending == 2 ? "\r\n" : "\n";
  *held_len = ending;
  cgi->last_line_start = buf + last_start;
  cgi->last_line_len = stop - last_start;
  cgi->line_next_pos = stop;
  ps.last_begins = true;
  ps.at_line_start = true;
  return nullptr;
}

KELERR *_read_file_data(Parse &ps, FILE *fp, const char *filename) {
  // A data line's ending is written only once the next line shows that it
  // was not the one that belongs to the boundary.
  const char *held = "";
  int held_len = 0;
  KELERR *err = nullptr;
  while (!ps.done) {
    char *s = nullptr;
    int l = 0;
    bool begins = true;
    err = _take_data_lines(ps, fp, filename, &held, &held_len);
    if (!err) err = _next_line(ps, &s, &l, &begins);
    if (err || _ends_part(ps, s, l, begins)) break;
    if (!fp) continue;
    // A line longer than the buffer may have its CR LF cut in two: the
    // piece ends with the CR, and the LF comes alone as the next line. The
    // CR waits with the piece's end, so that a boundary after the LF takes
    // both, as it does when they arrive together.
    if (held_len == 1 && held[0] == '\r' && l == 1 && s[0] == '\n') {
      held = "\r\n";
      held_len = 2;
      continue;
    }
    if (held_len) {
      err = _write_data(ps, fp, filename, held, held_len);
      if (err) break;
    }
    if (l >= 2 && s[l - 2] == '\r' && s[l - 1] == '\n') {
      held = "\r\n";
      held_len = 2;
    } else if (s[l - 1] == '\n') {
      held = "\n";
      held_len = 1;
    } else if (s[l - 1] == '\r') {
      held = "\r";
      held_len = 1;
    } else {
      held_len = 0;
    }
    err = _write_data(ps, fp, filename, s, l - held_len);
    if (err) break;
  }
  // A CR whose LF never came is no line ending: it is the data's last byte.
  if (!err && fp && held_len == 1 && held[0] == '\r') {
    err = _write_data(ps, fp, filename, held, held_len);
  }
  if (!err && fp) err = _flush_block(ps, fp, filename);
  return KERR_PASS(err);
}

// Collects a plain field's value in str (with keep), or consumes it
// unstored, up to the line that ends the part. A value is held in memory,
// so it may hold at most "Config.Upload.MaxFieldSize" bytes.
KELERR *_read_field_data(Parse &ps, STRING &str, bool keep, const char *name) {
  while (!ps.done) {
    char *s = nullptr;
    int l = 0;
    bool begins = true;
    KELERR *err = _next_line(ps, &s, &l, &begins);
    if (err) return KERR_PASS(err);
    if (_ends_part(ps, s, l, begins)) break;
    if (!keep) continue;
    // The line ending before the boundary arrives with the value but is
    // not part of it.
    if (ps.max_field > 0 && l > ps.max_field + 2 - str.len) {
      return KERR_RAISE(KERR_ASSERT, "Form field %s exceeds Config.Upload.MaxFieldSize (%d bytes)",
                        name, ps.max_field);
    }
    err = string_appendn(&str, s, l);
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

// Reads one part, from just after its separator line through the next
// boundary line. A part without a "name" attribute, or with one that
// field_name_allowed or the tree refuses, is consumed and stored nowhere
// (a refusal is logged); a part cut off by the end of the body is consumed and
// stores nothing (its file is discarded), and parse_rfc2388 reports the
// cut.
KELERR *_read_part(Parse &ps) {
  CGI *cgi = ps.cgi;
  // Every part costs a header block and perhaps an open file; their
  // number has a bound.
  if (ps.max_parts > 0 && ++ps.parts > ps.max_parts) {
    return KERR_RAISE(KERR_ASSERT, "Multipart body has more than Config.Upload.MaxParts (%d) parts",
                      ps.max_parts);
  }
  int unlink_now = ps.unlink_now;
  STRING &str = ps.str;
  _empty(str);
  PartHeaders h;
  KELERR *err = _read_part_headers(ps, str, h);
  if (err) return KERR_PASS(err);
  bool keep = h.name && kel::cgi_detail::field_name_allowed(
                            h.name.get(), h.filename ? strlen(".FileHandle") : 0);

  if (h.filename) {
    kel::cgi_detail::PendingUpload up;
    if (keep) {
      if (!ps.block.allocate()) return KERR_RAISE(KERR_NOMEM, "Unable to allocate upload buffer");
      err = kel::cgi_detail::create_upload(cgi, unlink_now == 0, up);
      if (err) return KERR_PASS(err);
    }
    err = _read_file_data(ps, up.fp, h.filename.get());
    if (err || !keep || (ps.done && !ps.closed)) return KERR_PASS(err);
    return KERR_PASS(_store_file(cgi, h.name.get(), h.filename.get(), h.type.get(), up));
  }

  // The value of a plain field collects in str, emptied of the header.
  _empty(str);
  err = _read_field_data(ps, str, keep, keep ? h.name.get() : "");
  if (err || !keep || (ps.done && !ps.closed)) return KERR_PASS(err);
  // Trailing white space goes: the line ending before the boundary, and
  // any spaces or empty lines the field itself ended with.
  while (str.len > 0 && _is_ws(str.buf[str.len - 1])) str.buf[--str.len] = '\0';
  if (cgi->ignore_empty_form_vars && str.len == 0) return nullptr;
  return KERR_PASS(kel::cgi_detail::store_form_field(cgi->hdf, Key("Query.", h.name.get()).c_str(),
                                                     str.buf ? str.buf : ""));
}

}  // namespace

namespace kel::cgi_detail {

void PendingUpload::discard() {
  if (fp) fclose(fp);
  fp = nullptr;
  if (named) unlink(path);
  named = false;
}

KELERR *create_upload(CGI *cgi, bool keep_name, PendingUpload &up) {
  up.discard();
  up.keep_name = keep_name;
  const char *dir = hdf_get_value(cgi->hdf, "Config.Upload.TmpDir", "/var/tmp");
  int n = snprintf(up.path, sizeof up.path, "%s/cgi_upload.XXXXXX", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof up.path) {
    errno = ENAMETOOLONG;
    return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
  }
  int fd = -1;
  if (hdf_get_int_value(cgi->hdf, "Config.Upload.Anonymous", 1)) {
    fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // File systems without O_TMPFILE refuse it with EOPNOTSUPP (older
    // kernels with EISDIR or EINVAL); those get a named file instead.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
    }
    up.anonymous = fd >= 0;
  }
  if (fd < 0) {
    fd = mkostemp(up.path, O_CLOEXEC);
    if (fd < 0) return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", up.path);
    up.named = true;
  }
  up.fp = fdopen(fd, "w+");
  if (!up.fp) {
    KELERR *err = KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to fdopen file %s", up.path);
    close(fd);
    up.discard();
    return err;
  }
  if (up.named && !keep_name) {
    unlink(up.path);
    up.named = false;
  }
  return nullptr;
}

namespace {

// Fills the template's six trailing X with random letters and digits.
void _fill_template(char *path) {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 2654435761u ^
                             static_cast<unsigned long long>(getpid()) << 20 ^
                             reinterpret_cast<uintptr_t>(path);
    for (unsigned char &b : bytes) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
    }
  }
  char *x = path + strlen(path) - sizeof bytes;
  for (size_t i = 0; i < sizeof bytes; i++) x[i] = kChars[bytes[i] % (sizeof kChars - 1)];
}

// Gives an anonymous file a unique name in its directory: linkat through
// /proc/self/fd (or, without /proc, by descriptor, which needs
// CAP_DAC_READ_SEARCH), retried with fresh names while the name is taken.
KELERR *_name_upload(PendingUpload &up) {
  char proc_path[64];
  snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fileno(up.fp));
  char tmpl[sizeof up.path];
  memcpy(tmpl, up.path, sizeof tmpl);
  for (int attempt = 0; attempt < 100; attempt++) {
    memcpy(up.path, tmpl, sizeof tmpl);
    _fill_template(up.path);
    int rc = linkat(AT_FDCWD, proc_path, AT_FDCWD, up.path, AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno == ENOENT) rc = linkat(fileno(up.fp), "", AT_FDCWD, up.path, AT_EMPTY_PATH);
    if (rc == 0) {
      up.named = true;
      return nullptr;
    }
    if (errno != EEXIST) break;
  }
  return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to name temp file %s", up.path);
}

}  // namespace

KELERR *commit_upload(CGI *cgi, PendingUpload &up) {
  KELERR *err = nullptr;
  if (up.keep_name && !up.named) err = _name_upload(up);
  // A kept path is registered first: once it is in upload_paths,
  // cgi_destroy removes the file whatever fails after.
  if (!err && up.keep_name) {
    char *copy = kel_strdup(up.path);
    if (!copy) err = KERR_RAISE(KERR_NOMEM, "Unable to allocate upload path %s", up.path);
    if (!err && !cgi->upload_paths) err = uListInit(&cgi->upload_paths, 10, 0);
    if (!err) err = uListAppend(cgi->upload_paths, copy);
    if (err) {
      free(copy);
    } else {
      up.named = false;
    }
  }
  if (!err && !cgi->upload_files) err = uListInit(&cgi->upload_files, 10, 0);
  if (!err) err = uListAppend(cgi->upload_files, up.fp);
  if (err) {
    up.discard();
    return KERR_PASS(err);
  }
  up.fp = nullptr;
  return nullptr;
}

FileSizeSignalIgnored::FileSizeSignalIgnored() {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  restore_ = sigaction(SIGXFSZ, &ignore, &saved_) == 0;
}

FileSizeSignalIgnored::~FileSizeSignalIgnored() {
  if (restore_) sigaction(SIGXFSZ, &saved_, nullptr);
}

}  // namespace kel::cgi_detail

KELERR *parse_rfc2388(CGI *cgi) {
  kel::cgi_detail::FileSizeSignalIgnored file_size_signal;
  long long length = kel::cgi_detail::content_length(cgi->hdf);
  const char *ctype = hdf_get_value(cgi->hdf, "CGI.ContentType", nullptr);
  if (!ctype) return KERR_RAISE(KERR_ASSERT, "No content type header?");

  cgi->body_expected = length;
  if (_progress_cancels(cgi)) return KERR_RAISE(CGIUploadCancelled, "Upload Cancelled");

  char *boundary = nullptr;
  KELERR *err = _header_attr(ctype, "boundary", &boundary);
  if (err) return KERR_PASS(err);
  CharPtr boundary_guard(boundary);

  Parse ps;
  ps.cgi = cgi;
  ps.max_parts = hdf_get_int_value(cgi->hdf, "Config.Upload.MaxParts", kDefaultMaxParts);
  ps.max_field = hdf_get_int_value(cgi->hdf, "Config.Upload.MaxFieldSize", kDefaultMaxFieldSize);
  ps.unlink_now = hdf_get_int_value(cgi->hdf, "Config.Upload.Unlink", 1);
  ps.boundary = {boundary, boundary ? static_cast<int>(strlen(boundary)) : 0};
  if (boundary && ps.boundary.len + 3 <= static_cast<int>(sizeof ps.delim)) {
    memcpy(ps.delim, "\n--", 3);
    memcpy(ps.delim + 3, boundary, ps.boundary.len);
    ps.delim_len = ps.boundary.len + 3;
  }
  err = _find_boundary(ps);
  // After the first parts, the bytes they took tell roughly how many are
  // to come: the "Query" node's index is sized for them once, instead of
  // doubling as they arrive.
  constexpr int kSample = 64;
  while (!err && !ps.done) {
    if (ps.parts == kSample && cgi->body_expected > 0 && cgi->body_read > 0) {
      long long estimate = kSample * cgi->body_expected / cgi->body_read;
      kel::hdf_expect_children(hdf_get_obj(cgi->hdf, "Query"),
                               static_cast<size_t>(std::min(estimate, 1LL << 20)));
    }
    err = _read_part(ps);
  }
  // A body without its closing line may have lost any number of parts,
  // and the last part read may be a fragment.
  if (!err && !ps.closed) {
    err = KERR_RAISE(KERR_IO, "Multipart body ends before its closing boundary");
  }
  return KERR_PASS(err);
}

KELERR *open_upload(CGI *cgi, int unlink_now, FILE **fpw) {
  *fpw = nullptr;
  kel::cgi_detail::PendingUpload up;
  KELERR *err = kel::cgi_detail::create_upload(cgi, unlink_now == 0, up);
  if (!err) {
    FILE *fp = up.fp;
    err = kel::cgi_detail::commit_upload(cgi, up);
    if (!err) *fpw = fp;
  }
  return KERR_PASS(err);
}

FILE *cgi_filehandle(CGI *cgi, const char *form_name) {
  int n;
  if (!form_name || !*form_name) {
    n = hdf_get_int_value(cgi->hdf, "PUT.FileHandle", -1);
  } else {
    n = hdf_get_int_value(cgi->hdf, Key("Query.", form_name, ".FileHandle").c_str(), -1);
  }
  if (n == -1 || !cgi->upload_files) return nullptr;
  void *fp = nullptr;
  KELERR *err = uListGet(cgi->upload_files, n - 1, &fp);
  if (err) {
    kerr_ignore(&err);
    return nullptr;
  }
  return static_cast<FILE *>(fp);
}
