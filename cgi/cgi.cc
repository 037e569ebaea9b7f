// Request intake and response output: the CGI record, environment import,
// query/form/cookie decoding, body dispatch, and the response writers.
#include "cgi/cgi.h"

#include <strings.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/html.h"

#define KERR_SOURCE "cgi/cgi"

// ---- Request lifecycle and environment import ----

// ---- Query, form and cookie decoding ----

// ---- Body dispatch ----

// ---- Response headers and output pipeline ----

namespace {

// RFC 1952: the first two bytes of every gzip member.
const unsigned char gz_magic[2] = {0x1f, 0x8b};

KELERR *cgi_headers(CGI *cgi) {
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
  HDF *out = hdf_get_obj(hdf, "cgiout");
  if (out == nullptr)
    return KERR_PASS(cgiwrap_writef("Content-Type: text/html\r\n\r\n"));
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
  const char *charset = hdf_get_value(out, "charset", nullptr);
  const char *ctype = hdf_get_value(out, "ContentType", "text/html");
  if (charset)
    return KERR_PASS(
        cgiwrap_writef("Content-Type: %s; charset=%s\r\n\r\n", ctype, charset));
  return KERR_PASS(cgiwrap_writef("Content-Type: %s\r\n\r\n", ctype));
}

KELERR *cgi_compress(STRING *str, char *obuf, int *olen) {
  if (*olen < 0) return KERR_RAISE(KERR_NOMEM, "Destination too big: %d", *olen);
  z_stream stream;
  memset(&stream, 0, sizeof stream);
  stream.next_in = reinterpret_cast<Bytef *>(str->buf);
  stream.avail_in = static_cast<uInt>(str->len);
  stream.next_out = reinterpret_cast<Bytef *>(obuf);
  stream.avail_out = static_cast<uInt>(*olen);
  // Negative window bits: a raw deflate stream (RFC 1951) without the zlib
  // header and Adler-32 trailer; gzip adds its own frame around it.
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return KERR_RAISE(KERR_SYSTEM, "deflateInit2 returned %d", rc);
  rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) {
    deflateEnd(&stream);
    return KERR_RAISE(KERR_SYSTEM, "deflate returned %d", rc);
  }
  *olen = static_cast<int>(stream.total_out);
  deflateEnd(&stream);
  return nullptr;
}

// True when "Config.DebugEnabled" is set and "Query.debug" equals the
// password stored at password_key, byte for byte.
bool password_gate(HDF *hdf, const char *password_key) {
  if (!hdf_get_int_value(hdf, "Config.DebugEnabled", 0)) return false;
  const char *given = hdf_get_value(hdf, "Query.debug", nullptr);
  const char *password = hdf_get_value(hdf, password_key, nullptr);
  return given && password && strcmp(given, password) == 0;
}

// The debug views show the tree and the environment, which hold the two
// passwords (the configuration, and "Query.debug" and the raw query string
// once a password was given). Instead of editing the dumped text, every
// entry whose name or value holds a password, as it stands or URL-decoded,
// is left out before anything is written.
class Secrets {
 public:
  explicit Secrets(HDF *hdf) {
    for (const char *key : {"Config.DebugPassword", "Config.DumpPassword"}) {
      const char *v = hdf_get_value(hdf, key, nullptr);
      if (v && *v) values_.emplace_back(v);
    }
  }

  static bool is_password_node(std::string_view path) {
    return path == "Config.DebugPassword" || path == "Config.DumpPassword";
  }

  bool reveals(std::string_view text) const {
    if (values_.empty()) return false;
    for (const std::string &v : values_)
      if (text.find(v) != std::string_view::npos) return true;
    std::string decoded(text);
    cgi_url_unescape(decoded.data());
    decoded.resize(strlen(decoded.c_str()));
    for (const std::string &v : values_)
      if (decoded.find(v) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> values_;
};

KELERR *copy_visible(HDF *node, HDF *dst, std::string &path,
                     const Secrets &secrets) {
  for (HDF *c = hdf_obj_child(node); c; c = hdf_obj_next(c)) {
    size_t mark = path.size();
    if (!path.empty()) path += '.';
    path += hdf_obj_name(c);
    KELERR *err = nullptr;
    const char *value = hdf_obj_value(c);
    if (value && !Secrets::is_password_node(path) && !secrets.reveals(path) &&
        !secrets.reveals(value))
      err = hdf_set_value(dst, path.c_str(), value);
    if (!err) err = copy_visible(c, dst, path, secrets);
    path.resize(mark);
    if (err) return err;
  }
  return nullptr;
}

// Appends the dump of the request's tree without the password entries:
// the visible nodes are copied into a scratch tree, which is dumped.
KELERR *dump_tree_safe(HDF *hdf, const char *prefix, STRING *str) {
  HDF *copy = nullptr;
  if (KELERR *err = hdf_init(&copy)) return KERR_PASS(err);
  KELERR *err = nullptr;
  try {
    Secrets secrets(hdf);
    std::string path;
    err = copy_visible(hdf, copy, path, secrets);
  } catch (const std::bad_alloc &) {
    err = KERR_RAISE(KERR_NOMEM, "Unable to copy the tree for its dump");
  }
  if (!err) err = hdf_dump_str(copy, prefix, 0, str);
  hdf_destroy(&copy);
  return KERR_PASS(err);
}

KELERR *append_environment(HDF *hdf, STRING *str) {
  try {
    Secrets secrets(hdf);
    for (int i = 0;; i++) {
      char *name = nullptr, *value = nullptr;
      if (KELERR *err = cgiwrap_iterenv(i, &name, &value)) return KERR_PASS(err);
      if (name == nullptr) {
        free(value);
        return nullptr;
      }
      std::unique_ptr<char, decltype(&free)> n(name, free), v(value, free);
      const char *shown = value ? value : "";
      if (secrets.reveals(name) || secrets.reveals(shown)) continue;
      if (KELERR *err = string_appendf(str, "%s = %s<br>", name, shown))
        return KERR_PASS(err);
    }
  } catch (const std::bad_alloc &) {
    return KERR_RAISE(KERR_NOMEM, "Unable to list the environment");
  }
}

enum class Encoding { None, Gzip, Deflate };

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

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Position of the first "<" at or after from that is followed by close
// (compared ignoring case), or -1.
int find_close(const char *buf, int from, int len, const char *close,
               int close_len) {
  for (int i = from; i + close_len < len;) {
    const void *lt = memchr(buf + i, '<', len - close_len - i);
    if (lt == nullptr) return -1;
    i = static_cast<int>(static_cast<const char *>(lt) - buf);
    if (strncasecmp(buf + i + 1, close, close_len) == 0) return i;
    i++;
  }
  return -1;
}

}  // namespace

void cgi_html_ws_strip(STRING *str, int level) {
  if (str->buf == nullptr) return;
  char *buf = str->buf;
  const int len = str->len;
  const bool strong = level > 1;
  bool collapse = strong;
  bool in_run = len > 0 && is_space(buf[0]);
  int i = 0, o = 0;
  while (i < len) {
    char c = buf[i];
    if (c == '<') {
      buf[o++] = buf[i++];
      int end = -1;  // one past the last byte copied unchanged
      if (len - i >= 8 && strncasecmp(buf + i, "textarea", 8) == 0) {
        int at = find_close(buf, i, len, "/textarea>", 10);
        if (at >= 0) end = at + 11;
      } else if (len - i >= 3 && strncasecmp(buf + i, "pre", 3) == 0) {
        int at = find_close(buf, i, len, "/pre>", 5);
        if (at >= 0) end = at + 6;
      } else {
        const void *gt = memchr(buf + i, '>', len - i);
        if (gt) end = static_cast<int>(static_cast<const char *>(gt) - buf) + 1;
      }
      if (end < 0) end = len;
      if (o != i) memmove(buf + o, buf + i, end - i);
      o += end - i;
      i = end;
      collapse = true;
      in_run = false;
    } else if (c == '\n') {
      while (o > 0 && is_space(buf[o - 1])) o--;
      buf[o++] = '\n';
      i++;
      collapse = in_run = strong;
    } else if (collapse && is_space(c)) {
      if (!in_run) {
        buf[o++] = c;
        in_run = true;
      }
      i++;
    } else {
      buf[o++] = c;
      i++;
      collapse = true;
      in_run = false;
    }
  }
  str->len = o;
  buf[o] = '\0';
}

KELERR *cgi_output(CGI *cgi, STRING *str) {
  HDF *hdf = cgi->hdf;
  const bool debug = password_gate(hdf, "Config.DebugPassword");
  const int use_footer = hdf_get_int_value(hdf, "Config.TimeFooter", 1);
  const int ws_strip_level = hdf_get_int_value(hdf, "Config.WhiteSpaceStrip", 1);
  const double end_time = ke_timef();
  const bool is_html =
      strcasecmp(hdf_get_value(hdf, "cgiout.ContentType", "text/html"),
                 "text/html") == 0;

  Encoding enc = Encoding::None;
  if (is_html && hdf_get_int_value(hdf, "Config.CompressionEnabled", 0))
    if (KELERR *err = choose_encoding(hdf, &enc)) return KERR_PASS(err);

  if (is_html) {
    if (use_footer) {
      char footer[50];
      snprintf(footer, sizeof footer, "\n<!-- %5.3f:%d -->\n",
               end_time - cgi->time_start, enc != Encoding::None ? 1 : 0);
      if (KELERR *err = string_append(str, footer)) return KERR_PASS(err);
    }
    if (ws_strip_level) cgi_html_ws_strip(str, ws_strip_level);
    if (debug) {
      KELERR *err = string_append(str, "<hr>");
      if (!err) err = append_environment(hdf, str);
      if (!err) err = string_append(str, "<pre>");
      if (!err) err = dump_tree_safe(hdf, nullptr, str);
      if (err) return KERR_PASS(err);
    }
  }

  std::unique_ptr<char, decltype(&free)> obuf(nullptr, free);
  int olen = 0;
  uLong crc = 0;
  if (enc != Encoding::None) {
    if (enc == Encoding::Gzip) {
      crc = crc32(0L, Z_NULL, 0);
      crc = crc32(crc, reinterpret_cast<const Bytef *>(str->buf),
                  static_cast<uInt>(str->len));
    }
    // Twice the body, computed wide: a body of 1 GiB or more has no work
    // buffer that an int can describe, so it goes out uncompressed.
    long long want = 2LL * str->len;
    if (want <= INT_MAX) {
      olen = static_cast<int>(want);
      obuf.reset(static_cast<char *>(kel_malloc(want > 0 ? want : 1)));
    }
    if (obuf == nullptr) {
      enc = Encoding::None;
    } else if (KELERR *err = cgi_compress(str, obuf.get(), &olen)) {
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

  if (KELERR *err = cgi_headers(cgi)) return KERR_PASS(err);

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


// ---- Template display ----

namespace {

KELERR *render_cb(void *ctx, const char *text) {
  return KERR_PASS(string_append(static_cast<STRING *>(ctx), text));
}

struct StrFuncEntry {
  const char *name;
  TPL_STRFUNC fn;
  bool esc;
};

const StrFuncEntry kStrFuncs[] = {
    {"url_escape", cgi_url_escape, true},
    {"html_escape", cgi_html_escape_strfunc, true},
    {"text_html", cgi_text_html_strfunc, false},
    {"js_escape", cgi_js_escape, true},
    {"html_strip", cgi_html_strip_strfunc, false},
    {"url_validate", cgi_url_validate, true},
};

}  // namespace

KELERR *cgi_register_strfuncs(TPLPARSE *tpl) {
  for (const StrFuncEntry &f : kStrFuncs) {
    KELERR *err = f.esc ? tpl_register_esc_strfunc(tpl, f.name, f.fn)
                        : tpl_register_strfunc(tpl, f.name, f.fn);
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

KELERR *cgi_tpl_init(CGI *cgi, TPLPARSE **tpl) {
  *tpl = nullptr;
  KELERR *err = tpl_init(tpl, cgi->hdf);
  if (!err) err = cgi_register_strfuncs(*tpl);
  if (err && *tpl) tpl_destroy(tpl);
  return KERR_PASS(err);
}

KELERR *cgi_display(CGI *cgi, const char *cs_file) {
  STRING str;
  string_init(&str);
  TPLPARSE *tpl = nullptr;
  const bool dump = password_gate(cgi->hdf, "Config.DumpPassword");
  KELERR *err = tpl_init(&tpl, cgi->hdf);
  if (!err) err = cgi_register_strfuncs(tpl);
  if (!err) err = tpl_parse_file(tpl, cs_file);
  if (!err && dump) {
    // A plain-text view for debugging; its write errors do not matter.
    KELERR *ignored = cgiwrap_writef("Content-Type: text/plain\n\n");
    kerr_ignore(&ignored);
    ignored = dump_tree_safe(cgi->hdf, "", &str);
    kerr_ignore(&ignored);
    ignored = tpl_dump(tpl, &str, render_cb);
    kerr_ignore(&ignored);
    ignored = cgiwrap_writef("%s", str.buf ? str.buf : "");
    kerr_ignore(&ignored);
  } else if (!err) {
    err = tpl_render(tpl, &str, render_cb);
    if (!err) err = cgi_output(cgi, &str);
  }
  tpl_destroy(&tpl);
  string_clear(&str);
  return KERR_PASS(err);
}

KELERR *cgi_html_escape_strfunc(const char *str, char **ret) {
  return KERR_PASS(html_escape_alloc(str, static_cast<int>(strlen(str)), ret));
}

KELERR *cgi_html_strip_strfunc(const char *str, char **ret) {
  return KERR_PASS(html_strip_alloc(str, static_cast<int>(strlen(str)), ret));
}

KELERR *cgi_text_html_strfunc(const char *str, char **ret) {
  return KERR_PASS(convert_text_html_alloc(str, static_cast<int>(strlen(str)), ret));
}


// ---- Redirects, error pages, debug environment ----

// ---- Cookies ----

// ---- Escape wrappers ----

KELERR *cgi_url_escape(const char *buf, char **esc) {
  return KERR_PASS(kels_url_escape(buf, esc, nullptr));
}

KELERR *cgi_url_escape_more(const char *buf, char **esc, const char *other) {
  return KERR_PASS(kels_url_escape(buf, esc, other));
}

KELERR *cgi_js_escape(const char *buf, char **esc) {
  return KERR_PASS(kels_js_escape(buf, esc));
}

KELERR *cgi_url_validate(const char *buf, char **esc) {
  return KERR_PASS(kels_url_validate(buf, esc));
}
