// Body dispatch: the registered body parsers, cgi_parse choosing between
// them and the built-in readers, and the PUT body copied to a temporary file.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cgi/cgi_internal.h"
#include "cgi/rfc2388.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/cgi_body"

namespace {

using kel::cgi_detail::UploadBlock;

// Takes got bytes read into the block, writing it when it is full; with
// last set, hands the rest to the stream.
KELERR *_write_put_block(FILE *fp, UploadBlock &block, size_t got, bool last) {
  size_t written = 0, asked = 0;
  bool ok = last ? block.finish(fp, &written, &asked) : block.commit(fp, got, &written, &asked);
  if (!ok) {
    return KERR_RAISE_ERRNO(KERR_IO, "Short write on PUT: %d < %d", static_cast<int>(written),
                            static_cast<int>(asked));
  }
  return nullptr;
}

// The body of a PUT request, copied unchanged into a temporary file that
// is registered (and, when kept, named) only once the whole body is in it.
// Reads take at most 4096 bytes, straight into the block that gathers them
// (UploadBlock), so that the file is written in large pieces.
KELERR *_parse_put(CGI *cgi) {
  constexpr int kReadSize = 4096;
  int unlink_now = hdf_get_int_value(cgi->hdf, "Config.Upload.Unlink", 1);
  long long length = kel::cgi_detail::content_length(cgi->hdf);
  if (length <= 0) {
    // Nothing to read: an empty file, registered, that no key names.
    FILE *fp = nullptr;
    return KERR_PASS(open_upload(cgi, unlink_now, &fp));
  }
  kel::cgi_detail::FileSizeSignalIgnored file_size_signal;
  using kel::cgi_detail::UploadName;
  kel::cgi_detail::PendingUpload up;
  KELERR *err = kel::cgi_detail::create_upload(
      cgi, unlink_now ? UploadName::kNever : UploadName::kLater, up);
  if (err) return KERR_PASS(err);
  FILE *fp = up.fp;
  cgi->body_expected = length;
  UploadBlock block;
  if (!block.allocate()) return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory for PUT input");

  long long copied = 0;
  while (copied < length) {
    int want = kReadSize;
    if (length - copied < want) want = static_cast<int>(length - copied);
    if (block.room() < static_cast<size_t>(want)) want = static_cast<int>(block.room());
    int got = 0;
    cgiwrap_read(block.space(), want, &got);
    if (got <= 0) {
      // Counts are 64-bit: a body announced past 2 GiB that ends early is
      // as short as any other. Only the host's read callback reports a
      // failure, by its result.
      if (got < 0) {
        return KERR_RAISE(KERR_IO, "Short read on PUT input (%lld < %lld): read_cb returned %d",
                          copied, length, got);
      }
      return KERR_RAISE(KERR_IO, "Short read on PUT input (%lld < %lld)", copied, length);
    }
    copied += got;
    cgi->body_read += got;
    if ((err = _write_put_block(fp, block, static_cast<size_t>(got), false))) return KERR_PASS(err);
  }
  if ((err = _write_put_block(fp, block, 0, true))) return KERR_PASS(err);
  if (fflush(fp) != 0 || fseek(fp, 0, SEEK_SET) != 0) {
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to flush PUT upload");
  }
  kel::cgi_detail::UnnamedUpload unnamed;
  if ((err = kel::cgi_detail::commit_upload(cgi, up, &unnamed))) return KERR_PASS(err);
  const char *kept_path = nullptr;
  if (unnamed.fp && (err = kel::cgi_detail::name_upload(cgi, unnamed, &kept_path)))
    return KERR_PASS(err);

  const char *path_info = hdf_get_value(cgi->hdf, "CGI.PathInfo", nullptr);
  if (path_info) err = hdf_set_value(cgi->hdf, "PUT", path_info);
  const char *type = hdf_get_value(cgi->hdf, "CGI.ContentType", nullptr);
  if (!err && type) err = hdf_set_value(cgi->hdf, "PUT.Type", type);
  if (!err) err = hdf_set_int_value(cgi->hdf, "PUT.FileHandle", uListLength(cgi->upload_files));
  if (!err && kept_path) err = hdf_set_value(cgi->hdf, "PUT.FileName", kept_path);
  return KERR_PASS(err);
}

// Reads LEFT bytes of the body and drops them. The buffer lives in a frame
// of its own, made only when there is a body to drain: in the caller it
// would move the stack 16 KiB down for every request, and the calls made
// below it would touch a stack page that a GET never needs otherwise.
[[gnu::noinline]] void read_and_drop(CGI *cgi, long long left) {
  char buf[16384];
  while (left > 0) {
    int got = 0;
    cgiwrap_read(buf, left < static_cast<long long>(sizeof buf) ? static_cast<int>(left)
                                                                  : static_cast<int>(sizeof buf),
                 &got);
    if (got <= 0) break;
    cgi->body_read += got;
    left -= got;
  }
}

}  // namespace

namespace kel::cgi_detail {

void free_parse_handlers(CGI *cgi) {
  PARSE_HANDLER *handler = cgi->parse_handlers;
  while (handler) {
    PARSE_HANDLER *next = handler->next_entry;
    free(handler->method_pattern);
    free(handler->type_pattern);
    free(handler);
    handler = next;
  }
  cgi->parse_handlers = nullptr;
}

}  // namespace kel::cgi_detail

void cgi_drain_body(CGI *cgi) {
  constexpr int kDefaultDrainLimit = 16 * 1048576;
  if (!cgi || !cgi->hdf) return;
  long long announced = kel::cgi_detail::content_length(cgi->hdf);
  // The body has been seen to: an answer that follows is not warned that
  // nobody read it.
  if (cgi->body_expected == 0) cgi->body_expected = announced;
  long long left = announced - cgi->body_read;
  if (announced <= 0 || left <= 0) return;
  int limit = hdf_get_int_value(cgi->hdf, "Config.Upload.DrainLimit", kDefaultDrainLimit);
  if (limit <= 0) return;
  if (left > limit) {
    ke_warn("Request body left unread: %lld bytes, more than Config.Upload.DrainLimit (%d)", left,
            limit);
    return;
  }
  read_and_drop(cgi, left);
}

KELERR *cgi_register_parse_cb(CGI *cgi, const char *method, const char *ctype,
                              void *rock, CGI_PARSE_CB parse_cb) {
  if (!method || !ctype) {
    return KERR_RAISE(KERR_ASSERT, "method and type must not be NULL to register cb");
  }
  auto *handler = static_cast<PARSE_HANDLER *>(kel_calloc(1, sizeof(PARSE_HANDLER)));
  if (handler) {
    handler->method_pattern = kel_strdup(method);
    handler->type_pattern = kel_strdup(ctype);
  }
  if (!handler || !handler->method_pattern || !handler->type_pattern) {
    if (handler) {
      free(handler->method_pattern);
      free(handler->type_pattern);
      free(handler);
    }
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory to register parse cb");
  }
  handler->any_method = strcmp(method, "*") == 0;
  handler->any_type = strcmp(ctype, "*") == 0;
  handler->cb_data = rock;
  handler->body_cb = parse_cb;
  handler->next_entry = cgi->parse_handlers;
  cgi->parse_handlers = handler;
  return nullptr;
}

KELERR *cgi_parse(CGI *cgi) {
  // Recorded before any parser runs, so that the answer can tell a body
  // that was handed to the parsers from one that nobody looked at.
  if (cgi->body_expected == 0) cgi->body_expected = kel::cgi_detail::content_length(cgi->hdf);
  // Method and type are read again after every parser: a parser may
  // change the tree, and with it the strings it was handed.
  auto method = [cgi] { return hdf_get_value(cgi->hdf, "CGI.RequestMethod", "GET"); };
  auto type = [cgi] { return hdf_get_value(cgi->hdf, "CGI.ContentType", nullptr); };

  for (PARSE_HANDLER *h = cgi->parse_handlers; h; h = h->next_entry) {
    const char *m = method(), *t = type();
    if (!h->any_method && strcasecmp(h->method_pattern, m) != 0) continue;
    if (!h->any_type && (!t || strcasecmp(h->type_pattern, t) != 0)) continue;
    KELERR *err = h->body_cb(cgi, const_cast<char *>(m), const_cast<char *>(t), h->cb_data);
    if (err && !kerr_handle(&err, CGIParseNotHandled)) return KERR_PASS(err);
  }

  // A body that a parser has read whole (one of the library's own, which
  // count what they read) is not read again.
  long long announced = kel::cgi_detail::content_length(cgi->hdf);
  if (cgi->body_read > 0 && cgi->body_read >= announced) return nullptr;
  const char *m = method(), *t = type();
  KELERR *err = nullptr;
  if (strcmp(m, "POST") == 0) {
    // By media type, so that "application/x-www-form-urlencoded;
    // charset=UTF-8", as fetch() sends it, is a form body too.
    if (kel::media_type_is(t, "application/x-www-form-urlencoded")) {
      err = kel::cgi_detail::_parse_post_form(cgi);
    } else if (kel::media_type_is(t, "multipart/form-data")) {
      err = parse_rfc2388(cgi);
    }
  } else if (strcmp(m, "PUT") == 0) {
    err = _parse_put(cgi);
  }
  return KERR_PASS(err);
}
