/* Request intake and response output for one CGI request per process.
 *
 * A program calls cgiwrap_init_std (or a host cgiwrap_init_emu), then
 * cgi_init, cgi_parse, builds its response, and ends with cgi_destroy. */
#ifndef KEL_CGI_CGI_H
#define KEL_CGI_CGI_H

#include <stdio.h>

#include "util/kel_util.h"
#include "cgi/cgiwrap.h"
#include "tpl/tpl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kel_cgi CGI;
typedef struct kel_parse_handler PARSE_HANDLER;

/* A registered body parser: returns null on success, a CGIParseNotHandled
 * error to decline, any other error to stop cgi_parse. */
typedef KELERR *(*CGI_PARSE_CB)(CGI *cgi, char *method, char *ctype,
                                void *rock);

/* Body-read progress; a non-zero result cancels the upload. Counts past
 * INT_MAX are given as INT_MAX; expected is -1 when the request announced
 * no length. */
typedef int (*UPLOADCB_FUNC)(CGI *cgi, int nread, int expected);

struct kel_parse_handler {
  char *method_pattern;
  int any_method;
  char *type_pattern;
  int any_type;
  void *cb_data;
  CGI_PARSE_CB body_cb;
  struct kel_parse_handler *next_entry;
};

/* One request. Applications read hdf and may set upload_progress_cb; the
 * other members belong to the library. */
struct kel_cgi {
  void *app_data;
  HDF *hdf;
  char ignore_empty_form_vars;
  UPLOADCB_FUNC upload_progress_cb;
  long long body_expected; /* announced length, -1 for none; 0 until
                              cgi_parse or cgi_drain_body looks at it */
  long long body_read;     /* body bytes the library's readers consumed */
  PARSE_HANDLER *parse_handlers;
  /* The multipart line reader's state of earlier versions. The reader now
   * keeps its window to itself; these stay, unused and null, so that the
   * record keeps the layout programs were compiled against. */
  char *line_buf;
  int line_buf_size;
  int line_buf_len;
  char line_found_nl;
  char line_unget;
  char *last_line_start;
  int last_line_len;
  int line_next_pos;
  ULIST *upload_files;
  ULIST *upload_paths;
  double time_start;
  /* Non-zero once the header block has gone out (cgi_mark_response_sent):
   * the response calls then refuse to write another. */
  char response_sent;
  /* The signing keys and what was verified with them, made on first use
   * (signed cookies, cgi_csrf_check); null until then. */
  struct kel_cgi_secrets *secrets;
};

/* One row of an environment import table: the variable and the tree name
 * below "CGI." or "HTTP.". Both tables end with a row whose variable is
 * null. */
typedef struct kel_cgi_var {
  const char *env_name;
  const char *hdf_name;
} CGI_VAR;

KEL_API extern CGI_VAR CGIVars[];
KEL_API extern CGI_VAR HTTPVars[];

/* Error types, registered by the first cgi_init (-1 before).
 * CGIRequestTooLarge is raised where a request passes a size limit that
 * the client controls ("Config.MaxFormSize", ...): the answer is a 413
 * (cgi_error_response), not a failure of the program. CGIForbidden is
 * raised by cgi_csrf_check for a request from another site: the answer
 * is a 403. */
KEL_API extern int CGIFinished;
KEL_API extern int CGIUploadCancelled;
KEL_API extern int CGIParseNotHandled;
KEL_API extern int CGIRequestTooLarge;
KEL_API extern int CGIForbidden;

/* Default of a new record's ignore_empty_form_vars: when set, form pairs
 * with an empty value are dropped. */
KEL_API extern int IgnoreEmptyFormVars;

/* ---- Request lifecycle ---- */

/* Creates the request record in *cgi: imports the environment under "CGI."
 * and "HTTP.", the cookies under "Cookie" and the query string under
 * "Query.". On success the record takes over hdf when one is given, and
 * cgi_destroy releases it. On failure *cgi is null and a given hdf stays
 * the caller's, after every failure alike (it may hold what the import
 * stored before the failure); the caller releases it.
 * Each cgi_init begins a request's warnings: at most "Config.MaxWarnings"
 * (default 10; negative: no limit) ke_warn lines are written until
 * cgi_destroy, which writes one line counting those left out. A key
 * below "Config." that the library does not read is warned about, once
 * per process run, with the known key nearest to it; so are, as an answer
 * goes out, such keys below "Config." and "cgiout" and a body that nothing
 * read (docs/response.md). */
KEL_API KELERR *cgi_init(CGI **cgi, HDF *hdf);

/* Releases the record, its tree, its line buffer, its parsers and its
 * upload files; stores null. Accepts null and a pointer to null. */
KEL_API void cgi_destroy(CGI **cgi);

/* Decodes "+" and %HH in place; returns s (null for null). */
KEL_API char *cgi_url_unescape(char *s);

/* ---- Body dispatch ---- */

/* Registers a body parser for cgi_parse: it is called for requests whose
 * method equals method and whose content type equals ctype (both ignoring
 * letter case, the content type whole with its parameters; "*" matches
 * any method, and any request, also one without a content type). Both
 * strings are copied. The most recently registered parser is tried first.
 * Errors: KERR_ASSERT "method and type must not be NULL to register cb";
 * KERR_NOMEM "Unable to allocate memory to register parse cb". */
KEL_API KELERR *cgi_register_parse_cb(CGI *cgi, const char *method,
                                      const char *ctype, void *rock,
                                      CGI_PARSE_CB parse_cb);

/* Reads the request body, once per record: every matching registered
 * parser in turn (a CGIParseNotHandled error declines), then the built-in
 * readers: a URL-encoded POST into "Query.", a multipart/form-data POST
 * through parse_rfc2388, a PUT body into a temporary file under "PUT"
 * (docs/request.md). Errors: a parser's own, CGIRequestTooLarge for a
 * form body past "Config.MaxFormSize" or the int range, KERR_ASSERT for a
 * multipart body past one of its limits, KERR_IO for a short or failed read or write,
 * CGIUploadCancelled, KERR_SYSTEM, KERR_NOMEM (each message in
 * docs/errors.md). */
KEL_API KELERR *cgi_parse(CGI *cgi);

/* Reads and discards what is left of the body that "CGI.ContentLength"
 * announced past body_read, so that a server still sending it does not
 * fail an early answer; at most "Config.Upload.DrainLimit" bytes (more:
 * nothing read, a warning logged). Stops at the end of the input or a
 * failed read. cgi_output, the redirects and the error pages call it; a
 * program answering through cgiwrap_write calls it first. cgi may be null. */
KEL_API void cgi_drain_body(CGI *cgi);

/* ---- Response output ---- */

/* One response per request. Once a header block has gone out (cgi_output,
 * cgi_display, a redirect, an error page), cgi_output, cgi_display,
 * cgi_redirect_status, cgi_redirect_uri_status and the cookie calls write
 * nothing and return KERR_ASSERT "The response has already been sent";
 * cgi_redirect, cgi_redirect_uri, cgi_vredirect, cgi_error, cgi_kel_error
 * and cgi_error_response write nothing and log that error instead. */

/* Tells the record that the program has written its own header block
 * (through cgiwrap_write), so that the calls above refuse to write a
 * second one. cgi may be null. */
KEL_API void cgi_mark_response_sent(CGI *cgi);

/* Sends the page in str as the complete response: drains the unread body,
 * then for an HTML page appends the time footer, strips white space,
 * appends the debug view and compresses, as the "Config." keys say
 * (docs/response.md); then writes the header block that "cgiout"
 * describes and the body. str is changed in place, not freed. Errors:
 * KERR_ASSERT naming a "cgiout" value that would break the header block,
 * found before anything is written; errors of the tree, the appends and
 * the writes. A body that cannot be compressed goes out as it is. */
KEL_API KELERR *cgi_output(CGI *cgi, STRING *str);

/* Removes white space that a browser does not render from the HTML page in
 * str, in place: runs inside lines keep their first character, line ends
 * lose trailing white space, blank lines go; level > 1 also drops the
 * indentation (level 1 keeps two characters of it). Tags and the pre,
 * textarea, script and style elements stay as they are (a script or style
 * element ends at "</script" or "</style" followed by white space, "/" or
 * ">", through the next ">"). A string without a buffer is left alone. */
KEL_API void cgi_html_ws_strip(STRING *str, int level);

/* ---- Template display ---- */

/* Renders the template file tpl_file against the request's tree and sends
 * it with cgi_output. Its values are escaped for the place where they land
 * as the media type of "cgiout.ContentType" says (HTML when missing, empty
 * or unknown; XML, JSON, script), and the template is refused where no
 * escaping is sound (docs/templates.md); only in a page of a type that is
 * not markup (text/plain, text/csv, ...) are they inserted as they are. With "Config.DebugEnabled"
 * set and "Query.debug" equal to "Config.DumpPassword" it sends a
 * plain-text dump of the tree (without the password values) and of the
 * parsed template instead. Errors of the template engine and of cgi_output
 * are passed on. */
KEL_API KELERR *cgi_display(CGI *cgi, const char *tpl_file);

/* Stores in *tpl a new template context on the request's tree with the
 * library's string functions registered and escaping by context on (an
 * HTML page; tpl_set_escaping turns it off); the caller parses, renders
 * and destroys it (tpl_destroy). On failure *tpl is null. */
KEL_API KELERR *cgi_tpl_init(CGI *cgi, TPLPARSE **tpl);

/* Registers with tpl, in this order, the escaping functions "url_escape"
 * and "html_escape", the markup function "text_html", the escaping
 * "js_escape", the plain "html_strip" and the escaping "url_validate".
 * Stops at the first failure and passes it on. */
KEL_API KELERR *cgi_register_strfuncs(TPLPARSE *tpl);

/* String functions for templates (TPL_STRFUNC): html_escape_alloc,
 * html_strip_alloc and convert_text_html_alloc on the whole of str; *ret
 * receives a newly allocated result. */
KEL_API KELERR *cgi_html_escape_strfunc(const char *str, char **ret);
KEL_API KELERR *cgi_html_strip_strfunc(const char *str, char **ret);
KEL_API KELERR *cgi_text_html_strfunc(const char *str, char **ret);

/* ---- Redirects, error pages, debug environment ---- */

/* Each of these writes a complete response with a header block of its own
 * (the "cgiout" keys do not apply) and ignores write errors. Each drains
 * what is left of the request body first (cgi_drain_body). */

/* 302 redirect to a path on this server: the formatted text follows
 * "Location: http[s]://HOST[:PORT]" directly, so it must begin with "/".
 * The scheme is https when "CGI.HTTPS" is exactly "on"; the host is
 * "HTTP.Host", else "CGI.ServerName" (default "localhost"); ":PORT" from
 * "CGI.ServerPort" (default 80) is added only when the host has no colon and
 * the port is not the scheme's default. A location that would hold a
 * control byte other than a tab (CR and LF above all), or a path that
 * does not begin with "/" (which would change the host: "@evil.example/"
 * or ".evil.example/"), is never written: the 500 page of cgi_error with
 * "Invalid redirect location" goes out instead. */
KEL_API void cgi_redirect(CGI *cgi, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* As cgi_redirect, with the formatted text as the whole location. */
KEL_API void cgi_redirect_uri(CGI *cgi, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* The common form: uri non-zero as cgi_redirect_uri, zero as cgi_redirect. */
KEL_API void cgi_vredirect(CGI *cgi, int uri, const char *fmt, va_list ap);

/* Redirects with the status given, one of 301, 302, 303 (after a POST: the
 * browser follows with a GET), 307 and 308, written with its reason phrase
 * ("Status: 303 See Other"). cgi_redirect_status takes a path on this
 * server as cgi_redirect does, cgi_redirect_uri_status a whole location as
 * cgi_redirect_uri does. KERR_ASSERT, with nothing written, for a null cgi
 * or fmt, any other status, a location (or host) that holds a control
 * byte other than a tab, or a path for cgi_redirect_status that does not
 * begin with "/" ("Invalid redirect location"); KERR_NOMEM when the
 * location cannot be formatted. Write errors are ignored. */
KEL_API KELERR *cgi_redirect_status(CGI *cgi, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
KEL_API KELERR *cgi_redirect_uri_status(CGI *cgi, int status, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Status 500 page holding the formatted message inside a <pre> element,
 * with "&", "<" and ">" written as entities (the message often holds
 * request text); line ends are LF. cgi (which may be null) serves to
 * drain the request body first (cgi_drain_body) and to count the page as
 * the response. */
KEL_API void cgi_error(CGI *cgi, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

/* As cgi_error, with the trace and message of err (which stays the
 * caller's), escaped the same way. It shows file names and messages of
 * the program to the visitor: cgi_error_response is the page for them. */
KEL_API void cgi_kel_error(CGI *cgi, KELERR *err);

/* The answer to an error that ends a request: logs err with its trace
 * (kerr_log_error) and sends a short page that tells the visitor the
 * status alone, "Status: 413 Payload Too Large" for a CGIRequestTooLarge
 * error, "Status: 403 Forbidden" for a CGIForbidden one, "Status: 500
 * Internal Server Error" for any other (and for a null err), with header
 * lines ending in CR LF. With "Config.DebugEnabled" set
 * the page also shows the trace, escaped as cgi_kel_error shows it. err
 * stays the caller's; cgi may be null (no debug trace then). */
KEL_API void cgi_error_response(CGI *cgi, KELERR *err);

/* For running a program by hand: with argc > 1, reads the file argv[1] and
 * sets each NAME=VALUE line (both trimmed, split at the first "=") through
 * cgiwrap_putenv; lines without "=" are skipped. Silent on every failure.
 * Does nothing when GATEWAY_INTERFACE is set: under a web server the
 * arguments may be the client's (a query string without "="). Call it
 * before cgi_init. */
KEL_API void cgi_debug_init(int argc, char **argv);

/* ---- Cookies ---- */

/* Cookie lines go to the response at once, so call these before the header
 * block is written (before cgi_display, cgi_output or a redirect); after
 * it they write nothing and return KERR_ASSERT "The response has already
 * been sent". */

/* The first value among the children of "CookieAuthority" that is a
 * case-insensitive suffix of the host name (host, or "HTTP.Host" when host
 * is null; any ":port" ignored). The text belongs to the tree; null when
 * nothing matches. */
KEL_API const char *cgi_cookie_authority(CGI *cgi, const char *host);

/* Writes "Set-Cookie: NAME=VALUE; path=PATH[; expires=E][; domain=D]
 * [; secure]" and CR LF (RFC 6265 section 4.1). path null means "/", domain
 * null means none; expires is written only when persistent is non-zero, and
 * a null time_str then means 23:59:59 GMT of the date 365 days ahead. The
 * texts are written unchanged (escape the value yourself, for instance
 * with cgi_url_escape). KERR_ASSERT, with nothing written, when name or
 * value is null, when a text that would be written holds a control byte
 * (CR, LF, tab, ...) or ";", or when name is no RFC 6265 token (empty, or
 * holding "=", a space, a separator such as "(" "@" "," "/" or a byte past
 * ASCII); KERR_NOMEM when the line cannot be built.
 * Write errors are ignored. cgi (which may be null) serves only to refuse
 * a line after the header block (KERR_ASSERT, as above). */
KEL_API KELERR *cgi_cookie_set(CGI *cgi, const char *name, const char *value,
                               const char *path, const char *domain,
                               const char *time_str, int persistent,
                               int secure);

/* The SameSite attribute of a cookie (RFC 6265bis): UNSET writes none. */
typedef enum kel_cgi_samesite {
  CGI_SAMESITE_UNSET = 0,
  CGI_SAMESITE_STRICT = 1,
  CGI_SAMESITE_LAX = 2,
  CGI_SAMESITE_NONE = 3
} CGI_SAMESITE;

/* The attributes of cgi_cookie_set_attrs. A record set to all zeros
 * ({0} in C) is a session cookie for the path "/" with no attribute
 * besides the path. */
typedef struct kel_cgi_cookie_attrs {
  const char *path;    /* null: "/" */
  const char *domain;  /* null: no domain attribute */
  const char *expires; /* null: no expires attribute; else written as given */
  long long max_age;   /* > 0: "Max-Age=N" seconds; 0: none; < 0 refused */
  int secure;          /* non-zero: "secure" */
  int http_only;       /* non-zero: "HttpOnly", hidden from scripts */
  int same_site;       /* a CGI_SAMESITE value */
} CGI_COOKIE_ATTRS;

/* Writes "Set-Cookie: NAME=VALUE; path=PATH[; expires=E][; domain=D]
 * [; secure][; Max-Age=N][; HttpOnly][; SameSite=Strict|Lax|None]" and
 * CR LF, as cgi_cookie_set does with the attributes of attrs (null: all
 * zeros). KERR_ASSERT, with nothing written, when name or value is null, a
 * text holds a control byte or ";", name is no token (as cgi_cookie_set
 * says), max_age is negative, same_site is not
 * a CGI_SAMESITE value, or same_site is CGI_SAMESITE_NONE without secure
 * (browsers drop such a cookie); KERR_NOMEM when the line cannot be built.
 * Write errors are ignored. cgi (which may be null) serves only to refuse
 * a line after the header block (KERR_ASSERT, as above). */
KEL_API KELERR *cgi_cookie_set_attrs(CGI *cgi, const char *name,
                                     const char *value,
                                     const CGI_COOKIE_ATTRS *attrs);

/* Writes a cookie as cgi_cookie_set_attrs does, its value signed so that
 * cgi_cookie_verified can tell it from one the client made or changed:
 * "VALUE.EXPIRY.MAC", where MAC is an HMAC-SHA256 (base64url) of name,
 * expiry and value under the key of "Config.SecretFile", and EXPIRY the
 * Unix time past which it no longer verifies (now + attrs->max_age; 0,
 * never, without a max_age). Errors: KERR_ASSERT for a null cgi, name or
 * value and as cgi_cookie_set_attrs refuses; the key file errors of
 * cgi_cookie_verified; KERR_NOMEM. */
KEL_API KELERR *cgi_cookie_set_signed(CGI *cgi, const char *name,
                                      const char *value,
                                      const CGI_COOKIE_ATTRS *attrs);

/* The value of the request's cookie name (from "Cookie.NAME") when it was
 * made by cgi_cookie_set_signed for that name with the key of
 * "Config.SecretFile" or "Config.SecretFile.Previous" and has not expired;
 * null otherwise (no such cookie, changed, forged, expired, or signed for
 * another name). The text belongs to the record. The key files are read
 * at the first signed cookie call of a request; each must be a regular
 * file of 32 to 4096 bytes that neither its group nor others may read or
 * write. When one is not, or "Config.SecretFile" is not set, the error is
 * logged once per request and the call answers null. */
KEL_API const char *cgi_cookie_verified(CGI *cgi, const char *name);

/* Writes the lines that expire a cookie at once: with a domain that begins
 * with ".", one for the domain without the dot and one for the domain; with
 * any other domain one for it; then, in every case, one without a domain.
 * path null means "/". KERR_ASSERT, with nothing written, when name is
 * null or no token (as cgi_cookie_set says), or name, domain or path holds
 * a control byte or ";". Write errors
 * are ignored. cgi (which may be null) serves only to refuse lines after
 * the header block. */
KEL_API KELERR *cgi_cookie_clear(CGI *cgi, const char *name, const char *domain,
                                 const char *path);

/* ---- Cross-site requests ---- */

/* Refuses, with a CGIForbidden error, a request that may change something
 * (any method but GET, HEAD and OPTIONS) when it does not come from a
 * page of this site: its Sec-Fetch-Site header is neither "same-origin"
 * nor "none", or its Origin header (also "null") differs in scheme, host
 * or port from the request's own ("CGI.HTTPS", "HTTP.Host", else
 * "CGI.ServerName" and "CGI.ServerPort"). A request with neither header
 * must send the token of cgi_csrf_token back as the form field
 * "csrf_token" or the header "X-CSRF-Token"; so call it after cgi_parse.
 * Errors: CGIForbidden (answer it with cgi_error_response: a 403); the key
 * file errors of cgi_cookie_verified; KERR_ASSERT for a null cgi. */
KEL_API KELERR *cgi_csrf_check(CGI *cgi);

/* The request's token for its forms, the same text for every call of a
 * request: the one of the signed cookie the browser sent, or a new one
 * whose cookie ("kel_csrf", "__Host-kel_csrf" over HTTPS; HttpOnly,
 * SameSite=Lax, Secure over HTTPS) is written now, so call it before the
 * header block goes out. The text belongs to the record. Null, with the
 * error logged, when no key can be read or the cookie cannot be set. */
KEL_API const char *cgi_csrf_token(CGI *cgi);

/* ---- Escape wrappers ---- */

/* Each stores a newly allocated result in *esc (free it) and passes the
 * escape's KERR_NOMEM on. cgi_url_escape: URL escaping (kels_url_escape);
 * cgi_url_escape_more: the same, also escaping every character of other;
 * cgi_js_escape: escaping for a quoted JavaScript string; cgi_url_validate:
 * "#" for a URL with a scheme other than http, https, ftp or mailto, the
 * HTML-escaped URL otherwise. */
KEL_API KELERR *cgi_url_escape(const char *buf, char **esc);
KEL_API KELERR *cgi_url_escape_more(const char *buf, char **esc,
                                    const char *other);
KEL_API KELERR *cgi_js_escape(const char *buf, char **esc);
KEL_API KELERR *cgi_url_validate(const char *buf, char **esc);

#ifdef __cplusplus
}
#endif

#endif
