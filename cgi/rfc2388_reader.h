// Internal to cgi/rfc2388: the state of one multipart parse, the boundary
// tests, and the line and part header readers that the parts are read with.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgi/cgi_internal.h"

namespace kel::cgi_detail {

// Defaults of "Config.Upload.MaxFieldSize" and "Config.Upload.MaxParts".
constexpr int kDefaultMaxFieldSize = 10 * 1048576;
constexpr int kDefaultMaxParts = 1000;

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// White space as the POSIX locale classifies it, whatever locale the
// program has set: space, tab, LF, VT, FF, CR.
inline bool _is_ws(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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
  UploadBlock block;      // file data waiting to be written
  // File data read from standard input straight into the block (a regular
  // file only): -1 until the first file part asks, then 0 or 1.
  int direct = -1;
  long long direct_at = 0;  // body offset from which it may look ahead again
  int unlink_now = 1;     // "Config.Upload.Unlink", read once per body
  HDF *query = nullptr;   // the "Query" node, once a field made it
  // Header lines and field values, one part at a time; its buffer serves
  // every part.
  STRING str;

  Parse() { string_init(&str); }
  ~Parse() { string_clear(&str); }
  Parse(const Parse &) = delete;
  Parse &operator=(const Parse &) = delete;
};

// Empties a buffer that is kept for its allocation.
inline void _empty(STRING &str) {
  str.len = 0;
  if (str.buf) str.buf[0] = '\0';
}

// What a part's header block gave.
struct PartHeaders {
  CharPtr name, filename, type;
};

// Where an attribute's value lies in the text it was found in; text is
// null when the attribute is missing.
struct AttrView {
  const char *text = nullptr;
  size_t len = 0;
};

// The "name" and "filename" attributes of a header block read where it
// lies in the reader's buffer.
struct BufferedHeaders {
  AttrView name, filename;
};

// Asks upload_progress_cb, when there is one, about the bytes read so
// far; true when it cancels the upload.
bool _progress_cancels(CGI *cgi);

// The boundary tests run on every line of every part, hence inline here:
// called across files they cost the field path 1.6% more instructions.
//
// Boundary lines (RFC 2046 section 5.1.1): "--" B, then CR LF or LF alone,
// separates parts; "--" B "--" and the line ending closes the body and sets
// *done. Anything else after B, white space included, makes the line data.
inline bool _is_boundary(const Boundary &b, const char *s, int l, int *done) {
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
inline bool _is_closing_tail(const Boundary &b, const char *s, int l) {
  return b.text && l == b.len + 4 && s[0] == '-' && s[1] == '-' &&
         memcmp(s + 2, b.text, b.len) == 0 && s[b.len + 2] == '-' && s[b.len + 3] == '-';
}

// _read_line for the parser: *begins tells whether the piece handed out
// begins a line, which only the first piece of a long line does. At the
// end of the input it tells it for the unfinished bytes handed out.
KELERR *_next_line(Parse &ps, char **s, int *l, bool *begins);

// Whether the line just read ends a part (or the preamble): a boundary
// line, or the end of the input, where a closing line without a line
// ending still counts as closing. ps.closed records a closing line. Only
// a piece that begins a line can be a boundary line: "--B" in the middle
// of a line longer than the buffer is data.
inline bool _ends_part(Parse &ps, const char *s, int l, bool begins) {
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
KELERR *_find_boundary(Parse &ps);

// The first value of the attribute attr among the ";"-separated attributes
// after the first item of a header value (RFC 2183 parameters, matched
// ignoring ASCII case; a quoted value loses its quotes), or null.
KELERR *_header_attr(const char *hdr, const char *attr, char **val);

// Reads a part's header block, up to the line that ends it.
KELERR *_read_part_headers(Parse &ps, STRING &str, PartHeaders &h);

// The header block of the part that begins at the reader's position,
// parsed where it lies in the buffer, as _read_part_headers would parse
// it, when the whole block and the line after it wait there, no header
// line continues on the next and no Content-Encoding header asks for a
// check: the position just after the line that ends the block, and the
// part's attributes in h. Null otherwise. Nothing is consumed either way.
char *_buffered_part_headers(Parse &ps, BufferedHeaders &h);

}  // namespace kel::cgi_detail
