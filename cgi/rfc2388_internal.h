// Internal to cgi/rfc2388: the state of the multipart body being read, and
// what its files share: the window's readers, the part headers, the sinks.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cgi/cgi_internal.h"
#include "util/kalloc_internal.h"

namespace kel::cgi_detail {

// Defaults of "Config.Upload.MaxFieldSize", "Config.Upload.MaxParts" and
// "Config.Upload.MaxHeaderSize".
constexpr int kDefaultMaxFieldSize = 10 * 1048576;
constexpr int kDefaultMaxParts = 1000;
constexpr int kDefaultMaxHeaderSize = 65536;

// The longest piece of a line that the line reader hands out: a line
// without a line ending within this many bytes comes out in pieces, and a
// boundary line must fit in one.
constexpr size_t kPiece = 4096;

// The boundary of the body being parsed, its length computed once.
struct Boundary {
  const char *text = nullptr;  // null: the content type had none
  int len = 0;
};

// A header value of the part being read. It may stay where it lies in the
// window, NUL-terminated there, until the window moves (settle); otherwise
// it is copied into a buffer that serves every part of the body.
struct PartValue {
  STRING text;
  const char *view = nullptr;
  size_t view_len = 0;
  bool present = false;

  PartValue() { string_init(&text); }
  ~PartValue() { string_clear(&text); }
  PartValue(const PartValue &) = delete;
  PartValue &operator=(const PartValue &) = delete;
  // The value as a C string, or null when the header block gave none.
  const char *get() const {
    if (!present) return nullptr;
    if (view) return view;
    return text.buf ? text.buf : "";
  }
  size_t size() const { return view ? view_len : static_cast<size_t>(text.len); }
  void clear() {
    present = false;
    view = nullptr;
  }
  // Takes a copy of the n bytes at p. KERR_NOMEM with nomem as its message.
  KELERR *set(const char *p, size_t n, const char *nomem);
  // Takes the n bytes at p in the window, the byte after them consumed.
  void point(char *p, size_t n) {
    p[n] = '\0';
    view = p;
    view_len = n;
    present = true;
  }
  // Copies a value that lies in the window out of it. KERR_NOMEM.
  KELERR *settle();
};

// What a part's header block gave.
struct PartHeaders {
  PartValue name, filename, type;
  void clear() {
    name.clear();
    filename.clear();
    type.clear();
  }
};

// The body being read, a window of it at a time. The window holds the
// bytes [pos, len) not yet consumed; the gateway's read fills it kPiece
// bytes at a time, and positioned reads of a regular standard input fill
// it a block at a time for a file part's long data. The line reader
// (header blocks, the preamble) and the data reader (a part's data) both
// consume it.
struct Body {
  CGI *cgi = nullptr;
  Boundary boundary;
  // "\n--" and the boundary: every boundary line that follows data begins
  // after it. Empty when there is no boundary.
  CharPtr delim;
  size_t delim_len = 0;

  char *buf = nullptr;
  size_t size = kPiece;  // the allocation
  size_t cap = kPiece;   // the part of it that reads fill
  size_t pos = 0;        // the first byte not consumed
  size_t len = 0;        // the end of the bytes read
  bool at_line_start = true;  // pos begins a line, not a piece of one
  // The last line the line reader handed out, for its push-back.
  size_t last_pos = 0;
  bool last_begins = true;
  // Standard input is a regular file that may be read by position, from
  // origin, its offset of the body's first byte; positioned: the window
  // is wide and filled that way now.
  bool stdin_file = false;
  bool positioned = false;
  long long origin = 0;
  long long align = 0;  // where positioned reads land, past the file offset
  size_t wants = 0;     // the bytes of data the next read should bring, 0: any
  long long reported = 0;  // the count the progress callback last heard

  int done = 0;         // end flag: input ended, or closing line seen
  bool closed = false;  // the closing boundary line was seen

  int parts = 0;  // parts begun so far
  int max_parts = kDefaultMaxParts;
  int max_field = kDefaultMaxFieldSize;
  int max_header = kDefaultMaxHeaderSize;  // bytes of one part's header block
  int unlink_now = 1;     // "Config.Upload.Unlink", read once per body
  HDF *query = nullptr;   // the "Query" node, once a field made it
  UploadBlock block;      // file data waiting to be written
  STRING line;            // a header line, then a field's value
  PartHeaders headers;
  // The kept uploads ("Config.Upload.Unlink" 0), registered but nameless
  // until the body has been read whole, with the node ("Query.NAME") and
  // the number of its child (-1: none) where each one's "FileName" goes.
  struct Unnamed {
    UnnamedUpload file;
    int handle = 0;
    std::string key;
    int number = -1;
  };
  std::vector<Unnamed> unnamed;

  Body() { string_init(&line); }
  ~Body() {
    free(buf);
    string_clear(&line);
  }
  Body(const Body &) = delete;
  Body &operator=(const Body &) = delete;
};

// Empties a buffer that is kept for its allocation.
inline void _empty(STRING &str) {
  str.len = 0;
  if (str.buf) str.buf[0] = '\0';
}

// ---- The window (rfc2388_body.cc) ----

// Sets the body's boundary and tells whether the window may be filled by
// positioned reads: standard input is a regular file the gateway reads.
// KERR_NOMEM.
KELERR *_body_begin(Body &b, const char *boundary);

// The window grows and is filled by positioned reads from here on, when
// standard input allows it: for the long data of a file part that began at
// body offset data_at, which then reaches the upload in block-sized pieces.
void _widen_window(Body &b, long long data_at);

// The window is filled by the gateway's read again, in kPiece bytes;
// standard input's stream is placed just past the bytes read. KERR_IO
// "Unable to seek standard input".
KELERR *_narrow_window(Body &b);

// Moves the bytes not consumed, and the keep bytes (at most 2) before
// them, to the window's start and makes one read after them, never past
// the announced length; the progress callback hears of every read that
// brings bytes. At the end of the input sets done and *more to false.
// Header values that lie in the window are copied out first. Errors:
// KERR_NOMEM "Unable to allocate cgi buf"; KERR_IO "POST Read Error:
// read_cb returned %d", "Short read on multipart input (%lld < %lld)",
// "Unable to seek standard input"; CGIUploadCancelled "Upload Cancelled".
KELERR *_fill(Body &b, size_t keep, bool *more);

// Asks upload_progress_cb, when there is one, about count bytes read so
// far; true when it cancels the upload.
bool _progress_cancels(CGI *cgi, long long count);

// Hands out the next line, its line ending included, or the next kPiece
// bytes of a longer line; *begins tells whether it begins a line. At the
// end of the input sets done and hands out the unfinished bytes of a last
// line without a line ending (a length of 0 when there are none), which
// only a closing boundary line may use. The line stays valid until the
// next call.
KELERR *_next_line(Body &b, char **s, int *l, bool *begins);

// Pushes the line just handed out back: the next _next_line returns it.
inline void _unget_line(Body &b) {
  b.pos = b.last_pos;
  b.at_line_start = b.last_begins;
}

// Boundary lines (RFC 2046 section 5.1.1): "--" B, then CR LF or LF alone,
// separates parts; "--" B "--" and the line ending closes the body and sets
// *done. Anything else after B, white space included, makes the line data.
inline bool _is_boundary(const Boundary &b, const char *s, size_t l, int *done) {
  if (!b.text || l < 1 || s[l - 1] != '\n') return false;
  size_t n = l - 1;
  if (n >= 1 && s[n - 1] == '\r') n--;
  const size_t bl = static_cast<size_t>(b.len);
  if (n < bl + 2 || s[0] != '-' || s[1] != '-' || memcmp(s + 2, b.text, bl) != 0) return false;
  if (n == bl + 2) return true;
  if (n == bl + 4 && s[bl + 2] == '-' && s[bl + 3] == '-') {
    *done = 1;
    return true;
  }
  return false;
}

// The closing boundary line without a line ending, as the end of the input
// leaves it.
inline bool _is_closing_tail(const Boundary &b, const char *s, size_t l) {
  const size_t bl = static_cast<size_t>(b.len);
  return b.text && l == bl + 4 && s[0] == '-' && s[1] == '-' && memcmp(s + 2, b.text, bl) == 0 &&
         s[bl + 2] == '-' && s[bl + 3] == '-';
}

// Whether the line just read ends a part (or the preamble): a boundary
// line, or the end of the input, where a closing line without a line
// ending still counts as closing. b.closed records a closing line. Only
// a piece that begins a line can be a boundary line.
inline bool _ends_part(Body &b, const char *s, int l, bool begins) {
  if (b.done) {
    if (begins && _is_closing_tail(b.boundary, s, l)) b.closed = true;
    return true;
  }
  if (begins && _is_boundary(b.boundary, s, l, &b.done)) {
    if (b.done) b.closed = true;
    return true;
  }
  return false;
}

// Skips the preamble up to and including the first boundary line. When the
// input ends first, done is set: the whole body was preamble.
KELERR *_find_boundary(Body &b);

// ---- A part's data (rfc2388_data_internal.h, rfc2388_data.cc) ----

// Where a part's data goes: the data reader's template parameter. A sink
// derives from DataSink and defines take, which gets the bytes (they lie
// in the window, consumed, and stay there until the window moves), and
// over_limit, the error for data past the limit; it may hide the calls
// below that do nothing here.
struct DataSink {
  // The part's bytes up to and including the line ending before its
  // boundary line may number at most limit (negative: no limit).
  long long limit = -1;
  // Long data may come through the wide window (_widen_window).
  bool wide = false;
  // Called before the window moves: bytes handed over earlier are gone
  // from then on.
  KELERR *window_moves() { return nullptr; }
  // The bytes of data that the sink would take next in one piece (0: no
  // preference).
  size_t wants() const { return 0; }
};

// The sink of data consumed unstored.
struct Discard : DataSink {
  KELERR *take(const char *, size_t) { return nullptr; }
  KELERR *over_limit() { return nullptr; }
};

// ---- Part headers (rfc2388_headers.cc) ----

// The first value of the attribute attr among the ";"-separated attributes
// after the first item of a header value (RFC 2183 parameters, matched
// ignoring ASCII case; a quoted value loses its quotes), or null.
KELERR *_header_attr(const char *hdr, const char *attr, char **val);

// Reads a part's header block, up to and including the line that ends it,
// into b.headers; the block, line endings included, may hold b.max_header
// bytes (0 or less: any number). Errors: KERR_ASSERT "form-data encoding
// is not supported"; CGIRequestTooLarge "Header block of part %d exceeds
// Config.Upload.MaxHeaderSize (%d bytes)"; KERR_NOMEM; the reader's.
KELERR *_read_part_headers(Body &b);

}  // namespace kel::cgi_detail
