// Request intake and response output: the CGI record, environment import,
// query/form/cookie decoding, body dispatch, and the response writers.
#include "cgi/cgi.h"

#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/body_internal.h"
#include "cgi/html.h"

#define KERR_SOURCE "cgi/cgi"

int CGIFinished = -1;
int CGIUploadCancelled = -1;
int CGIParseNotHandled = -1;
int IgnoreEmptyFormVars = 0;

namespace {
int ExceptionsInit = 0;
}  // namespace

static KELERR *_parse_query(CGI *cgi, char *query);
static KELERR *_parse_post_form(CGI *cgi);
static KELERR *_parse_cookie(CGI *cgi);
static void _cgi_free_parse_handlers(CGI *cgi);

// ---- Request lifecycle and environment import ----

// Variables of RFC 3875 and the TLS variables that servers (Apache's
// mod_ssl and its predecessors) pass, imported under "CGI.". Several
// spellings of one value share a name; the last set row wins.
CGI_VAR CGIVars[] = {
    {"AUTH_TYPE", "AuthType"},
    {"CONTENT_TYPE", "ContentType"},
    {"CONTENT_LENGTH", "ContentLength"},
    {"DOCUMENT_ROOT", "DocumentRoot"},
    {"GATEWAY_INTERFACE", "GatewayInterface"},
    {"PATH_INFO", "PathInfo"},
    {"PATH_TRANSLATED", "PathTranslated"},
    {"QUERY_STRING", "QueryString"},
    {"REDIRECT_REQUEST", "RedirectRequest"},
    {"REDIRECT_QUERY_STRING", "RedirectQueryString"},
    {"REDIRECT_STATUS", "RedirectStatus"},
    {"REDIRECT_URL", "RedirectURL"},
    {"REMOTE_ADDR", "RemoteAddress"},
    {"REMOTE_HOST", "RemoteHost"},
    {"REMOTE_IDENT", "RemoteIdent"},
    {"REMOTE_PORT", "RemotePort"},
    {"REMOTE_USER", "RemoteUser"},
    {"REMOTE_GROUP", "RemoteGroup"},
    {"REQUEST_METHOD", "RequestMethod"},
    {"REQUEST_URI", "RequestURI"},
    {"SCRIPT_FILENAME", "ScriptFilename"},
    {"SCRIPT_NAME", "ScriptName"},
    {"SERVER_ADDR", "ServerAddress"},
    {"SERVER_ADMIN", "ServerAdmin"},
    {"SERVER_NAME", "ServerName"},
    {"SERVER_PORT", "ServerPort"},
    {"SERVER_ROOT", "ServerRoot"},
    {"SERVER_PROTOCOL", "ServerProtocol"},
    {"SERVER_SOFTWARE", "ServerSoftware"},
    {"HTTPS", "HTTPS"},
    {"SSL_PROTOCOL", "SSL.Protocol"},
    {"SSL_SESSION_ID", "SSL.SessionID"},
    {"SSL_CIPHER", "SSL.Cipher"},
    {"SSL_CIPHER_EXPORT", "SSL.Cipher.Export"},
    {"SSL_CIPHER_USEKEYSIZE", "SSL.Cipher.UseKeySize"},
    {"SSL_CIPHER_ALGKEYSIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_VERSION_INTERFACE", "SSL.Version.Interface"},
    {"SSL_VERSION_LIBRARY", "SSL.Version.Library"},
    {"SSL_CLIENT_M_VERSION", "SSL.Client.M.Version"},
    {"SSL_CLIENT_M_SERIAL", "SSL.Client.M.Serial"},
    {"SSL_CLIENT_S_DN", "SSL.Client.S.DN"},
    {"SSL_CLIENT_S_DN_x509", "SSL.Client.S.DN.x509"},
    {"SSL_CLIENT_I_DN", "SSL.Client.I.DN"},
    {"SSL_CLIENT_I_DN_x509", "SSL.Client.I.DN.x509"},
    {"SSL_CLIENT_V_START", "SSL.Client.V.Start"},
    {"SSL_CLIENT_V_END", "SSL.Client.V.End"},
    {"SSL_CLIENT_A_SIG", "SSL.Client.A.SIG"},
    {"SSL_CLIENT_A_KEY", "SSL.Client.A.KEY"},
    {"SSL_CLIENT_CERT", "SSL.Client.CERT"},
    {"SSL_CLIENT_CERT_CHAINn", "SSL.Client.CERT.CHAINn"},
    {"SSL_CLIENT_VERIFY", "SSL.Client.Verify"},
    {"SSL_SERVER_M_VERSION", "SSL.Server.M.Version"},
    {"SSL_SERVER_M_SERIAL", "SSL.Server.M.Serial"},
    {"SSL_SERVER_S_DN", "SSL.Server.S.DN"},
    {"SSL_SERVER_S_DN_x509", "SSL.Server.S.DN.x509"},
    {"SSL_SERVER_S_DN_CN", "SSL.Server.S.DN.CN"},
    {"SSL_SERVER_S_DN_EMAIL", "SSL.Server.S.DN.Email"},
    {"SSL_SERVER_S_DN_O", "SSL.Server.S.DN.O"},
    {"SSL_SERVER_S_DN_OU", "SSL.Server.S.DN.OU"},
    {"SSL_SERVER_S_DN_C", "SSL.Server.S.DN.C"},
    {"SSL_SERVER_S_DN_SP", "SSL.Server.S.DN.SP"},
    {"SSL_SERVER_S_DN_L", "SSL.Server.S.DN.L"},
    {"SSL_SERVER_I_DN", "SSL.Server.I.DN"},
    {"SSL_SERVER_I_DN_x509", "SSL.Server.I.DN.x509"},
    {"SSL_SERVER_I_DN_CN", "SSL.Server.I.DN.CN"},
    {"SSL_SERVER_I_DN_EMAIL", "SSL.Server.I.DN.Email"},
    {"SSL_SERVER_I_DN_O", "SSL.Server.I.DN.O"},
    {"SSL_SERVER_I_DN_OU", "SSL.Server.I.DN.OU"},
    {"SSL_SERVER_I_DN_C", "SSL.Server.I.DN.C"},
    {"SSL_SERVER_I_DN_SP", "SSL.Server.I.DN.SP"},
    {"SSL_SERVER_I_DN_L", "SSL.Server.I.DN.L"},
    {"SSL_SERVER_V_START", "SSL.Server.V.Start"},
    {"SSL_SERVER_V_END", "SSL.Server.V.End"},
    {"SSL_SERVER_A_SIG", "SSL.Server.A.SIG"},
    {"SSL_SERVER_A_KEY", "SSL.Server.A.KEY"},
    {"SSL_SERVER_CERT", "SSL.Server.CERT"},
    {"SSL_PROTOCOL_VERSION", "SSL.Protocol"},
    {"SSLEAY_VERSION", "SSL.Version.Library"},
    {"HTTPS_CIPHER", "SSL.Cipher"},
    {"HTTPS_EXPORT", "SSL.Cipher.Export"},
    {"HTTPS_SECRETKEYSIZE", "SSL.Cipher.UseKeySize"},
    {"HTTPS_KEYSIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_SERVER_KEY_SIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_SERVER_CERTIFICATE", "SSL.Server.CERT"},
    {"SSL_SERVER_CERT_START", "SSL.Server.V.Start"},
    {"SSL_SERVER_CERT_END", "SSL.Server.V.End"},
    {"SSL_SERVER_CERT_SERIAL", "SSL.Server.M.Serial"},
    {"SSL_SERVER_SIGNATURE_ALGORITHM", "SSL.Server.A.SIG"},
    {"SSL_SERVER_DN", "SSL.Server.S.DN"},
    {"SSL_SERVER_CN", "SSL.Server.S.DN.CN"},
    {"SSL_SERVER_EMAIL", "SSL.Server.S.DN.Email"},
    {"SSL_SERVER_O", "SSL.Server.S.DN.O"},
    {"SSL_SERVER_OU", "SSL.Server.S.DN.OU"},
    {"SSL_SERVER_C", "SSL.Server.S.DN.C"},
    {"SSL_SERVER_SP", "SSL.Server.S.DN.SP"},
    {"SSL_SERVER_L", "SSL.Server.S.DN.L"},
    {"SSL_SERVER_IDN", "SSL.Server.I.DN"},
    {"SSL_SERVER_ICN", "SSL.Server.I.DN.CN"},
    {"SSL_SERVER_IEMAIL", "SSL.Server.I.DN.Email"},
    {"SSL_SERVER_IO", "SSL.Server.I.DN.O"},
    {"SSL_SERVER_IOU", "SSL.Server.I.DN.OU"},
    {"SSL_SERVER_IC", "SSL.Server.I.DN.C"},
    {"SSL_SERVER_ISP", "SSL.Server.I.DN.SP"},
    {"SSL_SERVER_IL", "SSL.Server.I.DN.L"},
    {"SSL_CLIENT_CERTIFICATE", "SSL.Client.CERT"},
    {"SSL_CLIENT_CERT_START", "SSL.Client.V.Start"},
    {"SSL_CLIENT_CERT_END", "SSL.Client.V.End"},
    {"SSL_CLIENT_CERT_SERIAL", "SSL.Client.M.Serial"},
    {"SSL_CLIENT_SIGNATURE_ALGORITHM", "SSL.Client.A.SIG"},
    {"SSL_CLIENT_DN", "SSL.Client.S.DN"},
    {"SSL_CLIENT_CN", "SSL.Client.S.DN.CN"},
    {"SSL_CLIENT_EMAIL", "SSL.Client.S.DN.Email"},
    {"SSL_CLIENT_O", "SSL.Client.S.DN.O"},
    {"SSL_CLIENT_OU", "SSL.Client.S.DN.OU"},
    {"SSL_CLIENT_C", "SSL.Client.S.DN.C"},
    {"SSL_CLIENT_SP", "SSL.Client.S.DN.SP"},
    {"SSL_CLIENT_L", "SSL.Client.S.DN.L"},
    {"SSL_CLIENT_IDN", "SSL.Client.I.DN"},
    {"SSL_CLIENT_ICN", "SSL.Client.I.DN.CN"},
    {"SSL_CLIENT_IEMAIL", "SSL.Client.I.DN.Email"},
    {"SSL_CLIENT_IO", "SSL.Client.I.DN.O"},
    {"SSL_CLIENT_IOU", "SSL.Client.I.DN.OU"},
    {"SSL_CLIENT_IC", "SSL.Client.I.DN.C"},
    {"SSL_CLIENT_ISP", "SSL.Client.I.DN.SP"},
    {"SSL_CLIENT_IL", "SSL.Client.I.DN.L"},
    {"SSL_EXPORT", "SSL.Cipher.Export"},
    {"SSL_KEYSIZE", "SSL.Cipher.AlgKeySize"},
    {"SSL_SECKEYSIZE", "SSL.Cipher.UseKeySize"},
    {"SSL_SSLEAY_VERSION", "SSL.Version.Library"},
    {"SSL_STRONG_CRYPTO", "SSL.Strong.Crypto"},
    {"SSL_SERVER_KEY_EXP", "SSL.Server.Key.Exp"},
    {"SSL_SERVER_KEY_ALGORITHM", "SSL.Server.Key.Algorithm"},
    {"SSL_SERVER_KEY_SIZE", "SSL.Server.Key.Size"},
    {"SSL_SERVER_SESSIONDIR", "SSL.Server.SessionDir"},
    {"SSL_SERVER_CERTIFICATELOGDIR", "SSL.Server.CertificateLogDir"},
    {"SSL_SERVER_CERTFILE", "SSL.Server.CertFile"},
    {"SSL_SERVER_KEYFILE", "SSL.Server.KeyFile"},
    {"SSL_SERVER_KEYFILETYPE", "SSL.Server.KeyFileType"},
    {"SSL_CLIENT_KEY_EXP", "SSL.Client.Key.Exp"},
    {"SSL_CLIENT_KEY_ALGORITHM", "SSL.Client.Key.Algorithm"},
    {"SSL_CLIENT_KEY_SIZE", "SSL.Client.Key.Size"},
    {nullptr, nullptr},
};

CGI_VAR HTTPVars[] = {
    {"HTTP_ACCEPT", "Accept"},
    {"HTTP_ACCEPT_CHARSET", "AcceptCharset"},
    {"HTTP_ACCEPT_ENCODING", "AcceptEncoding"},
    {"HTTP_ACCEPT_LANGUAGE", "AcceptLanguage"},
    {"HTTP_COOKIE", "Cookie"},
    {"HTTP_HOST", "Host"},
    {"HTTP_USER_AGENT", "UserAgent"},
    {"HTTP_IF_MODIFIED_SINCE", "IfModifiedSince"},
    {"HTTP_REFERER", "Referer"},
    {"HTTP_VIA", "Via"},
    {"HTTP_SOAPACTION", "Soap.Action"},
    {nullptr, nullptr},
};

static KELERR *_add_cgi_env_var(CGI *cgi, const char *env, const char *key) {
  char *value = nullptr;
  KELERR *err = cgiwrap_getenv(env, &value);
  if (err) return KERR_PASS(err);
  if (value == nullptr) return nullptr;
  err = hdf_set_buf(cgi->hdf, key, value);
  if (err) {
    free(value);
    return KERR_PASS(err);
  }
  return nullptr;
}

static KELERR *_import_vars(CGI *cgi, const CGI_VAR *vars, const char *fmt) {
  char key[256];
  for (const CGI_VAR *v = vars; v->env_name; v++) {
    snprintf(key, sizeof(key), fmt, v->hdf_name);
    KELERR *err = _add_cgi_env_var(cgi, v->env_name, key);
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

static KELERR *cgi_pre_parse(CGI *cgi) {
  KELERR *err = _import_vars(cgi, CGIVars, "CGI.%s");
  if (err) return KERR_PASS(err);
  err = _import_vars(cgi, HTTPVars, "HTTP.%s");
  if (err) return KERR_PASS(err);

  err = _parse_cookie(cgi);
  if (err) return KERR_PASS(err);

  char *query = nullptr;
  err = hdf_get_copy(cgi->hdf, "CGI.QueryString", &query, nullptr);
  if (err) return KERR_PASS(err);
  if (query) {
    err = _parse_query(cgi, query);
    free(query);
    if (err) return KERR_PASS(err);
  }

  // A developer can hold the process long enough to attach a debugger by
  // giving the configured password in the query string.
  const char *pause = hdf_get_value(cgi->hdf, "Query.debug_pause", nullptr);
  const char *password = hdf_get_value(cgi->hdf, "Config.DebugPassword", nullptr);
  if (hdf_get_int_value(cgi->hdf, "Config.DebugEnabled", 0) && pause &&
      password && strcmp(pause, password) == 0) {
    sleep(20);
  }
  return nullptr;
}

static KELERR *_register_error_types() {
  if (ExceptionsInit) return nullptr;
  KELERR *err = kerr_init();
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIFinished, "CGIFinished");
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIUploadCancelled, "CGIUploadCancelled");
  if (err) return KERR_PASS(err);
  err = kerr_register(&CGIParseNotHandled, "CGIParseNotHandled");
  if (err) return KERR_PASS(err);
  ExceptionsInit = 1;
  return nullptr;
}

static void _destroy_tmp_file(void *path) {
  unlink(static_cast<char *>(path));
  free(path);
}

static void _close_file(void *fp) { fclose(static_cast<FILE *>(fp)); }

extern "C" {

KELERR *cgi_init(CGI **cgi, HDF *hdf) {
  KELERR *err = _register_error_types();
  if (err) return KERR_PASS(err);

  *cgi = nullptr;
  CGI *mycgi = static_cast<CGI *>(kel_calloc(1, sizeof(CGI)));
  if (mycgi == nullptr) {
    return KERR_RAISE(KERR_NOMEM, "Unable to allocate space for CGI");
  }
  mycgi->time_start = ke_timef();
  mycgi->ignore_empty_form_vars = IgnoreEmptyFormVars ? 1 : 0;

  if (hdf) {
    mycgi->hdf = hdf;
  } else {
    err = hdf_init(&mycgi->hdf);
  }
  if (err == nullptr) err = cgi_pre_parse(mycgi);
  if (err) {
    cgi_destroy(&mycgi);
    return KERR_PASS(err);
  }
  *cgi = mycgi;
  return nullptr;
}

void cgi_destroy(CGI **cgi) {
  if (cgi == nullptr || *cgi == nullptr) return;
  CGI *my = *cgi;
  if (my->hdf) hdf_destroy(&my->hdf);
  free(my->line_buf);
  // Handles are closed before the kept paths are deleted.
  if (my->upload_files) uListDestroyFunc(&my->upload_files, _close_file);
  if (my->upload_paths) uListDestroyFunc(&my->upload_paths, _destroy_tmp_file);
  _cgi_free_parse_handlers(my);
  free(my);
  *cgi = nullptr;
}

}  // extern "C"

// ---- Query, form and cookie decoding ----

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Logs a value the tree refused and releases the error.
void warn_refused(const char *what, const char *key, const char *value,
                  KELERR **err) {
  STRING text;
  string_init(&text);
  kerr_error_string(*err, &text);
  ke_warn("Unable to set %s value: %s = %s: %s", what, key, value,
          text.buf ? text.buf : "");
  string_clear(&text);
  kerr_ignore(err);
}

}  // namespace

extern "C" char *cgi_url_unescape(char *s) {
  if (s == nullptr) return nullptr;
  size_t r = 0, w = 0;
  while (s[r]) {
    unsigned char c = static_cast<unsigned char>(s[r]);
    if (c == '+') {
      s[w++] = ' ';
      r++;
    } else if (c == '%' && hex_value(s[r + 1]) >= 0 && hex_value(s[r + 2]) >= 0) {
      s[w++] = static_cast<char>(hex_value(s[r + 1]) * 16 + hex_value(s[r + 2]));
      r += 3;
    } else {
      s[w++] = s[r++];
    }
  }
  s[w] = '\0';
  return s;
}

// Stores one decoded pair. A name given more than once keeps every value
// as numbered children ("0", "1", ...) and the latest as its own value.
static KELERR *_store_query_pair(CGI *cgi, const char *key, const char *value) {
  HDF *obj = hdf_get_obj(cgi->hdf, key);
  if (obj) {
    int n;
    KELERR *err = nullptr;
    if (hdf_obj_child(obj) == nullptr) {
      err = hdf_set_value(obj, "0", hdf_obj_value(obj));
      n = 1;
    } else {
      n = hdf_obj_child_count(obj);
    }
    if (err) return KERR_PASS(err);
    char index[16];
    *std::to_chars(index, index + sizeof(index) - 1, n).ptr = '\0';
    err = hdf_set_value(obj, index, value);
    if (err) return KERR_PASS(err);
  }
  KELERR *err = hdf_set_value(cgi->hdf, key, value);
  if (kerr_match(err, KERR_ASSERT)) {
    warn_refused("Query", key, value, &err);
    return nullptr;
  }
  return KERR_PASS(err);
}

// "Query." and the name, cut at 255 bytes as a 256-byte buffer holds it.
static void _query_key(char (&key)[256], const char *name) {
  constexpr size_t kPrefix = sizeof("Query.") - 1;
  memcpy(key, "Query.", kPrefix);
  size_t len = strnlen(name, sizeof(key) - 1 - kPrefix);
  memcpy(key + kPrefix, name, len);
  key[kPrefix + len] = '\0';
}

static KELERR *_parse_query(CGI *cgi, char *query) {
  if (query == nullptr || *query == '\0') return nullptr;
  int unnamed = 0;
  char *save = nullptr;
  for (char *piece = strtok_r(query, "&", &save); piece;
       piece = strtok_r(nullptr, "&", &save)) {
    char *name = piece;
    char *value = strchr(piece, '=');
    if (value) {
      *value++ = '\0';
    } else {
      value = piece + strlen(piece);
    }
    char generated[32];
    if (*name == '\0') {
      snprintf(generated, sizeof(generated), "_%d", unnamed++);
      name = generated;
    } else if (*name == '.') {
      *name = '_';
    }
    char key[256];
    _query_key(key, cgi_url_unescape(name));
    if (cgi->ignore_empty_form_vars && *value == '\0') continue;
    cgi_url_unescape(value);
    KELERR *err = _store_query_pair(cgi, key, value);
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

static KELERR *_parse_post_form(CGI *cgi) {
  long long announced = kel_cgi::content_length(cgi->hdf);
  if (announced <= 0) return nullptr;
  // The whole body is held in memory, which a length beyond the int range
  // cannot be.
  if (announced > INT_MAX) {
    return KERR_RAISE(KERR_NOMEM,
                      "Unable to allocate memory to read POST input of length %lld",
                      announced);
  }
  int length = static_cast<int>(announced);
  cgi->body_expected = length;

  char *buf = static_cast<char *>(kel_malloc(static_cast<size_t>(length) + 1));
  if (buf == nullptr) {
    return KERR_RAISE(KERR_NOMEM,
                      "Unable to allocate memory to read POST input of length %d",
                      length);
  }
  int have = 0;
  int got = 0;
  while (have < length) {
    cgiwrap_read(buf + have, length - have, &got);
    if (got <= 0) break;
    have += got;
  }
  if (got < 0) {
    free(buf);
    return KERR_RAISE_ERRNO(KERR_IO, "Short read on CGI POST input (%d < %d)",
                            have, length);
  }
  if (have < length) {
    free(buf);
    return KERR_RAISE(KERR_IO, "Short read on CGI POST input (%d < %d)", have,
                      length);
  }
  buf[length] = '\0';
  KELERR *err = _parse_query(cgi, buf);
  free(buf);
  return KERR_PASS(err);
}

// RFC 6265 cookie header: name=value pairs separated by ";". Values are
// stored as they arrive, without decoding.
static KELERR *_parse_cookie(CGI *cgi) {
  char *header = nullptr;
  KELERR *err = hdf_get_copy(cgi->hdf, "HTTP.Cookie", &header, nullptr);
  if (err) return KERR_PASS(err);
  if (header == nullptr) return nullptr;
  err = hdf_set_value(cgi->hdf, "Cookie", header);
  if (err) {
    free(header);
    return KERR_PASS(err);
  }
  HDF *cookies = hdf_get_obj(cgi->hdf, "Cookie");
  char *pos = header;
  while (*pos) {
    char *name = pos;
    size_t span = strcspn(pos, "=;");
    char *value;
    if (pos[span] == '=') {
      pos[span] = '\0';
      value = pos + span + 1;
      size_t vlen = strcspn(value, ";");
      pos = value + vlen;
    } else {
      pos += span;
      value = pos;
    }
    if (*pos == ';') {
      *pos++ = '\0';
    }
    name = kels_strip(name);
    value = kels_strip(value);
    if (*name && *value) {
      err = hdf_set_value(cookies, name, value);
      if (kerr_match(err, KERR_ASSERT)) {
        warn_refused("Cookie", name, value, &err);
      } else if (err) {
        break;
      }
    }
  }
  free(header);
  return KERR_PASS(err);
}

// ---- Body dispatch ----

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

static void _cgi_free_parse_handlers(CGI *cgi) {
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

// The body of a PUT request, copied unchanged into a temporary file. Reads
// take at most 4096 bytes; they are gathered into a 64 KiB block so that
// the file is written in large pieces.
static KELERR *_parse_put(CGI *cgi) {
  constexpr int kReadSize = 4096;
  constexpr size_t kBlockSize = 64 * 1024;
  int unlink_now = hdf_get_int_value(cgi->hdf, "Config.Upload.Unlink", 1);
  FILE *fp = nullptr;
  KELERR *err = open_upload(cgi, unlink_now, &fp);
  if (err) return KERR_PASS(err);

  long long length = kel_cgi::content_length(cgi->hdf);
  if (length <= 0) return nullptr;
  // A length beyond the int range is copied to the end of the input.
  bool bounded = length <= INT_MAX;
  std::unique_ptr<char, void (*)(void *)> block(static_cast<char *>(kel_malloc(kBlockSize)),
                                                free);
  if (!block) return KERR_RAISE(KERR_NOMEM, "Unable to allocate memory for PUT input");

  long long copied = 0;
  size_t staged = 0;
  auto flush = [&]() -> KELERR * {
    size_t written = fwrite(block.get(), 1, staged, fp);
    if (written < staged) {
      return KERR_RAISE_ERRNO(KERR_IO, "Short write on PUT: %d < %d", static_cast<int>(written),
                              static_cast<int>(staged));
    }
    staged = 0;
    return nullptr;
  };
  while (!bounded || copied < length) {
    int want = kReadSize;
    if (bounded && length - copied < want) want = static_cast<int>(length - copied);
    int got = 0;
    cgiwrap_read(block.get() + staged, want, &got);
    if (got == 0 && !bounded) break;
    if (got <= 0) {
      // The %lld counts print as %d would for lengths in the int range.
      if (got < 0) {
        return KERR_RAISE_ERRNO(KERR_IO, "Short read on PUT input (%lld < %lld)", copied, length);
      }
      return KERR_RAISE(KERR_IO, "Short read on PUT input (%lld < %lld)", copied, length);
    }
    copied += got;
    staged += got;
    if (staged + kReadSize > kBlockSize && (err = flush())) return KERR_PASS(err);
  }
  if (staged && (err = flush())) return KERR_PASS(err);
  if (fflush(fp) != 0 || fseek(fp, 0, SEEK_SET) != 0) {
    return KERR_RAISE_ERRNO(KERR_IO, "Unable to flush PUT upload");
  }

  const char *path_info = hdf_get_value(cgi->hdf, "CGI.PathInfo", nullptr);
  if (path_info) err = hdf_set_value(cgi->hdf, "PUT", path_info);
  const char *type = hdf_get_value(cgi->hdf, "CGI.ContentType", nullptr);
  if (!err && type) err = hdf_set_value(cgi->hdf, "PUT.Type", type);
  if (!err) err = hdf_set_int_value(cgi->hdf, "PUT.FileHandle", uListLength(cgi->upload_files));
  if (!err && unlink_now == 0) {
    void *path = nullptr;
    err = uListGet(cgi->upload_paths, uListLength(cgi->upload_paths) - 1, &path);
    if (!err) err = hdf_set_value(cgi->hdf, "PUT.FileName", static_cast<const char *>(path));
  }
  return KERR_PASS(err);
}

KELERR *cgi_parse(CGI *cgi) {
  kel_cgi::buffer_stdin();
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

  const char *m = method(), *t = type();
  KELERR *err = nullptr;
  if (strcmp(m, "POST") == 0) {
    if (t && strcmp(t, "application/x-www-form-urlencoded") == 0) {
      err = _parse_post_form(cgi);
    } else if (t && strncmp(t, "multipart/form-data", 19) == 0) {
      err = parse_rfc2388(cgi);
    }
  } else if (strcmp(m, "PUT") == 0) {
    err = _parse_put(cgi);
  }
  return KERR_PASS(err);
}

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

// Byte classes of the stripper: each class has a rule of its own.
enum : unsigned char { kOrdinary, kBlank, kLineFeed, kTagOpen };
constexpr auto kStripClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\v', '\f', '\r'}) t[c] = kBlank;
  t['\n'] = kLineFeed;
  t['<'] = kTagOpen;
  return t;
}();

// Eight bytes at a time: the lowest set high bit of the result marks the
// first byte of w that is below 0x21 (white space and other controls) or
// equal to stop (bytes above it may be marked falsely; only the first mark
// is used).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t low_or_equal_mask(uint64_t w, unsigned char stop) {
  uint64_t low = (w - kOnes * 0x21) & ~w & kHighs;
  uint64_t x = w ^ (kOnes * stop);
  return low | ((x - kOnes) & ~x & kHighs);
}

inline uint64_t equal_mask(uint64_t w, unsigned char stop) {
  uint64_t x = w ^ (kOnes * stop);
  return (x - kOnes) & ~x & kHighs;
}

// Copies bytes from i to o (o <= i) up to the first byte marked by mask,
// or to a point from which fewer than eight bytes remain; whole words are
// copied by a load before the store, so the overlap of a shrinking page is
// harmless.
template <typename Mask>
inline void copy_words(char *buf, int len, int &i, int &o, Mask mask) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= len) {
    uint64_t w;
    memcpy(&w, buf + i, 8);
    uint64_t m = mask(w);
    if (m != 0) {
      int k = __builtin_ctzll(m) >> 3;
      if (o == i || i - o >= 8) {
        // The whole word may land: its tail falls on bytes already read,
        // and later output overwrites it.
        memcpy(buf + o, &w, 8);
        o += k;
        i += k;
      } else {
        for (; k > 0; k--) buf[o++] = buf[i++];
      }
      return;
    }
    memcpy(buf + o, &w, 8);
    o += 8;
    i += 8;
  }
#else
  (void)buf, (void)len, (void)i, (void)o, (void)mask;
#endif
}

// The first position at or after i that does not hold a blank; long runs
// of spaces (indentation) are passed over eight bytes at a time.
inline int skip_blanks(const char *buf, int i, int len) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= len) {
    uint64_t w;
    memcpy(&w, buf + i, 8);
    uint64_t x = w ^ (kOnes * ' ');
    if (x != 0) {
      i += __builtin_ctzll(x) >> 3;
      break;
    }
    i += 8;
  }
#endif
  while (i < len && kStripClass[static_cast<unsigned char>(buf[i])] == kBlank) i++;
  return i;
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
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    switch (kStripClass[c]) {
      case kOrdinary:
        // A stretch of ordinary bytes is copied in one go.
        do {
          buf[o++] = buf[i++];
          copy_words(buf, len, i, o, [](uint64_t w) { return low_or_equal_mask(w, '<'); });
          // One blank between ordinary bytes stays (it starts a run that
          // the next ordinary byte ends), so the stretch goes on over it.
          if (i + 1 < len && kStripClass[static_cast<unsigned char>(buf[i])] == kBlank &&
              kStripClass[static_cast<unsigned char>(buf[i + 1])] == kOrdinary)
            buf[o++] = buf[i++];
        } while (i < len && kStripClass[static_cast<unsigned char>(buf[i])] == kOrdinary);
        collapse = true;
        in_run = false;
        break;
      case kBlank:
        for (;;) {
          if (!collapse) {
            buf[o++] = buf[i];
            collapse = true;
            in_run = false;
          } else if (!in_run) {
            buf[o++] = buf[i];
            in_run = true;
          }
          i++;
          if (in_run) {
            // Whatever follows in this run of blanks is dropped.
            i = skip_blanks(buf, i, len);
            break;
          }
          if (i >= len || kStripClass[static_cast<unsigned char>(buf[i])] != kBlank) break;
        }
        break;
      case kLineFeed:
        while (o > 0 && is_space(buf[o - 1])) o--;
        buf[o++] = '\n';
        i++;
        collapse = in_run = strong;
        break;
      case kTagOpen: {
        buf[o++] = buf[i++];
        // The end of what is copied unchanged: the closing tag of a
        // textarea or pre element, or the ">" of any other tag; the end of
        // the page when it is missing.
        int end = -1;
        const char first = static_cast<char>(len - i >= 3 ? buf[i] | 0x20 : 0);
        const char second = static_cast<char>(first ? buf[i + 1] | 0x20 : 0);
        if (first == 't' && second == 'e' && len - i >= 8 &&
            strncasecmp(buf + i, "textarea", 8) == 0) {
          int at = find_close(buf, i, len, "/textarea>", 10);
          if (at >= 0) end = at + 11;
        } else if (first == 'p' && second == 'r' && strncasecmp(buf + i, "pre", 3) == 0) {
          int at = find_close(buf, i, len, "/pre>", 5);
          if (at >= 0) end = at + 6;
        } else {
          copy_words(buf, len, i, o, [](uint64_t w) { return equal_mask(w, '>'); });
          while (i < len && buf[i] != '>') buf[o++] = buf[i++];
          if (i < len) {
            buf[o++] = buf[i++];
            collapse = true;
            in_run = false;
            break;
          }
        }
        if (end < 0) end = len;
        if (o != i) memmove(buf + o, buf + i, end - i);
        o += end - i;
        i = end;
        collapse = true;
        in_run = false;
        break;
      }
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
    // Twice the body, computed wide: a body of 1 GiB or more has no work
    // buffer that an int can describe, so it goes out uncompressed (and
    // its CRC-32, which only a compressed body needs, is not computed).
    long long want = 2LL * str->len;
    if (want <= INT_MAX) {
      olen = static_cast<int>(want);
      obuf.reset(static_cast<char *>(kel_malloc(want > 0 ? want : 1)));
    }
    if (obuf != nullptr && enc == Encoding::Gzip) {
      crc = crc32(0L, Z_NULL, 0);
      crc = crc32(crc, reinterpret_cast<const Bytef *>(str->buf),
                  static_cast<uInt>(str->len));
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

KELERR *cgi_display(CGI *cgi, const char *tpl_file) {
  STRING str;
  string_init(&str);
  TPLPARSE *tpl = nullptr;
  const bool dump = password_gate(cgi->hdf, "Config.DumpPassword");
  KELERR *err = cgi_tpl_init(cgi, &tpl);
  if (!err) err = tpl_parse_file(tpl, tpl_file);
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

namespace {

// Redirects, error pages and cookie lines report no write errors.
void discard_error(KELERR *err) { kerr_ignore(&err); }

struct DebugFileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

// A CR or LF in a text that goes into a header line would end that line
// and let the rest of the text add header lines of its own (response
// splitting), so such texts are refused.
bool has_line_break(const char *text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

void write_error_head() {
  discard_error(cgiwrap_writef("Status: 500\n"));
  discard_error(cgiwrap_writef("Content-Type: text/html\n\n"));
  discard_error(cgiwrap_writef("<html><body>\nAn error occured:<pre>"));
}

void write_error_tail() {
  discard_error(cgiwrap_writef("</pre></body></html>\n"));
}

}  // namespace

void cgi_redirect(CGI *cgi, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cgi_vredirect(cgi, 0, fmt, ap);
  va_end(ap);
}

void cgi_redirect_uri(CGI *cgi, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cgi_vredirect(cgi, 1, fmt, ap);
  va_end(ap);
}

void cgi_vredirect(CGI *cgi, int uri, const char *fmt, va_list ap) {
  // The location is formatted before anything is written so that it can be
  // checked as a whole.
  std::unique_ptr<char, decltype(&free)> target(vsprintf_alloc(fmt, ap), free);
  if (!target) {
    cgi_error(cgi, "Unable to allocate redirect location");
    return;
  }
  bool secure = false;
  const char *host = nullptr;
  if (!uri) {
    secure = strcmp(hdf_get_value(cgi->hdf, "CGI.HTTPS", "off"), "on") == 0;
    host = hdf_get_value(cgi->hdf, "HTTP.Host", nullptr);
    if (host == nullptr)
      host = hdf_get_value(cgi->hdf, "CGI.ServerName", "localhost");
  }
  if (has_line_break(target.get()) || has_line_break(host)) {
    cgi_error(cgi, "Invalid redirect location");
    return;
  }

  discard_error(cgiwrap_writef(
      "Status: 302\r\n"
      "Content-Type: text/html\r\n"
      "Pragma: no-cache\r\n"
      "Expires: Fri, 01 Jan 1999 00:00:00 GMT\r\n"
      "Cache-control: no-cache, no-cache=\"Set-Cookie\", private\r\n"));
  if (uri) {
    discard_error(cgiwrap_writef("Location: "));
  } else {
    discard_error(cgiwrap_writef("Location: %s://%s",
                                 secure ? "https" : "http", host));
    if (strchr(host, ':') == nullptr) {
      int port = hdf_get_int_value(cgi->hdf, "CGI.ServerPort", 80);
      if (port != (secure ? 443 : 80))
        discard_error(cgiwrap_writef(":%d", port));
    }
  }
  discard_error(cgiwrap_writef("%s", target.get()));
  discard_error(cgiwrap_writef("\r\n\r\n"));
  discard_error(cgiwrap_writef("Redirect page<br><br>\n"));
  discard_error(
      cgiwrap_writef("There is nothing to see here, please move along..."));
}

void cgi_error(CGI *, const char *fmt, ...) {
  write_error_head();
  va_list ap;
  va_start(ap, fmt);
  discard_error(cgiwrap_writevf(fmt, ap));
  va_end(ap);
  write_error_tail();
}

void cgi_kel_error(CGI *, KELERR *err) {
  write_error_head();
  if (err != nullptr) {
    STRING trace;
    string_init(&trace);
    kerr_error_traceback(err, &trace);
    if (trace.len > 0) discard_error(cgiwrap_write(trace.buf, trace.len));
    string_clear(&trace);
  }
  write_error_tail();
}

void cgi_debug_init(int argc, char **argv) {
  if (argc <= 1) return;
  std::unique_ptr<FILE, DebugFileCloser> file(fopen(argv[1], "r"));
  if (!file) return;
  // A line longer than the buffer arrives in pieces, each taken as a line.
  char line[4096];
  while (fgets(line, sizeof line, file.get()) != nullptr) {
    char *eq = strchr(line, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    discard_error(cgiwrap_putenv(kels_strip(line), kels_strip(eq + 1)));
  }
}

// ---- Cookies ----

namespace {

// Expiry of a persistent cookie without one of its own: the end of the day
// (UTC) one year from now, written as "Weekday, DD-Mon-YYYY" as early
// browsers expected it; RFC 6265 section 5.1.1 still parses that form.
void default_cookie_expiry(char (&buf)[48]) {
  time_t later = time(nullptr) + 31536000;
  struct tm utc;
  // strftime leaves the buffer undefined when the text does not fit (long
  // day names of some locales).
  if (gmtime_r(&later, &utc) == nullptr ||
      strftime(buf, sizeof buf, "%A, %d-%b-%Y 23:59:59 GMT", &utc) == 0)
    buf[0] = '\0';
}

// The label of the first (label, text) pair whose text holds CR or LF.
const char *field_with_line_break(
    std::initializer_list<std::pair<const char *, const char *>> fields) {
  for (const auto &[what, text] : fields)
    if (has_line_break(text)) return what;
  return nullptr;
}

}  // namespace

const char *cgi_cookie_authority(CGI *cgi, const char *host) {
  if (host == nullptr) host = hdf_get_value(cgi->hdf, "HTTP.Host", nullptr);
  if (host == nullptr) return nullptr;
  const char *colon = strchr(host, ':');
  size_t host_len = colon ? static_cast<size_t>(colon - host) : strlen(host);

  HDF *auth = hdf_get_obj(cgi->hdf, "CookieAuthority");
  if (auth == nullptr) return nullptr;
  for (HDF *child = hdf_obj_child(auth); child; child = hdf_obj_next(child)) {
    const char *domain = hdf_obj_value(child);
    if (domain == nullptr) continue;  // a node with children only
    size_t len = strlen(domain);
    if (len <= host_len &&
        strncasecmp(host + host_len - len, domain, len) == 0)
      return domain;
  }
  return nullptr;
}

KELERR *cgi_cookie_set(CGI *, const char *name, const char *value,
                       const char *path, const char *domain,
                       const char *time_str, int persistent, int secure) {
  if (path == nullptr) path = "/";
  if (!persistent) time_str = nullptr;
  if (const char *what = field_with_line_break({{"name", name},
                                                 {"value", value},
                                                 {"path", path},
                                                 {"domain", domain},
                                                 {"expiry", time_str}}))
    return KERR_RAISE(KERR_ASSERT, "Cookie %s holds a CR or LF", what);

  char expiry[48];
  if (persistent && time_str == nullptr) {
    default_cookie_expiry(expiry);
    time_str = expiry;
  }
  STRING line;
  string_init(&line);
  KELERR *err = string_appendf(&line, "Set-Cookie: %s=%s; path=%s", name,
                               value, path);
  if (!err && persistent) err = string_appendf(&line, "; expires=%s", time_str);
  if (!err && domain) err = string_appendf(&line, "; domain=%s", domain);
  if (!err && secure) err = string_append(&line, "; secure");
  if (!err) err = string_append(&line, "\r\n");
  if (err) {
    string_clear(&line);
    return KERR_PASS(err);
  }
  discard_error(cgiwrap_write(line.buf, line.len));
  string_clear(&line);
  return nullptr;
}

KELERR *cgi_cookie_clear(CGI *, const char *name, const char *domain,
                         const char *path) {
  if (path == nullptr) path = "/";
  if (const char *what = field_with_line_break(
          {{"name", name}, {"domain", domain}, {"path", path}}))
    return KERR_RAISE(KERR_ASSERT, "Cookie %s holds a CR or LF", what);

  // Browsers of the RFC 2109 era keep a cookie set for ".example.com" apart
  // from one set for "example.com", so both spellings are expired.
  const char *epoch = "expires=Thursday, 01-Jan-1970 00:00:00 GMT\r\n";
  if (domain != nullptr) {
    if (domain[0] == '.')
      discard_error(cgiwrap_writef("Set-Cookie: %s=; path=%s; domain=%s;%s",
                                   name, path, domain + 1, epoch));
    discard_error(cgiwrap_writef("Set-Cookie: %s=; path=%s; domain=%s;%s",
                                 name, path, domain, epoch));
  }
  discard_error(
      cgiwrap_writef("Set-Cookie: %s=; path=%s; %s", name, path, epoch));
  return nullptr;
}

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
