// Internal to cgi/rfc2388: the reader of a part's data, a template over
// the sink that takes the data, so that every sink's calls are direct.
#pragma once

#include <cstring>

#include "cgi/rfc2388_internal.h"

namespace kel::cgi_detail {

// A file part's data goes through the narrow window first, so that small
// uploads are read as any other part; past this many bytes it may widen.
constexpr long long kWidenAfter = 64 << 10;

#if defined(__x86_64__) && defined(__GNUC__)
// _find_delim with AVX2, which the processor must have.
const char *_find_delim_avx2(const char *s, size_t n, const char *delim, size_t dl);
// Whether the processor and the system offer AVX2. It asks the processor
// when called, so that a process asks only once it has data to scan: the
// compiler's __builtin_cpu_supports probes every feature at load time, in
// every process, body or not.
bool _cpu_has_avx2();
#endif

// The first occurrence of delim (dl bytes, at least 3: "\n--" and the
// boundary) in s[0, n), or null: a SIMD scan where the processor has
// one, memmem otherwise.
inline const char *_find_delim(const char *s, size_t n, const char *delim, size_t dl) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = _cpu_has_avx2();
  if (avx2) return _find_delim_avx2(s, n, delim, dl);
#endif
  return static_cast<const char *>(memmem(s, n, delim, dl));
}

// Ends a part's data read with err: the window narrows again, and the
// first error is the one returned.
KELERR *_end_part_data(Body &b, KELERR *err);

// The length of the boundary line that the n bytes at p begin with, as
// _is_boundary tells it of the line up to the first LF, or 0 when they
// begin no boundary line whole; a closing line sets *done.
[[gnu::always_inline]] inline size_t _boundary_line_at(const Body &b, const char *p, size_t n,
                                                       int *done) {
  const size_t bl = static_cast<size_t>(b.boundary.len);
  // delim holds LF, "--" and the boundary.
  if (b.delim_len == 0 || n < bl + 3 || p[0] != '-' || memcmp(p + 1, b.delim.get() + 2, bl + 1) != 0)
    return 0;
  size_t k = bl + 2;
  const bool closing = p[k] == '-' && n > k + 1 && p[k + 1] == '-';
  if (closing) k += 2;
  if (k < n && p[k] == '\r') k++;
  if (k >= n || p[k] != '\n' || k + 1 > kPiece) return 0;
  if (closing) *done = 1;
  return k + 1;
}

// One part's data on its way through the window. The line ending of the
// last line read is held back until the next line shows that it is not
// the boundary's: "\r\n", "\n", or a CR that ended a piece of a long line
// and may yet meet its LF. The held bytes are those just before b.pos,
// which the window keeps in front of what it has not consumed.
template <typename Sink>
struct DataRun {
  Body &b;
  Sink &sink;
  size_t held = 0;
  long long count = 0;  // the part's bytes before b.pos, the held ones included
  bool boundary_ahead = false;  // a wide window gave the boundary line back

  // Hands on the held bytes and the data after them up to window offset
  // end.
  KELERR *emit_to(size_t end) {
    const size_t from = b.pos - held;
    held = 0;
    return end > from ? sink.take(b.buf + from, end - from) : nullptr;
  }

  // Consumes n bytes, which the part's size limit counts.
  KELERR *advance(size_t n) {
    b.pos += n;
    count += static_cast<long long>(n);
    if (sink.limit >= 0 && count > sink.limit) [[unlikely]]
      return sink.over_limit();
    return nullptr;
  }

  // The line that ends with the LF at window offset q: its bytes are data,
  // its line ending is held. A CR held from the end of the piece before
  // makes a line ending with this LF.
  [[gnu::always_inline]] KELERR *end_line_at(size_t q) {
    size_t ending = 1;
    if (q == b.pos && held == 1 && b.buf[q - 1] == '\r') {
      ending = 2;
    } else {
      if (q > b.pos && b.buf[q - 1] == '\r') ending = 2;
      if (KELERR *err = emit_to(q + 1 - ending)) return err;
    }
    held = ending;
    b.at_line_start = true;
    return advance(q + 1 - b.pos);
  }

  // Whole pieces of a line without an ending in the window: the bytes are
  // data, but for a last CR, which its LF may follow.
  KELERR *take_pieces() {
    const size_t rest = b.len - b.pos;
    const size_t whole = rest - rest % kPiece;
    if (whole == 0) return nullptr;
    const size_t end = b.pos + whole;
    const size_t cr = b.buf[end - 1] == '\r';
    if (KELERR *err = emit_to(end - cr)) return err;
    held = cr;
    b.at_line_start = false;
    return advance(whole);
  }

  // Consumes the boundary line of l bytes at b.pos, which ends the part;
  // the held line ending belongs to it. A wide window leaves the line
  // ending and the boundary line to the gateway's read instead, which goes
  // on from there (boundary_ahead), and the part has not ended yet.
  bool take_boundary(size_t l, int closing) {
    if (b.positioned) {
      b.pos -= held;
      count -= static_cast<long long>(held);
      held = 0;
      b.at_line_start = false;
      boundary_ahead = true;
      return false;
    }
    if (closing) {
      b.done = 1;
      b.closed = true;
    }
    held = 0;
    b.pos += l;
    b.at_line_start = true;
    return true;
  }

  // Whether the line at b.pos, which begins a line, is a boundary line
  // whole in the window; *ended when it was consumed.
  bool take_boundary_line(bool *ended) {
    int closing = 0;
    const size_t l = _boundary_line_at(b, b.buf + b.pos, b.len - b.pos, &closing);
    if (l > 0) *ended = take_boundary(l, closing);
    return l > 0;
  }

  // Whether the part ends after the next line in the window (the usual
  // plain field, a line of text), found without a search for the
  // delimiter: that line is consumed, and the boundary line after it as
  // take_boundary does.
  KELERR *take_one_line(bool *found, bool *ended) {
    const char *from = b.buf + b.pos;
    const char *end = b.buf + b.len;
    const char *nl = static_cast<const char *>(memchr(from, '\n', end - from));
    if (!nl || nl + 1 == end || nl[1] != '-') return nullptr;
    int closing = 0;
    const size_t l = _boundary_line_at(b, nl + 1, static_cast<size_t>(end - nl - 1), &closing);
    if (l == 0) return nullptr;
    if (KELERR *err = end_line_at(static_cast<size_t>(nl - b.buf))) return err;
    *found = true;
    *ended = take_boundary(l, closing);
    return nullptr;
  }

  // Consumes what the window holds of the part's data: every line that it
  // holds whole and every whole piece of a longer line. True in *ended
  // when the boundary line came and was consumed.
  KELERR *take_window(bool *ended) {
    for (;;) {
      if (b.at_line_start && take_boundary_line(ended)) return nullptr;
      if (b.pos == b.len) return nullptr;
      bool found = false;
      if (KELERR *err = take_one_line(&found, ended); err || found) return err;
      const char *from = b.buf + b.pos;
      const size_t avail = b.len - b.pos;
      const char *hit = b.delim_len ? _find_delim(from, avail, b.delim.get(), b.delim_len) : nullptr;
      if (hit) {
        if (KELERR *err = end_line_at(static_cast<size_t>(hit - b.buf))) return err;
        continue;
      }
      const char *last_nl = avail ? static_cast<const char *>(memrchr(from, '\n', avail)) : nullptr;
      if (last_nl) {
        if (KELERR *err = end_line_at(static_cast<size_t>(last_nl - b.buf))) return err;
      }
      return take_pieces();
    }
  }
};

// The data of a part read window by window, up to the boundary line or the
// end of the input.
template <typename Sink>
KELERR *_run_part_data(DataRun<Sink> &run) {
  Body &b = run.b;
  const bool may_widen = run.sink.wide;
  const long long data_at =
      may_widen ? b.cgi->body_read - static_cast<long long>(b.len - b.pos) : 0;
  while (!b.done) {
    bool ended = false;
    KELERR *err = run.take_window(&ended);
    if (err || ended) return err;
    // Once the boundary line is ahead, the window stays narrow.
    if (run.boundary_ahead) {
      if ((err = _narrow_window(b))) return err;
    } else if (may_widen && run.count >= kWidenAfter) {
      _widen_window(b, data_at);
    }
    if ((err = run.sink.window_moves())) return err;
    b.wants = run.sink.wants();
    bool more = false;
    err = _fill(b, run.held, &more);
    if (err) return err;
    if (!more && b.at_line_start && _is_closing_tail(b.boundary, b.buf + b.pos, b.len - b.pos))
      b.closed = true;
  }
  // A CR whose LF never came is no line ending: it is the data's last byte.
  if (run.held == 1 && b.buf[b.pos - 1] == '\r') return run.emit_to(b.pos);
  return nullptr;
}

// Reads a part's data up to and including the boundary line that ends it,
// or to the end of the input, handing every byte of the data to sink. The
// line ending before the boundary line belongs to the boundary; a closing
// line sets done and closed.
template <typename Sink>
KELERR *_read_part_data(Body &b, Sink &sink) {
  DataRun<Sink> run{b, sink};
  return _end_part_data(b, _run_part_data(run));
}

}  // namespace kel::cgi_detail
