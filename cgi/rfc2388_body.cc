// The multipart body read through a window: its source (the gateway's read
// or positioned reads of standard input), progress, and the line reader.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cgi/cgi_internal.h"
#include "cgi/rfc2388_internal.h"

#define KERR_SOURCE "cgi/rfc2388_body"

namespace kel::cgi_detail {

namespace {

// A window filled by positioned reads holds an upload block's worth and
// the line it ends in, so that a file part's data leaves it in whole
// blocks.
constexpr size_t kWideWindow = UploadBlock::kSize + 2 * kPiece;

// The bytes before the unconsumed ones that _fill may keep.
constexpr size_t kKeepMost = 2;

// The kernel copies a page's bytes to and from a process slowest when the
// two addresses differ by a little (under 64) modulo the page size; a
// positioned read lands where its address matches the file offset.
constexpr uintptr_t kPage = 4096;
constexpr long long kCloseBehind = 64;

// The progress callback takes int counts: those of a body past 2 GiB
// stay at INT_MAX.
int _clamp_count(long long n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Tells the progress callback of the bytes taken so far, never fewer than
// it heard of before: bytes read again after a wide window are counted
// once. With only_more, a count it heard of already is not told again.
KELERR *_report(Body &b, long long taken, bool only_more) {
  if (taken <= b.reported) {
    if (only_more) return nullptr;
    taken = b.reported;
  }
  b.reported = taken;
  if (_progress_cancels(b.cgi, taken)) return KERR_RAISE(CGIUploadCancelled, "Upload Cancelled");
  return nullptr;
}

// The gateway's read fills the window from here on, from the byte after
// those read: stdin's stream is placed there.
KELERR *_leave_positioned(Body &b) {
  b.positioned = false;
  b.cap = kPiece;
  if (!seek_stdin(b.origin + b.cgi->body_read))
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to seek standard input");
  return nullptr;
}

// One read of at most want bytes into dst: its count, 0 at the end of the
// input. A positioned read that fails leaves the rest of the body to the
// gateway's read, which goes on from the same byte.
KELERR *_read_into(Body &b, char *dst, size_t want, long long *count) {
  CGI *cgi = b.cgi;
  // The announced body has been read: its end needs no read to be known,
  // and a host's callback is never asked for nothing.
  if (want == 0) {
    *count = 0;
    return nullptr;
  }
  if (b.positioned) {
    *count = read_stdin_at(dst, want, b.origin + cgi->body_read);
    if (*count >= 0) return nullptr;
    b.stdin_file = false;
    if (KELERR *err = _leave_positioned(b)) return KERR_PASS(err);
  }
  int got = 0;
  cgiwrap_read(dst, static_cast<int>(want), &got);
  // Only the host's read callback reports a failure, by its result.
  if (got < 0) return KERR_RAISE(KERR_IO, "POST Read Error: read_cb returned %d", got);
  *count = got;
  return nullptr;
}

}  // namespace

bool _progress_cancels(CGI *cgi, long long count) {
  return cgi->upload_progress_cb &&
         cgi->upload_progress_cb(cgi, _clamp_count(count), _clamp_count(cgi->body_expected)) != 0;
}

KELERR *_body_begin(Body &b, const char *boundary) {
  CGI *cgi = b.cgi;
  // A boundary with an LF in it could only lie across two lines: no line
  // is a boundary line then.
  if (boundary && !strchr(boundary, '\n')) {
    const size_t n = strlen(boundary);
    b.boundary = {boundary, static_cast<int>(n)};
    b.delim.reset(static_cast<char *>(kel_malloc(n + 3)));
    if (!b.delim) return KERR_RAISE(KERR_NOMEM, "Unable to allocate cgi buf");
    memcpy(b.delim.get(), "\n--", 3);
    memcpy(b.delim.get() + 3, boundary, n);
    b.delim_len = n + 3;
  }
  long long at = 0;
  b.stdin_file = stdin_file_offset(&at) && at >= cgi->body_read;
  if (b.stdin_file) b.origin = at - cgi->body_read;
  return nullptr;
}

void _widen_window(Body &b, long long data_at) {
  if (!b.stdin_file || b.positioned) return;
  // The wide window is allocated when a part first needs it; without it
  // the narrow one goes on. Only a file part widens, and its header values
  // are copies: nothing points into the window that moves.
  if (b.size < kWideWindow) {
    void *wide = kel_realloc(b.buf, kWideWindow + kKeepMost + kPage);
    if (!wide) return;
    b.buf = static_cast<char *>(wide);
    b.size = kWideWindow;
  }
  b.positioned = true;
  b.cap = b.size;
  // The upload file takes the byte at body offset x at data_at's distance
  // before it: the read's placement by file offset would have the writes
  // differ by -data_at, which moves out of the slow distances when the
  // reads land a little ahead.
  const long long behind = (kPage - (b.origin + data_at) % kPage) % kPage;
  b.align = behind > 0 && behind < kCloseBehind ? 2 * kCloseBehind : 0;
}

KELERR *_narrow_window(Body &b) {
  if (!b.positioned) return nullptr;
  // What the wide window read ahead is read again through the gateway, so
  // that body_read counts only the bytes the readers took. At the end of
  // the input there is nothing more to read.
  if (!b.done) {
    b.cgi->body_read -= static_cast<long long>(b.len - b.pos);
    b.len = b.pos;
  }
  return KERR_PASS(_leave_positioned(b));
}

KELERR *_fill(Body &b, size_t keep, bool *more) {
  CGI *cgi = b.cgi;
  *more = false;
  if (!b.buf) {
    b.buf = static_cast<char *>(kel_malloc(b.size + kKeepMost));
    if (!b.buf) return KERR_RAISE(KERR_NOMEM, "Unable to allocate cgi buf");
  }
  PartHeaders &h = b.headers;
  KELERR *err = h.name.settle();
  if (!err) err = h.filename.settle();
  if (!err) err = h.type.settle();
  if (err) return KERR_PASS(err);
  const size_t carry = b.len - b.pos;
  size_t start = 0;
  if (b.positioned) {
    const uintptr_t want = static_cast<uintptr_t>(b.origin + cgi->body_read + b.align) % kPage;
    const uintptr_t lands = reinterpret_cast<uintptr_t>(b.buf + keep + carry) % kPage;
    start = (want - lands + kPage) % kPage;
  }
  if (b.pos != start + keep) memmove(b.buf + start, b.buf + b.pos - keep, keep + carry);
  b.pos = start + keep;
  b.len = b.pos + carry;

  size_t want = b.cap - carry;
  if (cgi->body_expected > 0) {
    const long long missing = cgi->body_expected - cgi->body_read;
    if (missing < static_cast<long long>(want)) want = missing > 0 ? static_cast<size_t>(missing) : 0;
  }
  // A sink that takes the data in blocks asks for what completes its
  // block; a piece more leaves room for the line the window ends in.
  if (b.positioned && b.wants > 0 && b.wants + kPiece < want) want = b.wants + kPiece;
  // A wide window reports the bytes the readers took from the one before,
  // not what it reads ahead: those it may give back (_narrow_window).
  const bool wide = b.positioned;
  if (wide && (err = _report(b, cgi->body_read - static_cast<long long>(b.len - b.pos), true)))
    return KERR_PASS(err);
  long long count = 0;
  if ((err = _read_into(b, b.buf + b.len, want, &count))) return KERR_PASS(err);
  if (count == 0) {
    b.done = 1;
    if (cgi->body_expected > 0 && cgi->body_read < cgi->body_expected) {
      return KERR_RAISE(KERR_IO, "Short read on multipart input (%lld < %lld)", cgi->body_read,
                        cgi->body_expected);
    }
    return nullptr;
  }
  cgi->body_read += count;
  if (!wide && (err = _report(b, cgi->body_read, false))) return KERR_PASS(err);
  b.len += static_cast<size_t>(count);
  *more = true;
  return nullptr;
}

KELERR *_next_line(Body &b, char **s, int *l, bool *begins) {
  for (;;) {
    char *p = b.buf + b.pos;
    const size_t avail = b.len - b.pos;
    size_t n = 0;
    if (avail > 0) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', avail < kPiece ? avail : kPiece));
      n = nl ? static_cast<size_t>(nl + 1 - p) : avail >= kPiece ? kPiece : 0;
    }
    if (n > 0) {
      *s = p;
      *l = static_cast<int>(n);
      *begins = b.last_begins = b.at_line_start;
      b.last_pos = b.pos;
      b.at_line_start = p[n - 1] == '\n';
      b.pos += n;
      return nullptr;
    }
    bool more = false;
    if (KELERR *err = _fill(b, 0, &more)) return KERR_PASS(err);
    if (!more) {
      *s = b.buf + b.pos;
      *l = static_cast<int>(b.len - b.pos);
      *begins = b.at_line_start;
      return nullptr;
    }
  }
}

KELERR *_find_boundary(Body &b) {
  b.done = 0;
  for (;;) {
    char *s = nullptr;
    int l = 0;
    bool begins = true;
    if (KELERR *err = _next_line(b, &s, &l, &begins)) return KERR_PASS(err);
    if (_ends_part(b, s, l, begins)) return nullptr;
  }
}

}  // namespace kel::cgi_detail
