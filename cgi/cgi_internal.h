// Internal to the library: what the source files of cgi/cgi and cgi/rfc2388
// share. Not installed; applications never include it.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <unistd.h>

#include "cgi/cgi.h"
#include "util/hdf_internal.h"
#include "util/kalloc_internal.h"

namespace kel::cgi_detail {

// "CGI.ContentLength" read as a decimal count the way atoi reads it
// (leading white space and a sign allowed, trailing text ignored), but
// without overflow: -1 when absent or not a number, otherwise the full
// value, so that a length beyond the int range can be told apart from a
// negative one.
inline long long content_length(HDF *hdf) {
  const char *text = hdf_get_value(hdf, "CGI.ContentLength", nullptr);
  if (!text) return -1;
  char *end = nullptr;
  errno = 0;
  long long value = strtoll(text, &end, 10);
  if (end == text) return -1;
  if (errno == ERANGE) return value > 0 ? LLONG_MAX : -1;
  return value;
}

// The NAME=value entries that cgiwrap_getenv reads when no host callback
// answers it: the process environment as getenv sees it now (after any
// putenv), or null while a getenv callback is set.
char **cgiwrap_env_entries();

class EnvIndex;

// A host that answers cgiwrap_getenv from a list of its own can hand over
// an index of that list, so that the import of many variables looks each
// up without a callback and a copy. The callback returns null whenever
// the index would not give what getenv_cb gives (the list was changed).
using EnvIndexFunc = const EnvIndex *(*)(void *host_data);

// cgiwrap_init_emu with the index callback above; cgiwrap_init_emu itself
// drops any index callback.
void cgiwrap_init_emu_indexed(void *host_data, READ_FUNC read_cb, WRITEF_FUNC writef_cb,
                              WRITE_FUNC write_cb, GETENV_FUNC getenv_cb, PUTENV_FUNC putenv_cb,
                              ITERENV_FUNC iterenv_cb, EnvIndexFunc index_cb);

// The host's index of the variables cgiwrap_getenv answers with, or null
// when there is none (no host callbacks, or the host gives none now).
const EnvIndex *cgiwrap_env_index();

// A tree key put together as snprintf would put "%s%s%s" into a 256-byte
// buffer: the pieces one after the other, cut at 255 bytes. Built per
// field, so without the cost of a format.
class Key {
 public:
  explicit Key(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    add(a);
    add(b);
    add(c);
    buf_[len_] = '\0';
  }
  const char *c_str() const { return buf_; }

 private:
  void add(std::string_view s) {
    size_t n = s.size() < sizeof(buf_) - 1 - len_ ? s.size() : sizeof(buf_) - 1 - len_;
    if (n == 0) return;  // an absent piece has no bytes to copy, nor a pointer
    memcpy(buf_ + len_, s.data(), n);
    len_ += n;
  }
  char buf_[256];
  size_t len_ = 0;
};

// ---- Upload files (rfc2388*.cc, cgi_body.cc) ----

// The data of one upload file, gathered into blocks before it is written.
// Every full block goes to the file's descriptor in one write(2), at an
// offset that is a multiple of the block size, past the 4 KiB buffer that
// stdio gives the stream (glibc keeps that size whatever setvbuf is asked
// for without a buffer of the caller's). The last, partial block goes
// through the stream itself, so that data short of a block still waits in
// stdio's buffer and fails, if the file cannot take it, only when the
// stream is flushed. The stream must not have been written through before;
// finish ends one file, and the block may then serve the next.
class UploadBlock {
 public:
  static constexpr size_t kSize = 256 << 10;
  // Appended bytes this many or more are written from where they lie.
  static constexpr size_t kDirect = 64 << 10;

  ~UploadBlock() { free(buf_); }
  // False when the block cannot be allocated.
  bool allocate() {
    if (!buf_) buf_ = static_cast<char *>(kel_malloc(kSize));
    return buf_ != nullptr;
  }
  // The free end of the block, for a reader that fills it in place.
  char *space() { return buf_ + len_; }
  size_t room() const { return kSize - len_; }

  // Takes n bytes that a reader put at space(), writing the block when it
  // is full. False on a short write, with *written and *asked set.
  bool commit(FILE *fp, size_t n, size_t *written, size_t *asked) {
    len_ += n;
    return len_ < kSize || write_block(fp, written, asked);
  }
  // Appends bytes, writing every block that fills. kDirect bytes or more
  // that fill the block go out from where they lie, after what the block
  // holds, up to the end of the block they fill; the bytes past it stay.
  bool append(FILE *fp, const char *bytes, size_t n, size_t *written, size_t *asked) {
    if (n >= kDirect && n >= room()) return write_through(fp, bytes, n, written, asked);
    while (n > 0) {
      size_t take = n < room() ? n : room();
      memcpy(space(), bytes, take);
      bytes += take;
      n -= take;
      if (!commit(fp, take, written, asked)) return false;
    }
    return true;
  }
  // Hands the partial block to the stream (the caller flushes it).
  bool finish(FILE *fp, size_t *written, size_t *asked) {
    size_t n = len_;
    len_ = 0;
    file_len_ = 0;
    if (n == 0) return true;
    *asked = n;
    *written = fwrite(buf_, 1, n, fp);
    return *written == n;
  }

 private:
  bool write_block(FILE *fp, size_t *written, size_t *asked) {
    iovec v[1] = {{buf_, len_}};
    len_ = 0;
    return write_all(fileno(fp), v, 1, written, asked);
  }
  // file_len_ is a multiple of kSize here, so that what goes out is the
  // block and more.
  bool write_through(FILE *fp, const char *bytes, size_t n, size_t *written, size_t *asked) {
    const size_t total = len_ + n;
    const size_t out = total - (file_len_ + total) % kSize;
    iovec v[2] = {{buf_, len_}, {const_cast<char *>(bytes), out - len_}};
    const size_t rest = total - out;
    len_ = 0;
    if (!write_all(fileno(fp), v, 2, written, asked)) return false;
    memcpy(buf_, bytes + n - rest, rest);
    len_ = rest;
    return true;
  }
  // Writes the pieces in v whole, however the system cuts the writes.
  bool write_all(int fd, iovec *v, int count, size_t *written, size_t *asked) {
    size_t done = 0, n = 0;
    for (int i = 0; i < count; i++) n += v[i].iov_len;
    while (done < n) {
      ssize_t w = writev(fd, v, count);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
      for (size_t left = static_cast<size_t>(w); left > 0 && count > 0;) {
        const size_t step = left < v->iov_len ? left : v->iov_len;
        v->iov_base = static_cast<char *>(v->iov_base) + step;
        v->iov_len -= step;
        left -= step;
        if (v->iov_len == 0) v++, count--;
      }
    }
    file_len_ += done;
    *written = done;
    *asked = n;
    return done == n;
  }

  char *buf_ = nullptr;
  size_t len_ = 0;
  size_t file_len_ = 0;  // bytes written to the file so far, whole blocks
};

// ---- Request fields (cgi_query.cc) ----

// Whether a form field's decoded name may be stored under "Query.". Names
// whose last component is "FileHandle" or "FileName" are refused: those
// keys are the library's, and a forged one would hand out another field's
// upload or show a path of the client's choosing. So are names whose
// longest key, "Query." NAME and extra more bytes (an upload's
// ".FileHandle"), would pass 255 bytes. A refusal is logged (by
// warn_dropped_field, out of line: the check itself is inline, as every
// field of a request passes it).
[[gnu::cold]] void warn_dropped_field(std::string_view name, bool too_long);
inline bool field_name_allowed(std::string_view name, size_t extra) {
  // Only a name that ends in a component of either length can be refused
  // for it, which spares most names the search for their last ".".
  auto ends_in = [name](std::string_view key) {
    return name.ends_with(key) &&
           (name.size() == key.size() || name[name.size() - key.size() - 1] == '.');
  };
  if (ends_in("FileHandle") || ends_in("FileName")) {
    warn_dropped_field(name, false);
    return false;
  }
  if (sizeof("Query.") - 1 + name.size() + extra > 255) {
    warn_dropped_field(name, true);
    return false;
  }
  return true;
}

// Stores the form field name=value at "Query." name: the one way in for
// the query decoder and the multipart reader alike. value is a C string
// of value.size() bytes. A name that exists already is a repeat: the
// first time, the node's present value becomes its child "0"; every
// repeat then becomes the child named by the node's child count ("1",
// "2", ..., counting every child whatever its name), and the node itself
// takes the latest value. *query starts null and is set to the "Query"
// node once it exists, so that the fields after it are stored below that
// node instead of by a full key walked from the root. A name the tree
// refuses (an empty component, as in "a..b" or "x.") is logged and
// skipped; other errors of the tree are passed on. hint, from
// kel::hdf_prefetch_child on the "Query" node, spares hashing the name's
// first component again.
KELERR *store_query_field(CGI *cgi, HDF **query, std::string_view name, std::string_view value,
                          const kel::ChildHint *hint = nullptr);

// The name=value pairs of a query string or form body, decoded in place
// into "Query."; repeats as store_query_field stores them.
KELERR *_parse_query(CGI *cgi, char *query);
// A POST body of type application/x-www-form-urlencoded.
KELERR *_parse_post_form(CGI *cgi);
// "HTTP.Cookie" split under "Cookie".
KELERR *_parse_cookie(CGI *cgi);

// ---- Temporary upload files (rfc2388_upload.cc) ----

// When an upload file gets its name "DIR/cgi_upload.XXXXXX".
enum class UploadName {
  kNever,  // "Config.Upload.Unlink" 1: the file never has a name
  kNow,    // at creation (open_upload with unlink_now 0)
  kLater,  // by name_upload, once the request body has been read whole
};

// A temporary file being written for an upload. Until commit_upload it is
// not registered in the record, so no key can reach it. A file named later
// has no name while the body is read: created with O_TMPFILE where the
// file system allows it (and "Config.Upload.Anonymous" is not 0), else
// created by name and unlinked at once. A process killed mid-body thus
// leaves nothing on disk, and a part that fails leaves nothing behind. The
// destructor closes a file that was never committed and removes the name
// it may have had.
struct PendingUpload {
  FILE *fp = nullptr;
  UploadName naming = UploadName::kNever;
  bool anonymous = false;  // created with O_TMPFILE
  bool named = false;      // path is the file's name on disk
  char path[256] = "";
  PendingUpload() = default;
  PendingUpload(const PendingUpload &) = delete;
  PendingUpload &operator=(const PendingUpload &) = delete;
  ~PendingUpload() { discard(); }
  void discard();
};

// Creates the file in "Config.Upload.TmpDir" (default "/var/tmp"), open
// for reading and writing, mode 0600 and close-on-exec, named as naming
// says. Errors: KERR_SYSTEM "Unable to open temp file %s", "Unable to
// fdopen file %s".
KELERR *create_upload(CGI *cgi, UploadName naming, PendingUpload &up);

// A committed upload that is still to be named (UploadName::kLater). It
// does not own fp: the record does.
struct UnnamedUpload {
  FILE *fp = nullptr;
  bool anonymous = false;
  std::string path;  // the template, "DIR/cgi_upload.XXXXXX"
};

// Registers the file in upload_files (and a file named now in
// upload_paths); from then on the record owns it. A file to be named later
// is described in *unnamed, which may be null for the other kinds. On
// failure the file is discarded. Errors: KERR_NOMEM.
KELERR *commit_upload(CGI *cgi, PendingUpload &up, UnnamedUpload *unnamed = nullptr);

// Gives a committed file its name and registers the path in upload_paths,
// so that cgi_destroy removes it; *path receives the path as the list
// holds it. An O_TMPFILE file is linked into its directory; any other (or
// one the system refuses to link) is copied into a new file by that name,
// whose descriptor then takes the place of the old one under the same
// stream, left at the start of the file. Errors: KERR_SYSTEM "Unable to
// name temp file %s"; KERR_IO "Unable to copy temp file %s"; KERR_NOMEM.
KELERR *name_upload(CGI *cgi, const UnnamedUpload &u, const char **path);

// Writes past RLIMIT_FSIZE raise SIGXFSZ, whose default action kills the
// process with no response and (with "Config.Upload.Unlink" 0) a partial
// file left behind. While upload data is written the signal is ignored,
// so that the write fails with EFBIG and is reported as a short write;
// the disposition the program had is restored afterwards.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored();
  ~FileSizeSignalIgnored();
  FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
  FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;

 private:
  struct sigaction saved_;
  bool restore_;
};

// ---- Gateway (cgiwrap.cc) ----

// True when the body is read from the process's standard input (stdin)
// rather than through a host's read callback.
bool body_on_stdin();

// Whether the body may be read from standard input by position: no host
// read callback is set and stdin is a regular file. *offset receives the
// stream's position, the offset of the next byte a read would give.
bool stdin_file_offset(long long *offset);

// One positioned read of at most len bytes of standard input at offset,
// stdin's stream left as it is: the count, 0 at the end of the file, or
// -1 with errno set.
long long read_stdin_at(char *buf, size_t len, long long offset);

// Places stdin's stream at offset, after positioned reads, so that reads
// through it go on from there. False on failure, with errno set.
bool seek_stdin(long long offset);

// A count that grows with every response write that put out something:
// compared before and after a handler, it tells whether the handler wrote
// any of its answer.
unsigned long cgiwrap_writes();

// While it lives, writes do not count in cgiwrap_writes: a cookie line
// goes out before the header block it belongs to and is no answer yet, so
// a handler that fails after setting a cookie still gets the visitor page.
class UncountedWrites {
 public:
  UncountedWrites();
  ~UncountedWrites();
  UncountedWrites(const UncountedWrites &) = delete;
  UncountedWrites &operator=(const UncountedWrites &) = delete;

 private:
  unsigned long before_;
};

// ---- Body dispatch (cgi_body.cc) ----

// Frees the registered body parsers of the record.
void free_parse_handlers(CGI *cgi);

// ---- Debug views (cgi_debug_view.cc) ----

// True when "Config.DebugEnabled" is set and "Query.debug" equals the
// password stored at password_key, byte for byte.
bool password_gate(HDF *hdf, const char *password_key);

// Appends the dump of the request's tree without the password entries.
KELERR *dump_tree_safe(HDF *hdf, const char *prefix, STRING *str);

// Appends the HTML-escaped dump of the request's tree without the password
// entries, for a page.
KELERR *dump_tree_html(HDF *hdf, STRING *str);

// Appends the environment as "NAME = VALUE<br>" lines, name and value
// HTML-escaped, without the entries that reveal a password.
KELERR *append_environment(HDF *hdf, STRING *str);

// ---- HTML text (error pages, debug views) ----

// Hands text to put(bytes, length) in pieces, with "&", "<" and ">" written
// as their entities, so that request text shown as the content of an
// element stays text (quotes need no escape there; this is not for
// attribute values). Stops at the first error of put.
template <typename Put>
KELERR *put_html_text(const char *text, size_t len, Put put) {
  size_t from = 0;
  for (size_t i = 0; i < len; i++) {
    const char *entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: continue;
    }
    if (i > from)
      if (KELERR *err = put(text + from, i - from)) return err;
    if (KELERR *err = put(entity, strlen(entity))) return err;
    from = i + 1;
  }
  return len > from ? put(text + from, len - from) : nullptr;
}

// Appends text to str as put_html_text writes it.
KELERR *string_append_html(STRING *str, const char *text, size_t len);

// ---- Response writers (cgi_redirect.cc, cgi_cookie.cc) ----

// One response per request: the message of every response call made once
// the header block is out, and the checks of the flag (cgi may be null).
inline constexpr char kResponseSent[] = "The response has already been sent";
inline bool response_sent(const CGI *cgi) { return cgi != nullptr && cgi->response_sent; }
inline void mark_response_sent(CGI *cgi) {
  if (cgi != nullptr) cgi->response_sent = 1;
}
// Whether the request came over HTTPS, as the server's "HTTPS" variable
// (imported as "CGI.HTTPS") says: the scheme of a redirect's location and
// of the request's own origin, and whether the token cookie is Secure.
inline bool request_is_https(CGI *cgi) {
  return strcmp(hdf_get_value(cgi->hdf, "CGI.HTTPS", "off"), "on") == 0;
}

// cgi_output's pipeline. With a json_type the body is a JSON document
// sent as that Content-Type (cgi_output_json): compressed as a page is,
// but with no footer, stripping or debug view, and no charset.
KELERR *output_body(CGI *cgi, STRING *str, const char *json_type);

// The template function "json": the text as a JSON string with "<", ">"
// and "&" escaped too (CGI_JSON_HTML_SAFE), in a new string (free it).
// KERR_PARSE for a text that is not UTF-8, KERR_NOMEM.
KELERR *json_strfunc(const char *text, char **ret);

// A call that returns nothing logs its refusal, once, and drops it.
inline void log_refusal(KELERR *err) {
  kerr_log_error(err);
  kerr_ignore(&err);
}

// The page of cgi_error_response without its log line, for a caller that
// logs the error elsewhere (the FastCGI loop, to the request's own error
// stream).
void write_error_response(CGI *cgi, KELERR *err);

// Redirects, error pages and cookie lines report no write errors.
inline void discard_error(KELERR *err) { kerr_ignore(&err); }

// A header field value holds visible characters, spaces and tabs (RFC 7230
// section 3.2). Any other control byte is refused: CR and LF would end the
// line and let the rest of the text add header lines of its own (response
// splitting), and servers and clients disagree on what the others mean.
inline bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7f; }

inline bool has_header_control(const char *text) {
  if (text == nullptr) return false;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    if (is_control_byte(*p) && *p != '\t') return true;
  return false;
}

}  // namespace kel::cgi_detail
