// multipart/form-data bodies (RFC 2388, RFC 7578): a forward-only line
// reader over one 4096-byte buffer in the CGI record, the boundary tests,
// the part header parsers, and the parts themselves, plain fields into
// "Query." and files streamed into temporary files.
#include "cgi/rfc2388.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "cgi/cgi_internal.h"

#define KERR_SOURCE "cgi/rfc2388"

namespace {

constexpr int kLineBufSize = 4096;
// A header line joined from continuation lines may grow up to this size.
constexpr int kHeaderLimit = 50 * 1048576;
// File data is gathered into blocks of this size before it is written.
constexpr size_t kUploadBlock = 64 * 1024;

struct FreeDeleter {
  void operator()(void *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// White space as the POSIX locale classifies it, whatever locale the
// program has set: space, tab, LF, VT, FF, CR.
bool _is_ws(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool _ascii_ieq(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

bool _ascii_ieq(const char *a, const char *b) {
  size_t n = strlen(b);
  return strlen(a) == n && _ascii_ieq(a, b, n);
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
  CharPtr block;          // file data waiting to be written
  size_t block_len = 0;
};

// Hands out the next line of the body through the record's buffer, its
// line ending included, or a buffer-sized piece of a longer line. Reads
// never reach past the announced body length. A read that ends without a
// newline is followed by further reads into the rest of the buffer until a
// newline comes, the buffer is full or the input ends, so that where the
// host's reads happen to fall never changes the lines handed out. At the
// end of input *done is set and *s and *l stay as they were; unfinished
// bytes are dropped then.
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
      int missing = cgi->body_expected - cgi->body_read;
      if (missing < want) want = missing > 0 ? missing : 0;
    }
    int count = 0;
    cgiwrap_read(buf + carry, want, &count);
    // Only the host's read callback reports a failure, by its result.
    if (count < 0) return KERR_RAISE(KERR_IO, "POST Read Error: read_cb returned %d", count);
    if (count == 0) {
      *done = 1;
      cgi->line_buf_len = 0;
      if (cgi->body_expected > 0 && cgi->body_read < cgi->body_expected) {
        return KERR_RAISE(KERR_IO, "Short read on multipart input (%d < %d)",
                          cgi->body_read, cgi->body_expected);
      }
      return nullptr;
    }
    // Without an announced length the body may pass 2 GiB; the int count
    // then stays at INT_MAX instead of overflowing.
    cgi->body_read = count > INT_MAX - cgi->body_read ? INT_MAX : cgi->body_read + count;
    if (cgi->upload_progress_cb &&
        cgi->upload_progress_cb(cgi, cgi->body_read, cgi->body_expected)) {
      return KERR_RAISE(CGIUploadCancelled, "Upload Cancelled");
    }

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

// Skips the preamble up to and including the first boundary line. When the
// input ends first, *done is set: the whole body was preamble.
KELERR *_find_boundary(Parse &ps) {
  ps.done = 0;
  for (;;) {
    char *s = nullptr;
    int l = 0;
    KELERR *err = _read_line(ps.cgi, &s, &l, &ps.done);
    if (err) return KERR_PASS(err);
    if (l == 0 || ps.done) {
      ps.done = 1;
      return nullptr;
    }
    if (_is_boundary(ps.boundary, s, l, &ps.done)) return nullptr;
  }
}

// Appends one logical header line to line (empty on entry): the first line
// without its trailing white space, then every continuation line (one that
// begins with a space or a tab, RFC 5322 folding) as one space and its text.
// The line after the header is pushed back. Nothing is appended for a line
// that begins with white space: that is the end of the header block.
KELERR *_read_header_line(CGI *cgi, STRING *line, int *done) {
  char *s = nullptr;
  int l = 0;
  KELERR *err = _read_line(cgi, &s, &l, done);
  if (err) return KERR_PASS(err);
  if (*done || l == 0) return nullptr;
  if (_is_ws(s[0])) return nullptr;
  while (l > 0 && _is_ws(s[l - 1])) l--;
  err = string_appendn(line, s, l);
  if (err) return KERR_PASS(err);

  for (;;) {
    l = 0;
    err = _read_line(cgi, &s, &l, done);
    if (err) return KERR_PASS(err);
    if (l == 0 || *done) return nullptr;
    if (s[0] != ' ' && s[0] != '\t') {
      cgi->line_unget = 1;
      return nullptr;
    }
    int start = 0;
    while (l > 0 && _is_ws(s[l - 1])) l--;
    while (start < l && _is_ws(s[start])) start++;
    err = string_append_char(line, ' ');
    if (!err) err = string_appendn(line, s + start, l - start);
    if (err) return KERR_PASS(err);
    if (line->len > kHeaderLimit) {
      string_clear(line);
      return KERR_RAISE(KERR_ASSERT, "read_header_line exceeded 50MB");
    }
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

// The attribute attr among the ";"-separated attributes after the first
// item of a header value (RFC 2183 parameters, matched ignoring ASCII
// case; a quoted value loses its quotes, a backslash in it stays), or null.
// The first malformed attribute ends the search.
KELERR *_header_attr(const char *hdr, const char *attr, char **val) {
  *val = nullptr;
  size_t attr_len = strlen(attr);
  const char *p = strchr(hdr, ';');
  if (!p) return nullptr;
  p++;
  while (*p) {
    while (*p && _is_ws(*p)) p++;
    if (!*p) return nullptr;
    const char *k = p;
    while (*p && !_is_ws(*p) && *p != ';' && *p != '=') p++;
    if (!*p) return nullptr;
    bool match = static_cast<size_t>(p - k) == attr_len && _ascii_ieq(k, attr, attr_len);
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
    if (match) {
      *val = kel_strndup(v, v_end - v);
      if (!*val) return KERR_RAISE(KERR_NOMEM, "Unable to allocate value");
      return nullptr;
    }
    if (*p) p++;
  }
  return nullptr;
}

// Writes the gathered file data. The count reported on a short write is
// that of the block.
KELERR *_flush_block(Parse &ps, FILE *fp, const char *filename) {
  size_t len = ps.block_len;
  ps.block_len = 0;
  if (len == 0) return nullptr;
  size_t written = fwrite(ps.block.get(), 1, len, fp);
  if (written < len) {
    return KERR_RAISE_ERRNO(KERR_IO, "Short write on file %s upload %d < %d", filename,
                            static_cast<int>(written), static_cast<int>(len));
  }
  return nullptr;
}

// File data goes through a 64 KiB block: the lines of a body are short
// (random binary data holds a newline every 256 bytes or so), and one
// fwrite per line would cost a system call per 4 KiB through the small
// buffer that stdio gives a file on tmpfs.
inline KELERR *_write_data(Parse &ps, FILE *fp, const char *filename, const char *bytes,
                           int len) {
  if (ps.block_len + len > kUploadBlock) [[unlikely]] {
    KELERR *err = _flush_block(ps, fp, filename);
    if (err) return KERR_PASS(err);
  }
  memcpy(ps.block.get() + ps.block_len, bytes, len);
  ps.block_len += len;
  return nullptr;
}

// Publishes a file part: the file rewound to its start, the client's
// filename, its type, the handle's position and, when kept, its path.
KELERR *_store_file(CGI *cgi, const char *name, const char *filename, const char *type,
                    FILE *fp, int unlink_now) {
  // The flush is the last write of the data; its failure means a file
  // that lacks its end.
  if (fflush(fp) != 0 || fseek(fp, 0, SEEK_SET) != 0) {
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to flush file %s upload", filename);
  }
  char key[256];
  snprintf(key, sizeof key, "Query.%s", name);
  KELERR *err = hdf_set_value(cgi->hdf, key, filename);
  if (!err && type) {
    snprintf(key, sizeof key, "Query.%s.Type", name);
    err = hdf_set_value(cgi->hdf, key, type);
  }
  if (!err) {
    snprintf(key, sizeof key, "Query.%s.FileHandle", name);
    err = hdf_set_int_value(cgi->hdf, key, uListLength(cgi->upload_files));
  }
  if (!err && unlink_now == 0) {
    void *path = nullptr;
    err = uListGet(cgi->upload_paths, uListLength(cgi->upload_paths) - 1, &path);
    snprintf(key, sizeof key, "Query.%s.FileName", name);
    if (!err) err = hdf_set_value(cgi->hdf, key, static_cast<const char *>(path));
  }
  return KERR_PASS(err);
}

// Reads one part, from just after its separator line through the next
// boundary line. A part without a "name" attribute is consumed and
// stored nowhere (its temporary file, if it had one, is still registered
// and removed by cgi_destroy).
KELERR *_read_part(Parse &ps) {
  CGI *cgi = ps.cgi;
  int unlink_now = hdf_get_int_value(cgi->hdf, "Config.Upload.Unlink", 1);
  STRING str;
  string_init(&str);
  std::unique_ptr<STRING, void (*)(STRING *)> str_guard(&str, string_clear);
  CharPtr name, filename, type;
  KELERR *err = nullptr;

  for (;;) {
    err = _read_header_line(cgi, &str, &ps.done);
    if (err || ps.done || str.len == 0) break;
    char *colon = static_cast<char *>(memchr(str.buf, ':', str.len));
    if (colon) {
      *colon = '\0';
      const char *header = str.buf;
      const char *value = colon + 1;
      char *got = nullptr;
      if (_ascii_ieq(header, "content-disposition")) {
        err = _header_attr(value, "name", &got);
        name.reset(got);
        if (!err) err = _header_attr(value, "filename", &got);
        if (!err) filename.reset(got);
      } else if (_ascii_ieq(header, "content-type")) {
        err = _header_value(value, &got);
        type.reset(got);
      } else if (_ascii_ieq(header, "content-encoding")) {
        err = _header_value(value, &got);
        CharPtr encoding(got);
        if (!err && got && strcmp(got, "7bit") != 0 && strcmp(got, "8bit") != 0 &&
            strcmp(got, "binary") != 0) {
          err = KERR_RAISE(KERR_ASSERT, "form-data encoding is not supported");
        }
      }
      if (err) break;
    }
    err = string_set(&str, "");
    if (err) break;
  }
  if (err) return KERR_PASS(err);

  FILE *fp = nullptr;
  if (filename) {
    if (!ps.block) {
      ps.block.reset(static_cast<char *>(kel_malloc(kUploadBlock)));
      if (!ps.block) return KERR_RAISE(KERR_NOMEM, "Unable to allocate upload buffer");
    }
    err = open_upload(cgi, unlink_now, &fp);
    if (err) return KERR_PASS(err);
  }

  // The value of a plain field collects in str, emptied of the header.
  str.len = 0;
  if (str.buf) str.buf[0] = '\0';
  ps.block_len = 0;
  // A data line's ending is written only once the next line shows that it
  // was not the one that belongs to the boundary.
  const char *held = "";
  int held_len = 0;
  while (!ps.done) {
    char *s = nullptr;
    int l = 0;
    err = _read_line(cgi, &s, &l, &ps.done);
    if (err || ps.done || l == 0) break;
    if (_is_boundary(ps.boundary, s, l, &ps.done)) break;
    if (!fp) {
      err = string_appendn(&str, s, l);
      if (err) break;
      continue;
    }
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
      err = _write_data(ps, fp, filename.get(), held, held_len);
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
    err = _write_data(ps, fp, filename.get(), s, l - held_len);
    if (err) break;
  }
  // A CR whose LF never came is no line ending: it is the data's last byte.
  if (!err && held_len == 1 && held[0] == '\r') {
    err = _write_data(ps, fp, filename.get(), held, held_len);
  }
  if (err) return KERR_PASS(err);
  if (!name) return nullptr;

  if (fp) {
    err = _flush_block(ps, fp, filename.get());
    if (!err) err = _store_file(cgi, name.get(), filename.get(), type.get(), fp, unlink_now);
    return KERR_PASS(err);
  }

  // Trailing white space goes: the line ending before the boundary, and
  // any spaces or empty lines the field itself ended with.
  while (str.len > 0 && _is_ws(str.buf[str.len - 1])) str.buf[--str.len] = '\0';
  if (cgi->ignore_empty_form_vars && str.len == 0) return nullptr;
  char key[256];
  snprintf(key, sizeof key, "Query.%s", name.get());
  return KERR_PASS(kel::cgi_detail::store_field(cgi->hdf, key, str.buf ? str.buf : ""));
}

}  // namespace

KELERR *parse_rfc2388(CGI *cgi) {
  kel::cgi_detail::buffer_stdin();
  long long length = kel::cgi_detail::content_length(cgi->hdf);
  const char *ctype = hdf_get_value(cgi->hdf, "CGI.ContentType", nullptr);
  if (!ctype) return KERR_RAISE(KERR_ASSERT, "No content type header?");

  // A length beyond the int range is read to the end like an unknown one.
  cgi->body_expected = length > INT_MAX || length < INT_MIN ? -1 : static_cast<int>(length);
  cgi->body_read = 0;
  if (cgi->upload_progress_cb && cgi->upload_progress_cb(cgi, 0, cgi->body_expected)) {
    return KERR_RAISE(CGIUploadCancelled, "Upload Cancelled");
  }

  char *boundary = nullptr;
  KELERR *err = _header_attr(ctype, "boundary", &boundary);
  if (err) return KERR_PASS(err);
  CharPtr boundary_guard(boundary);

  Parse ps;
  ps.cgi = cgi;
  ps.boundary = {boundary, boundary ? static_cast<int>(strlen(boundary)) : 0};
  err = _find_boundary(ps);
  while (!err && !ps.done) err = _read_part(ps);
  return KERR_PASS(err);
}

KELERR *open_upload(CGI *cgi, int unlink_now, FILE **fpw) {
  *fpw = nullptr;
  const char *dir = hdf_get_value(cgi->hdf, "Config.Upload.TmpDir", "/var/tmp");
  char path[256];
  snprintf(path, sizeof path, "%s/cgi_upload.XXXXXX", dir);

  int fd = mkstemp(path);
  if (fd < 0) return KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to open temp file %s", path);
  FILE *fp = fdopen(fd, "w+");
  if (!fp) {
    KELERR *err = KERR_RAISE_ERRNO(KERR_SYSTEM, "Unable to fdopen file %s", path);
    close(fd);
    unlink(path);
    return err;
  }
  if (unlink_now) unlink(path);

  // A kept path is registered first: once it is in upload_paths,
  // cgi_destroy removes the file whatever fails after.
  KELERR *err = nullptr;
  if (!unlink_now) {
    char *copy = kel_strdup(path);
    if (!copy) err = KERR_RAISE(KERR_NOMEM, "Unable to allocate upload path %s", path);
    if (!err && !cgi->upload_paths) err = uListInit(&cgi->upload_paths, 10, 0);
    if (!err) err = uListAppend(cgi->upload_paths, copy);
    if (err) {
      free(copy);
      fclose(fp);
      unlink(path);
      return KERR_PASS(err);
    }
  }
  if (!cgi->upload_files) err = uListInit(&cgi->upload_files, 10, 0);
  if (!err) err = uListAppend(cgi->upload_files, fp);
  if (err) {
    fclose(fp);
    return KERR_PASS(err);
  }
  *fpw = fp;
  return nullptr;
}

FILE *cgi_filehandle(CGI *cgi, const char *form_name) {
  int n;
  if (!form_name || !*form_name) {
    n = hdf_get_int_value(cgi->hdf, "PUT.FileHandle", -1);
  } else {
    char key[256];
    snprintf(key, sizeof key, "Query.%s.FileHandle", form_name);
    n = hdf_get_int_value(cgi->hdf, key, -1);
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
