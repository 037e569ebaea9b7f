// The response: the header block described by "cgiout", the choice and
// framing of gzip or raw deflate, and cgi_output's pipeline for a page.
#include <strings.h>
#include <zlib.h>
#if KEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <climits>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cgi/cgi_internal.h"
#include "cgi/cgi_keys_internal.h"
#include "cgi/resident_internal.h"
#include "util/ascii_internal.h"

#define KERR_SOURCE "cgi/cgi_output"

namespace {

// RFC 1952: the first two bytes of every gzip member.
const unsigned char gz_magic[2] = {0x1f, 0x8b};

// vary: the body depends on the client's Accept-Encoding, so a shared cache
// must keep one copy per value of it (RFC 7231 section 7.1.4). A type
// given here is the whole Content-Type line's value, in place of
// "cgiout.ContentType" and "cgiout.charset".
KELERR *cgi_headers(CGI *cgi, bool vary, const char *type) {
  HDF *hdf = cgi->hdf;
  if (hdf_get_int_value(hdf, "Config.NoCache", 0)) {
    if (KELERR *err = cgiwrap_writef("Pragma: no-cache\r\n")) return KERR_PASS(err);
    if (KELERR *err = cgiwrap_writef("Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"))
      return KERR_PASS(err);
    if (KELERR *err = cgiwrap_writef(
            "Cache-control: no-cache, must-revalidate, no-cache=\"Set-Cookie\", "
            "private\r\n"))
      return KERR_PASS(err);
  }
  const char *vary_line = vary ? "Vary: Accept-Encoding\r\n" : "";
  HDF *out = hdf_get_obj(hdf, "cgiout");
  if (out == nullptr)
    return KERR_PASS(cgiwrap_writef("%sContent-Type: %s\r\n\r\n", vary_line,
                                    type ? type : "text/html"));
  if (const char *status = hdf_get_value(out, "Status", nullptr))
    if (KELERR *err = cgiwrap_writef("Status: %s\r\n", status)) return KERR_PASS(err);
  if (const char *location = hdf_get_value(out, "Location", nullptr))
    if (KELERR *err = cgiwrap_writef("Location: %s\r\n", location))
      return KERR_PASS(err);
  if (HDF *other = hdf_get_obj(out, "other")) {
    for (HDF *line = hdf_obj_child(other); line; line = hdf_obj_next(line)) {
      // A child that only holds children of its own is no header line.
      const char *value = hdf_obj_value(line);
      if (value == nullptr) continue;
      if (KELERR *err = cgiwrap_writef("%s\r\n", value)) return KERR_PASS(err);
    }
  }
  if (type) return KERR_PASS(cgiwrap_writef("%sContent-Type: %s\r\n\r\n", vary_line, type));
  const char *charset = hdf_get_value(out, "charset", nullptr);
  const char *ctype = hdf_get_value(out, "ContentType", "text/html");
  if (charset)
    return KERR_PASS(cgiwrap_writef("%sContent-Type: %s; charset=%s\r\n\r\n",
                                    vary_line, ctype, charset));
  return KERR_PASS(cgiwrap_writef("%sContent-Type: %s\r\n\r\n", vary_line, ctype));
}

// Every value under "cgiout" that cgi_headers would write is checked before
// the response begins, so that a bad one leaves nothing half written. A
// value holding a control byte other than a tab is refused (it could end
// its line and add lines of its own). A line of "cgiout.other" must also
// not be empty, which would end the header block, nor begin with a blank,
// which would continue the line before it (RFC 7230 section 3.2.4).
KELERR *check_header_values(HDF *hdf) {
  HDF *out = hdf_get_obj(hdf, "cgiout");
  if (out == nullptr) return nullptr;
  for (const char *key : {"Status", "Location", "ContentType", "charset"})
    if (kel::cgi_detail::has_header_control(hdf_get_value(out, key, nullptr)))
      return KERR_RAISE(KERR_ASSERT, "Header value cgiout.%s holds a control byte",
                        key);
  HDF *other = hdf_get_obj(out, "other");
  for (HDF *line = other ? hdf_obj_child(other) : nullptr; line;
       line = hdf_obj_next(line)) {
    const char *value = hdf_obj_value(line);
    if (value == nullptr) continue;
    if (kel::cgi_detail::has_header_control(value))
      return KERR_RAISE(KERR_ASSERT,
                        "Header value cgiout.other.%s holds a control byte",
                        hdf_obj_name(line));
    if (value[0] == '\0' || kel::is_blank(value[0]))
      return KERR_RAISE(KERR_ASSERT,
                        "Header line cgiout.other.%s is empty or begins with a blank",
                        hdf_obj_name(line));
  }
  return nullptr;
}

// Pages up to this size go to zlib with a state sized to the page, larger
// ones to libdeflate where the library has it. A CGI process compresses
// one page and maps its compressor's state fresh, page by page of memory,
// so for a small page the cost is the state it touches: libdeflate clears
// hash tables sized for megabytes before its first byte, zlib sized to a
// page of a few kilobytes clears a small fraction of that. Up to this size
// zlib's stream is also the shorter one on prose and code, where
// libdeflate's level 6 often loses by a few bytes; past it libdeflate's
// speed outweighs its state, and on markup its stream is the shorter
// (bench/compress_sizes, docs/benchmarks.md). A FastCGI process, which
// keeps its compressor's state from page to page, gives every page to
// libdeflate: the state is made once there, and libdeflate takes fewer
// instructions per page at every size.
#if KEL_HAVE_LIBDEFLATE
constexpr size_t kSmallPage = 32 << 10;

bool use_libdeflate(const kel::cgi_detail::PageCompressor *kept, size_t len) {
  return kept != nullptr || len > kSmallPage;
}
#endif

// zlib's settings for a page of len bytes, at level 6. windowBits sizes
// the window and the chain of earlier positions; memLevel sizes the hash
// table and the block's buffer of symbols (1 << (memLevel + 6) of them). A
// window that holds the whole page and zlib's lookahead still reaches
// every earlier byte, and a symbol buffer that holds one symbol per byte
// keeps the page in one block, as the largest settings do; a smaller one
// would cut the page into blocks and lengthen the stream. The smallest
// settings that do both.
void zlib_settings(size_t len, int *window_bits, int *mem_level) {
  // zlib keeps MIN_LOOKAHEAD (258 + 3 + 1) bytes ahead of the match.
  constexpr size_t kLookahead = 262;
  int w = 9;
  while (w < MAX_WBITS && (size_t{1} << w) < len + kLookahead) w++;
  // deflateInit's memLevel, the most the page ever needs here.
  constexpr int kDefaultMemLevel = 8;
  int m = 1;
  while (m < kDefaultMemLevel && (size_t{1} << (m + 6)) < len) m++;
  *window_bits = w;
  *mem_level = m;
}

// A raw deflate stream (RFC 1951) without the zlib header and Adler-32
// trailer, which gzip wraps in its own. Both backends write it at level 6;
// the messages are zlib's in both cases, so that a failure reads the same
// whichever backend met it. With kept (a FastCGI process) the state is
// the one the process keeps; without, it is made for this page alone.
KELERR *cgi_compress(kel::cgi_detail::PageCompressor *kept, STRING *str, char *obuf, int *olen) {
  if (*olen < 0) return KERR_RAISE(KERR_NOMEM, "Destination too big: %d", *olen);
  const size_t len = static_cast<size_t>(str->len);
#if KEL_HAVE_LIBDEFLATE
  if (use_libdeflate(kept, len)) {
    libdeflate_compressor *compressor =
        kept ? kept->libdeflate() : libdeflate_alloc_compressor(6);
    if (!compressor)
      return KERR_RAISE(KERR_SYSTEM, "deflateInit2 returned %d", Z_MEM_ERROR);
    size_t n = libdeflate_deflate_compress(compressor, str->buf, len, obuf,
                                           static_cast<size_t>(*olen));
    if (!kept) libdeflate_free_compressor(compressor);
    // libdeflate says 0 when the stream does not fit; zlib's single deflate
    // call then stops with Z_OK and a full buffer.
    if (n == 0) return KERR_RAISE(KERR_SYSTEM, "deflate returned %d", Z_OK);
    *olen = static_cast<int>(n);
    return nullptr;
  }
#endif
  z_stream own;
  z_stream *stream = &own;
  int rc;
  if (kept) {
    stream = kept->zlib(&rc);
  } else {
    memset(&own, 0, sizeof own);
    int window_bits, mem_level;
    zlib_settings(len, &window_bits, &mem_level);
    // Negative window bits: raw deflate.
    rc = deflateInit2(&own, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -window_bits, mem_level,
                      Z_DEFAULT_STRATEGY);
  }
  if (rc != Z_OK) return KERR_RAISE(KERR_SYSTEM, "deflateInit2 returned %d", rc);
  stream->next_in = reinterpret_cast<Bytef *>(str->buf);
  stream->avail_in = static_cast<uInt>(len);
  stream->next_out = reinterpret_cast<Bytef *>(obuf);
  stream->avail_out = static_cast<uInt>(*olen);
  rc = deflate(stream, Z_FINISH);
  const uLong total = stream->total_out;
  if (!kept) deflateEnd(&own);
  if (rc != Z_STREAM_END) return KERR_RAISE(KERR_SYSTEM, "deflate returned %d", rc);
  *olen = static_cast<int>(total);
  return nullptr;
}

// The compressor state of the FastCGI process answering this request, or
// null (plain CGI: the state is made for the one page).
kel::cgi_detail::PageCompressor *kept_compressor() {
  kel::cgi_detail::Resident *resident = kel::cgi_detail::current_resident();
  return resident ? &resident->compressor : nullptr;
}

// The most that cgi_compress can write for len bytes of page.
size_t compress_bound([[maybe_unused]] const kel::cgi_detail::PageCompressor *kept, size_t len) {
#if KEL_HAVE_LIBDEFLATE
  if (use_libdeflate(kept, len)) return libdeflate_deflate_compress_bound(nullptr, len);
#endif
  // Without a stream zlib gives its bound for any settings, which covers
  // raw deflate too.
  return deflateBound(nullptr, static_cast<uLong>(len));
}

// The CRC-32 of RFC 1952 (the one zlib's crc32 computes) of the page.
// libdeflate's is faster but probes the processor on its first call,
// which a small page does not repay.
uLong page_crc32([[maybe_unused]] const kel::cgi_detail::PageCompressor *kept, const STRING *str) {
  const size_t len = static_cast<size_t>(str->len);
#if KEL_HAVE_LIBDEFLATE
  if (use_libdeflate(kept, len)) return libdeflate_crc32(0, str->buf, len);
#endif
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef *>(str->buf),
               static_cast<uInt>(len));
}

}  // namespace

namespace kel::cgi_detail {

// zlib's largest settings, which serve a page of any size (zlib_settings
// sizes a state for one page so that it writes the stream these write),
// reset for each page instead of made again.
z_stream *PageCompressor::zlib(int *rc) {
  if (zlib_ready_) {
    *rc = deflateReset(&zlib_);
  } else {
    *rc = deflateInit2(&zlib_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                       Z_DEFAULT_STRATEGY);
    zlib_ready_ = *rc == Z_OK;
  }
  return *rc == Z_OK ? &zlib_ : nullptr;
}

libdeflate_compressor *PageCompressor::libdeflate() {
#if KEL_HAVE_LIBDEFLATE
  if (!libdeflate_) libdeflate_ = libdeflate_alloc_compressor(6);
#endif
  return libdeflate_;
}

PageCompressor::~PageCompressor() {
  if (zlib_ready_) deflateEnd(&zlib_);
#if KEL_HAVE_LIBDEFLATE
  libdeflate_free_compressor(libdeflate_);
#endif
}

}  // namespace kel::cgi_detail

namespace {

enum class Encoding { None, Gzip, Deflate };

// True when one piece of Accept-Encoding carries a weight of zero ("gzip;q=0",
// "gzip; q=0.000"): the client refuses that coding (RFC 7231 section 5.3.4).
bool weight_is_zero(std::string_view piece) {
  size_t semi = piece.find(';');
  while (semi != std::string_view::npos) {
    piece.remove_prefix(semi + 1);
    semi = piece.find(';');
    std::string_view param = kel::trim_blank(piece.substr(0, semi));
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) continue;
    param = kel::trim_blank(param.substr(1));
    if (param.empty() || param[0] != '=') continue;
    std::string_view q = kel::trim_blank(param.substr(1));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (q.empty() || q[0] != '0') return false;
    if (q.size() == 1) return true;
    if (q[1] != '.' || q.size() > 5) return false;
    return q.find_first_not_of('0', 2) == std::string_view::npos;
  }
  return false;
}

KELERR *choose_encoding(HDF *hdf, Encoding *enc) {
  *enc = Encoding::None;
  char *accept = nullptr;
  if (KELERR *err = hdf_get_copy(hdf, "HTTP.AcceptEncoding", &accept, nullptr))
    return KERR_PASS(err);
  Encoding choice = Encoding::None;
  if (accept) {
    char *save = nullptr;
    for (char *piece = strtok_r(accept, ",", &save); piece;
         piece = strtok_r(nullptr, ",", &save)) {
      // A coding the client lists with q=0 is never chosen.
      if (weight_is_zero(piece)) continue;
      if (strstr(piece, "deflate")) {
        choice = Encoding::Deflate;
        break;
      }
      if (strstr(piece, "gzip")) choice = Encoding::Gzip;
    }
    free(accept);
  }
  const char *agent = hdf_get_value(hdf, "HTTP.UserAgent", nullptr);
  if (agent == nullptr) return nullptr;
  if (strstr(agent, "MSIE 4") || strstr(agent, "MSIE 5") ||
      strstr(agent, "MSIE 6")) {
    const char *accept_types = hdf_get_value(hdf, "HTTP.Accept", nullptr);
    if (accept_types && strcmp(accept_types, "*/*") == 0) return nullptr;
  } else if (strncasecmp(agent, "mozilla/5.", 10) != 0) {
    return nullptr;
  }
  *enc = choice;
  return nullptr;
}

void put_le32(unsigned char *p, uLong v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

}  // namespace

KELERR *cgi_output(CGI *cgi, STRING *str) {
  return KERR_PASS(kel::cgi_detail::output_body(cgi, str, nullptr));
}

KELERR *kel::cgi_detail::output_body(CGI *cgi, STRING *str, const char *json_type) {
  if (kel::cgi_detail::response_sent(cgi))
    return KERR_RAISE(KERR_ASSERT, "%s", kel::cgi_detail::kResponseSent);
  kel::cgi_detail::answer_begins(cgi, kel::cgi_detail::Answer::kPage);
  HDF *hdf = cgi->hdf;
  if (KELERR *err = check_header_values(hdf)) return KERR_PASS(err);
  const double end_time = ke_timef();
  // A page with parameters ("text/html; charset=utf-8") is HTML too; a
  // JSON answer never is, whatever cgiout.ContentType says.
  const bool is_html = !json_type &&
      kel::media_type_is(hdf_get_value(hdf, "cgiout.ContentType", "text/html"), "text/html");

  Encoding enc = Encoding::None;
  const bool may_compress =
      (is_html || json_type) && hdf_get_int_value(hdf, "Config.CompressionEnabled", 0);
  if (may_compress)
    if (KELERR *err = choose_encoding(hdf, &enc)) return KERR_PASS(err);

  // The footer, stripping and debug view are HTML's alone; other answers
  // (JSON among them) do not look their settings up.
  if (is_html) {
    const bool debug = kel::cgi_detail::password_gate(hdf, "Config.DebugPassword");
    const int use_footer = hdf_get_int_value(hdf, "Config.TimeFooter", 1);
    const int ws_strip_level = hdf_get_int_value(hdf, "Config.WhiteSpaceStrip", 1);
    if (use_footer) {
      char footer[50];
      snprintf(footer, sizeof footer, "\n<!-- %5.3f:%d -->\n",
               end_time - cgi->time_start, enc != Encoding::None ? 1 : 0);
      if (KELERR *err = string_append(str, footer)) return KERR_PASS(err);
    }
    if (ws_strip_level) cgi_html_ws_strip(str, ws_strip_level);
    if (debug) {
      KELERR *err = string_append(str, "<hr>");
      if (!err) err = kel::cgi_detail::append_environment(hdf, str);
      if (!err) err = string_append(str, "<pre>");
      if (!err) err = kel::cgi_detail::dump_tree_html(hdf, str);
      if (err) return KERR_PASS(err);
    }
  }

  kel::cgi_detail::PageCompressor *const kept = kept_compressor();
  kel::CharPtr obuf;
  int olen = 0;
  uLong crc = 0;
  if (enc != Encoding::None) {
    // The compressor's bound, or twice the body when that is less (a tiny
    // page, whose stream may then not fit, and goes out as it is). Twice
    // the body is computed wide: a body of 1 GiB or more has no work
    // buffer that an int can describe, so it goes out uncompressed (and
    // its CRC-32, which only a compressed body needs, is not computed).
    long long want = 2LL * str->len;
    if (want <= INT_MAX) {
      long long bound =
          static_cast<long long>(compress_bound(kept, static_cast<size_t>(str->len)));
      if (bound < want) want = bound;
      olen = static_cast<int>(want);
      obuf.reset(static_cast<char *>(kel_malloc(want > 0 ? want : 1)));
    }
    if (obuf != nullptr && enc == Encoding::Gzip) {
      crc = page_crc32(kept, str);
    }
    if (obuf == nullptr) {
      enc = Encoding::None;
    } else if (KELERR *err = cgi_compress(kept, str, obuf.get(), &olen)) {
      kerr_log_error(err);
      kerr_ignore(&err);
      enc = Encoding::None;
    } else {
      const char *line = enc == Encoding::Gzip ? "Content-Encoding: gzip"
                                               : "Content-Encoding: deflate";
      if (KELERR *err2 = hdf_set_value(hdf, "cgiout.other.encoding", line))
        return KERR_PASS(err2);
    }
  }

  // Compressed or not, the page depends on the client's Accept-Encoding.
  // From its first line on, the header block counts as sent.
  kel::cgi_detail::mark_response_sent(cgi);
  if (KELERR *err = cgi_headers(cgi, may_compress, json_type)) return KERR_PASS(err);

  KELERR *err;
  if (enc == Encoding::None) {
    err = cgiwrap_write(str->buf ? str->buf : "", str->len);
  } else if (enc == Encoding::Deflate) {
    err = cgiwrap_write(obuf.get(), olen);
  } else {
    // RFC 1952 member: fixed header, raw deflate data, CRC-32 and size.
    const unsigned char header[10] = {gz_magic[0], gz_magic[1], Z_DEFLATED, 0, 0,
                                      0, 0, 0, 0, 0x03};
    err = cgiwrap_write(reinterpret_cast<const char *>(header), sizeof header);
    if (!err) err = cgiwrap_write(obuf.get(), olen);
    if (!err) {
      unsigned char trailer[8];
      put_le32(trailer, crc);
      put_le32(trailer + 4, static_cast<uLong>(str->len));
      err = cgiwrap_write(reinterpret_cast<const char *>(trailer), sizeof trailer);
    }
  }
  return KERR_PASS(err);
}
