// multipart/form-data bodies, part by part: plain fields into "Query.", file
// parts streamed into upload files and numbered per name, parse_rfc2388.
#include "cgi/rfc2388.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "cgi/cgi_internal.h"
#include "cgi/rfc2388_reader.h"

#define KERR_SOURCE "cgi/rfc2388"

namespace kel::cgi_detail {

namespace {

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
                    PendingUpload &up) {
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
  if (!err) err = commit_upload(cgi, up);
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

// The first occurrence of delim (dl bytes, at least 3: "\n--" and the
// boundary) in s[0, n), or null: memmem, or where the processor has AVX2,
// a test of 64 positions at a time for delim's first and last bytes, which
// random data passes at one position in 65536, with memcmp on the rest at
// the positions that pass. File data is scanned in full, hence the care.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) const char *_find_delim_avx2(const char *s, size_t n,
                                                            const char *delim, size_t dl) {
  size_t i = 0;
  if (n >= dl + 63) {
    const __m256i first = _mm256_set1_epi8(delim[0]);
    const __m256i last = _mm256_set1_epi8(delim[dl - 1]);
    // Every position in [i, i + 64) may start a whole delim.
    for (; i + 63 + dl <= n; i += 64) {
      const char *p = s + i;
      const __m256i *a = reinterpret_cast<const __m256i *>(p);
      const __m256i *b = reinterpret_cast<const __m256i *>(p + dl - 1);
      const __m256i lo = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(a), first),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(b), last));
      const __m256i hi = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(a + 1), first),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(b + 1), last));
      const __m256i any = _mm256_or_si256(lo, hi);
      if (_mm256_testz_si256(any, any)) continue;
      uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
                      static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32;
      for (; mask; mask &= mask - 1) {
        const char *c = p + __builtin_ctzll(mask);
        if (memcmp(c + 1, delim + 1, dl - 2) == 0) return c;
      }
    }
  }
  return static_cast<const char *>(memmem(s + i, n - i, delim, dl));
}
#endif

inline const char *_find_delim(const char *s, size_t n, const char *delim, size_t dl) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) return _find_delim_avx2(s, n, delim, dl);
#endif
  return static_cast<const char *>(memmem(s, n, delim, dl));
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
    const char *hit = _find_delim(buf + pos, end - pos, ps.delim, ps.delim_len);
    if (hit) end = static_cast<int>(hit - buf) + 1;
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

// A file part's data read from standard input straight into the upload
// block, when the body comes from a regular file. The line reader copies
// every byte twice on its way (out of stdio's buffer, then into the block)
// and hands it out a line at a time; here windows of the file are read at
// the reader's position with pread(2) into the block's free space, and
// what is certainly data stays where it lies: everything before the first
// "\n--" and the boundary in the window, less the byte before it (the CR
// of a CR LF), or with none all but the last delim_len bytes, which the
// next window reads again. Bytes past the announced length are never
// looked at. The line reader takes over at the first byte left: stdin is
// positioned there, stdio's buffer and the line buffer are dropped, and
// body_read counts the bytes before it. No boundary line can begin there,
// so the reader resumes mid-line.
constexpr long long kDirectAfter = 64 << 10;  // lines first: small parts never look ahead
constexpr size_t kDirectRoom = 64 << 10;      // the least room in the block for a window
constexpr ssize_t kDirectLeast = 32 << 10;    // less data than this ahead: the lines go on
static_assert(sizeof(Parse{}.delim) <= UploadBlock::kSlack);

// The body offset of the next byte the line reader hands out.
long long _consumed(const CGI *cgi) {
  return cgi->body_read - (cgi->line_found_nl ? cgi->line_buf_len - cgi->line_next_pos : 0);
}

// Whether file data may be read straight from standard input, decided at
// the first file part of a body.
bool _reads_direct(Parse &ps) {
  if (ps.direct < 0) {
    struct stat st;
    ps.direct = ps.delim_len > 0 && body_on_stdin() && fstat(fileno(stdin), &st) == 0 &&
                S_ISREG(st.st_mode);
  }
  return ps.direct > 0;
}

KELERR *_read_direct(Parse &ps, FILE *fp, const char *filename, const char **held,
                     int *held_len) {
  CGI *cgi = ps.cgi;
  const long long consumed = _consumed(cgi);
  const off_t head = ftello(stdin);
  if (head < cgi->body_read) {
    ps.direct = 0;
    return nullptr;
  }
  const off_t origin = head - cgi->body_read;
  const off_t limit = cgi->body_expected > 0 ? origin + cgi->body_expected
                                             : std::numeric_limits<off_t>::max();
  const int fd = fileno(stdin);
  const int dl = ps.delim_len;
  off_t pos = origin + consumed;
  bool line_start = ps.at_line_start;
  bool moved = false;
  KELERR *err = nullptr;
  ps.direct_at = LLONG_MAX;
  for (;;) {
    // The held line ending goes in front of the first window's data.
    const size_t lead = moved ? 0 : static_cast<size_t>(*held_len);
    const size_t room = ps.block.room() - lead;
    const size_t full = room + UploadBlock::kSlack;
    const off_t left = limit - pos;  // never less than 0: reads stop at the length
    const size_t want = left < static_cast<off_t>(full) ? static_cast<size_t>(left) : full;
    char *w = ps.block.space() + lead;
    ssize_t n;
    do n = pread(fd, w, want, pos);
    while (n < 0 && errno == EINTR);
    if (n <= 0) break;  // the line reader meets the end, or the error
    // Where the first "\n--" and the boundary starts in the window: -1
    // when the window itself begins a line with "--" and the boundary.
    ssize_t delim_at = -2;
    if (line_start && n >= dl - 1 && memcmp(w, ps.delim + 1, dl - 1) == 0) {
      delim_at = -1;
    } else if (const char *found = _find_delim(w, n, ps.delim, dl)) {
      delim_at = found - w;
    }
    const bool hit = delim_at > -2;
    const ssize_t span = hit ? delim_at - 1 : n - dl;
    const bool last = hit || static_cast<size_t>(n) < full;
    // Once the lines are past a boundary's start, they may look ahead again.
    const long long past_hit = hit ? pos - origin + delim_at + dl : LLONG_MAX;
    if (!moved && span < kDirectLeast) {
      // Too little ahead: the lines go on through this window first.
      ps.direct_at = last && !hit ? LLONG_MAX : consumed + n;
      break;
    }
    if (span <= 0) {
      ps.direct_at = past_hit;
      break;
    }
    const size_t take = static_cast<size_t>(span) < room ? span : room;
    if (lead) memcpy(ps.block.space(), *held, lead);
    size_t written = 0, asked = 0;
    moved = true;
    if (!ps.block.commit(fp, lead + take, &written, &asked)) {
      err = _short_write(filename, written, asked);
      break;
    }
    pos += take;
    line_start = false;
    cgi->body_read = pos - origin;
    if (_progress_cancels(cgi)) {
      err = KERR_RAISE(CGIUploadCancelled, "Upload Cancelled");
      break;
    }
    if (last && take == static_cast<size_t>(span)) {
      ps.direct_at = past_hit;
      break;
    }
  }
  if (!moved) return nullptr;
  *held = "";
  *held_len = 0;
  cgi->line_found_nl = 0;
  cgi->line_buf_len = 0;
  cgi->line_next_pos = 0;
  ps.at_line_start = ps.last_begins = false;
  cgi->body_read = pos - origin;
  if (fseeko(stdin, pos, SEEK_SET) != 0 && !err) {
    err = KERR_RAISE_ERRNO(KERR_IO, "Unable to seek standard input");
  }
  return KERR_PASS(err);
}

KELERR *_read_file_data(Parse &ps, FILE *fp, const char *filename) {
  // A data line's ending is written only once the next line shows that it
  // was not the one that belongs to the boundary.
  const char *held = "";
  int held_len = 0;
  KELERR *err = nullptr;
  const bool direct = fp && _reads_direct(ps);
  if (direct) ps.direct_at = _consumed(ps.cgi) + kDirectAfter;
  while (!ps.done) {
    char *s = nullptr;
    int l = 0;
    bool begins = true;
    if (direct && ps.direct > 0 && !ps.cgi->line_unget && _consumed(ps.cgi) >= ps.direct_at &&
        ps.block.room() >= kDirectRoom) {
      err = _read_direct(ps, fp, filename, &held, &held_len);
      if (err) break;
    }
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

// A plain field part whose header block, value and ending boundary line
// all wait in the reader's buffer is read from there in one pass, with
// the result the line loops give: true when it was (stored, or dropped as
// they drop it; *err tells of a failed store), false when the part is
// left to them, nothing consumed. Parts without a name, file parts and
// values past "Config.Upload.MaxFieldSize" are left to them.
bool _take_buffered_field(Parse &ps, KELERR **err) {
  CGI *cgi = ps.cgi;
  BufferedHeaders h;
  if (!ps.boundary.text) return false;
  char *p = _buffered_part_headers(ps, h);
  if (!p || !h.name.text || h.filename.text) return false;
  char *const end = cgi->line_buf + cgi->line_buf_len;
  char *const value = p;
  int done = 0;
  int line_len = 0;
  for (;;) {
    if (p == end) return false;
    char *nl = static_cast<char *>(memchr(p, '\n', end - p));
    if (!nl) return false;
    line_len = static_cast<int>(nl + 1 - p);
    if (_is_boundary(ps.boundary, p, line_len, &done)) break;
    p = nl + 1;
  }
  if (ps.max_field > 0 && p - value > static_cast<long long>(ps.max_field) + 2) return false;
  // The boundary line is the line last read, as the loops leave it.
  cgi->last_line_start = p;
  cgi->last_line_len = line_len;
  cgi->line_next_pos = static_cast<int>(p + line_len - cgi->line_buf);
  ps.last_begins = ps.at_line_start = true;
  if (done) ps.done = 1, ps.closed = true;
  // The bytes before the boundary line are consumed: the name and the
  // value get their NULs in place. The name ends before its header line
  // does, and a value of any bytes ends with a line ending or white space
  // that goes.
  char *name = const_cast<char *>(h.name.text);
  name[h.name.len] = '\0';
  if (!field_name_allowed(name, h.name.len, 0)) return true;
  char *value_end = p;
  while (value_end > value && _is_ws(value_end[-1])) value_end--;
  if (value_end == value && cgi->ignore_empty_form_vars) return true;
  const char *stored = "";
  if (value_end < p) {
    *value_end = '\0';
    stored = value;
  }
  *err = store_query_field(cgi, &ps.query, std::string_view(name, h.name.len), stored);
  return true;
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
  // number has a bound. They are counted without one too, for the
  // estimate of parse_rfc2388.
  if (ps.parts < INT_MAX) ps.parts++;
  if (ps.max_parts > 0 && ps.parts > ps.max_parts) {
    return KERR_RAISE(KERR_ASSERT, "Multipart body has more than Config.Upload.MaxParts (%d) parts",
                      ps.max_parts);
  }
  KELERR *err = nullptr;
  if (_take_buffered_field(ps, &err)) return KERR_PASS(err);
  int unlink_now = ps.unlink_now;
  STRING &str = ps.str;
  _empty(str);
  PartHeaders h;
  err = _read_part_headers(ps, str, h);
  if (err) return KERR_PASS(err);
  bool keep = h.name && field_name_allowed(h.name.get(), h.filename ? strlen(".FileHandle") : 0);

  if (h.filename) {
    PendingUpload up;
    if (keep) {
      if (!ps.block.allocate()) return KERR_RAISE(KERR_NOMEM, "Unable to allocate upload buffer");
      err = create_upload(cgi, unlink_now == 0, up);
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
  return KERR_PASS(store_query_field(cgi, &ps.query, h.name.get(), str.buf ? str.buf : ""));
}

}  // namespace

}  // namespace kel::cgi_detail

KELERR *parse_rfc2388(CGI *cgi) {
  using namespace kel::cgi_detail;
  FileSizeSignalIgnored file_size_signal;
  long long length = content_length(cgi->hdf);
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
  // After the first parts, the bytes they took (those read, less those
  // waiting in the buffer) tell roughly how many are to come: the "Query"
  // node's index is sized for them once, instead of doubling as they
  // arrive.
  constexpr int kSample = 64;
  while (!err && !ps.done) {
    if (ps.parts == kSample && cgi->body_expected > 0) {
      int waiting = cgi->line_found_nl ? cgi->line_buf_len - cgi->line_next_pos : 0;
      long long taken = std::max(cgi->body_read - waiting, 1LL);
      long long estimate = kSample * cgi->body_expected / taken;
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
