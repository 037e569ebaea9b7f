// multipart/form-data bodies, part by part: plain fields into "Query.", file
// parts streamed into upload files and numbered per name, parse_rfc2388.
#include "cgi/rfc2388.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "cgi/cgi_internal.h"
#include "cgi/rfc2388_data_internal.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/rfc2388"

namespace kel::cgi_detail {

namespace {

// A file part's data, into its upload file through the body's block.
class FileSink final : public DataSink {
 public:
  FileSink(UploadBlock &block, FILE *fp, const char *filename)
      : block_(block), fp_(fp), filename_(filename) {
    wide = true;
  }

  KELERR *take(const char *bytes, size_t n) {
    size_t written = 0, asked = 0;
    if (!block_.append(fp_, bytes, n, &written, &asked)) [[unlikely]]
      return short_write(written, asked);
    return nullptr;
  }
  KELERR *over_limit() { return nullptr; }
  size_t wants() const { return block_.room(); }

  // Hands the last, partial block to the stream. The count reported on a
  // short write is that of the block.
  KELERR *finish() {
    size_t written = 0, asked = 0;
    if (!block_.finish(fp_, &written, &asked)) return short_write(written, asked);
    return nullptr;
  }

 private:
  KELERR *short_write(size_t written, size_t asked) {
    return KERR_RAISE_ERRNO(KERR_IO, "Short write on file %s upload %d < %d", filename_,
                            static_cast<int>(written), static_cast<int>(asked));
  }

  UploadBlock &block_;
  FILE *fp_;
  const char *filename_;
};

// A plain field's value, collected in memory, so that it may hold at most
// "Config.Upload.MaxFieldSize" bytes (0 or less: no limit); the line
// ending before the boundary arrives with the value but is not part of it.
// A value that the window holds whole stays there.
class ValueSink final : public DataSink {
 public:
  ValueSink(STRING &copy, const PartValue &name, int max_field)
      : copy_(copy), name_(name), max_field_(max_field) {
    limit = max_field > 0 ? max_field + 2LL : -1;
  }

  KELERR *take(const char *bytes, size_t n) {
    if (view_ && bytes == view_ + view_len_) {
      view_len_ += n;
      return nullptr;
    }
    if (!view_ && copy_.len == 0) {
      view_ = bytes;
      view_len_ = n;
      return nullptr;
    }
    if (KELERR *err = window_moves()) return err;
    return KERR_PASS(string_appendn(&copy_, bytes, static_cast<int>(n)));
  }
  KELERR *window_moves() {
    if (!view_) return nullptr;
    KELERR *err = string_appendn(&copy_, view_, static_cast<int>(view_len_));
    view_ = nullptr;
    return KERR_PASS(err);
  }
  KELERR *over_limit() {
    return KERR_RAISE(CGIRequestTooLarge,
                      "Form field %s exceeds Config.Upload.MaxFieldSize (%d bytes)", name_.get(),
                      max_field_);
  }

  // The value without its trailing white space (the line ending before
  // the boundary, and any spaces or empty lines the field itself ended
  // with), NUL-terminated, and its length in *len. A value in the window
  // is terminated there: the line ending after it is consumed.
  const char *trimmed(size_t *len) {
    char *p = view_ ? const_cast<char *>(view_) : copy_.buf;
    size_t n = view_ ? view_len_ : static_cast<size_t>(copy_.len);
    *len = 0;
    if (!p) return "";
    while (n > 0 && is_space(p[n - 1])) n--;
    p[n] = '\0';
    *len = n;
    return p;
  }

 private:
  STRING &copy_;
  const PartValue &name_;
  int max_field_;
  const char *view_ = nullptr;
  size_t view_len_ = 0;
};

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
// cgi_filehandle(cgi, "NAME.1") reaches the second file.
struct UploadNumber {
  int number = -1;  // the child for the new upload; -1: a name's first upload
  int copy = -1;    // the child that takes the keys node holds now; -1: none
};

UploadNumber _upload_number(HDF *node) {
  UploadNumber at;
  const char *handle = node ? hdf_get_value(node, "FileHandle", nullptr) : nullptr;
  if (!handle) return at;
  auto child = [node](int i) {
    char name[16];
    snprintf(name, sizeof name, "%d", i);
    return hdf_get_obj(node, name);
  };
  int next = 0;
  while (child(next)) next++;
  HDF *last = next > 0 ? child(next - 1) : nullptr;
  const char *last_handle = last ? hdf_get_value(last, "FileHandle", nullptr) : nullptr;
  if (!last_handle || strcmp(last_handle, handle) != 0) at.copy = next++;
  at.number = next;
  return at;
}

// Copies the keys of the upload that node holds to its child copy.
KELERR *_copy_upload_keys(HDF *node, int copy) {
  char name[16];
  snprintf(name, sizeof name, "%d", copy);
  return KERR_PASS(_set_upload_keys(node, name, hdf_obj_value(node),
                                    hdf_get_value(node, "Type", nullptr),
                                    hdf_get_value(node, "FileHandle", nullptr),
                                    hdf_get_value(node, "FileName", nullptr)));
}

// Whether "Query.NAME.N.FileHandle", the longest key of upload number N,
// fits in the 255 bytes that cgi_filehandle can look up.
bool _numbered_keys_fit(const char *key, int number) {
  char digits[16];
  const int n = snprintf(digits, sizeof digits, "%d", number);
  return strlen(key) + 1 + static_cast<size_t>(n) + strlen(".FileHandle") <= 255;
}

// Publishes a file part: the file rewound to its start, registered, and
// the client's filename, its type and the handle's position under
// "Query.NAME" and, for a repeated name, its number. A kept file is named
// only once the body has been read whole (_name_uploads), and its
// "FileName" keys are set then.
KELERR *_store_file(Body &b, const char *name, const char *filename, const char *type,
                    PendingUpload &up) {
  CGI *cgi = b.cgi;
  // The flush is the last write of the data; its failure means a file
  // that lacks its end.
  if (fflush(up.fp) != 0 || fseek(up.fp, 0, SEEK_SET) != 0) {
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to flush file %s upload", filename);
  }
  Key key_text("Query.", name);
  const char *key = key_text.c_str();
  HDF *node = hdf_get_obj(cgi->hdf, key);
  const UploadNumber at = _upload_number(node);
  // An upload whose numbered keys cgi_filehandle could not reach is
  // skipped whole, as a first upload whose keys would not fit is.
  if (at.number >= 0 && !_numbered_keys_fit(key, at.number)) {
    ke_warn("Dropped upload %.64s...: its numbered keys would pass 255 bytes", key);
    up.discard();
    return nullptr;
  }
  KELERR *err = nullptr;
  if (at.copy >= 0) {
    const int moved = hdf_get_int_value(node, "FileHandle", -1);
    err = _copy_upload_keys(node, at.copy);
    for (auto it = b.unnamed.rbegin(); !err && it != b.unnamed.rend(); ++it) {
      if (it->handle != moved) continue;
      it->number = at.copy;
      break;
    }
    if (err) return KERR_PASS(err);
  }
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
  Body::Unnamed unnamed;
  if (!err) err = commit_upload(cgi, up, &unnamed.file);
  if (err) return KERR_PASS(err);
  const int handle_number = uListLength(cgi->upload_files);
  const bool kept = unnamed.file.fp != nullptr;
  if (kept) {
    unnamed.handle = handle_number;
    unnamed.number = at.number;
    try {
      unnamed.key = key;
      b.unnamed.push_back(std::move(unnamed));
    } catch (const std::bad_alloc &) {
      return KERR_RAISE(KERR_NOMEM, "Unable to allocate upload path %s", key);
    }
  }
  char handle[16];
  snprintf(handle, sizeof handle, "%d", handle_number);
  err = _set_upload_keys(cgi->hdf, key, filename, type, handle, nullptr);
  char child[16];
  snprintf(child, sizeof child, "%d", at.number);
  if (!err && at.number >= 0)
    err = _set_upload_keys(hdf_get_obj(cgi->hdf, key), child, filename, type, handle, nullptr);
  // A kept file's "FileName" node is there from the start, without a value
  // until the file is named, so that the node has the children it had when
  // paths were set at once (a plain field of the same name is numbered by
  // their count).
  if (!err && kept) {
    HDF *node_now = hdf_get_obj(cgi->hdf, key);
    err = hdf_set_value(node_now, "FileName", nullptr);
    if (!err && at.number >= 0) err = hdf_set_value(hdf_get_obj(node_now, child), "FileName", nullptr);
  }
  return KERR_PASS(err);
}

// Names the kept uploads, once the body has been read whole, and sets
// their "FileName" keys: at the child that holds each, and at
// "Query.NAME" for the latest upload of a name.
KELERR *_name_uploads(Body &b) {
  CGI *cgi = b.cgi;
  for (const Body::Unnamed &u : b.unnamed) {
    const char *path = nullptr;
    KELERR *err = name_upload(cgi, u.file, &path);
    HDF *node = err ? nullptr : hdf_get_obj(cgi->hdf, u.key.c_str());
    if (!err && node && hdf_get_int_value(node, "FileHandle", -1) == u.handle)
      err = hdf_set_value(node, "FileName", path);
    if (!err && node && u.number >= 0) {
      char child[32];
      snprintf(child, sizeof child, "%d.FileName", u.number);
      err = hdf_set_value(node, child, path);
    }
    if (err) return KERR_PASS(err);
  }
  b.unnamed.clear();
  return nullptr;
}

// Reads a file part's data into a new upload file and publishes it; with
// keep false, or when the body ends before the part does, consumes the
// data unstored. A part without a name still gets its file, registered
// and never named, so that the handles of the uploads after it count
// every file part of the body.
KELERR *_read_file_part(Body &b, bool keep) {
  PartHeaders &h = b.headers;
  const bool nameless = !h.name.present;
  PendingUpload up;
  if (keep || nameless) {
    if (!b.block.allocate()) return KERR_RAISE(KERR_NOMEM, "Unable to allocate upload buffer");
    const UploadName naming =
        b.unlink_now == 0 && !nameless ? UploadName::kLater : UploadName::kNever;
    if (KELERR *err = create_upload(b.cgi, naming, up)) return KERR_PASS(err);
  }
  if (!up.fp) {
    Discard none;
    return KERR_PASS(_read_part_data(b, none));
  }
  FileSink sink(b.block, up.fp, h.filename.get());
  KELERR *err = _read_part_data(b, sink);
  if (!err) err = sink.finish();
  if (err || (b.done && !b.closed)) return KERR_PASS(err);
  if (nameless) {
    if (fflush(up.fp) != 0 || fseek(up.fp, 0, SEEK_SET) != 0)
      return KERR_RAISE_ERRNO(KERR_IO, "Unable to flush file %s upload", h.filename.get());
    return KERR_PASS(commit_upload(b.cgi, up));
  }
  return KERR_PASS(_store_file(b, h.name.get(), h.filename.get(), h.type.get(), up));
}

// Reads a plain field's value and stores it; with keep false, or when the
// body ends before the part does, consumes the value unstored.
KELERR *_read_field_part(Body &b, bool keep) {
  PartHeaders &h = b.headers;
  _empty(b.line);
  ValueSink sink(b.line, h.name, b.max_field);
  Discard none;
  KELERR *err = keep ? _read_part_data(b, sink) : _read_part_data(b, none);
  if (err || !keep || (b.done && !b.closed)) return KERR_PASS(err);
  size_t len = 0;
  const char *value = sink.trimmed(&len);
  if (b.cgi->ignore_empty_form_vars && len == 0) return nullptr;
  const std::string_view name(h.name.get(), h.name.size());
  return KERR_PASS(store_query_field(b.cgi, &b.query, name, std::string_view(value, len)));
}

// Reads one part, from just after its separator line through the next
// boundary line. A part without a "name" attribute, or with one that
// field_name_allowed or the tree refuses, is consumed and stored nowhere
// (a refusal is logged); a part cut off by the end of the body is consumed
// and stores nothing (its file is discarded), and parse_rfc2388 reports
// the cut.
KELERR *_read_part(Body &b) {
  // Every part costs a header block and perhaps an open file; their
  // number has a bound. They are counted without one too, for the
  // estimate of parse_rfc2388.
  if (b.parts < INT_MAX) b.parts++;
  if (b.max_parts > 0 && b.parts > b.max_parts) {
    return KERR_RAISE(CGIRequestTooLarge,
                      "Multipart body has more than Config.Upload.MaxParts (%d) parts",
                      b.max_parts);
  }
  if (KELERR *err = _read_part_headers(b)) return KERR_PASS(err);
  const PartHeaders &h = b.headers;
  const bool file = h.filename.present;
  const bool keep =
      h.name.present && field_name_allowed(std::string_view(h.name.get(), h.name.size()),
                                           file ? strlen(".FileHandle") : 0);
  return KERR_PASS(file ? _read_file_part(b, keep) : _read_field_part(b, keep));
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
  if (_progress_cancels(cgi, cgi->body_read)) return KERR_RAISE(CGIUploadCancelled, "Upload Cancelled");

  char *boundary = nullptr;
  KELERR *err = _header_attr(ctype, "boundary", &boundary);
  if (err) return KERR_PASS(err);
  kel::CharPtr boundary_guard(boundary);

  Body b;
  b.cgi = cgi;
  b.max_parts = hdf_get_int_value(cgi->hdf, "Config.Upload.MaxParts", kDefaultMaxParts);
  b.max_field = hdf_get_int_value(cgi->hdf, "Config.Upload.MaxFieldSize", kDefaultMaxFieldSize);
  b.max_header =
      hdf_get_int_value(cgi->hdf, "Config.Upload.MaxHeaderSize", kDefaultMaxHeaderSize);
  b.unlink_now = hdf_get_int_value(cgi->hdf, "Config.Upload.Unlink", 1);
  err = _body_begin(b, boundary);
  if (!err) err = _find_boundary(b);
  // After the first parts, the bytes they took (those read, less those
  // waiting in the window) tell roughly how many are to come: the "Query"
  // node's index is sized for them once, instead of doubling as they
  // arrive.
  constexpr int kSample = 64;
  while (!err && !b.done) {
    if (b.parts == kSample && cgi->body_expected > 0) {
      long long taken = std::max(cgi->body_read - static_cast<long long>(b.len - b.pos), 1LL);
      long long estimate = kSample * cgi->body_expected / taken;
      kel::hdf_expect_children(hdf_get_obj(cgi->hdf, "Query"),
                               static_cast<size_t>(std::min(estimate, 1LL << 20)));
    }
    err = _read_part(b);
  }
  // A body without its closing line may have lost any number of parts,
  // and the last part read may be a fragment.
  if (!err && !b.closed) {
    err = KERR_RAISE(KERR_IO, "Multipart body ends before its closing boundary");
  }
  KELERR *end = _narrow_window(b);
  if (err) {
    kerr_ignore(&end);
  } else {
    err = end;
  }
  // Kept uploads get their names only now, when nothing more is to be
  // read: a program killed while the body comes in (a server sends
  // SIGTERM when the client goes away) leaves none behind. After an error
  // they stay nameless, reachable by their handles alone.
  if (!err) err = _name_uploads(b);
  return KERR_PASS(err);
}
