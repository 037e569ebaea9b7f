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

typedef struct _cgi CGI;
typedef struct _parse_handler PARSE_HANDLER;

/* A registered body parser: returns null on success, a CGIParseNotHandled
 * error to decline, any other error to stop cgi_parse. */
typedef KELERR *(*CGI_PARSE_CB)(CGI *cgi, char *method, char *ctype, void *rock);

/* Body-read progress; a non-zero result cancels the upload. */
typedef int (*UPLOADCB_FUNC)(CGI *cgi, int nread, int expected);

struct _parse_handler {
  char *method_pattern;
  int any_method;
  char *type_pattern;
  int any_type;
  void *cb_data;
  CGI_PARSE_CB body_cb;
  struct _parse_handler *next_entry;
};

/* One request. Applications read hdf and may set upload_progress_cb; the
 * other members belong to the library. */
struct _cgi {
  void *app_data;
  HDF *hdf;
  char ignore_empty_form_vars;
  UPLOADCB_FUNC upload_progress_cb;
  int body_expected;
  int body_read;
  PARSE_HANDLER *parse_handlers;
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
};

/* One row of an environment import table: the variable and the tree name
 * below "CGI." or "HTTP.". Both tables end with a row whose variable is
 * null. */
typedef struct _cgi_var {
  const char *env_name;
  const char *hdf_name;
} CGI_VAR;

extern CGI_VAR CGIVars[];
extern CGI_VAR HTTPVars[];

/* Error types, registered by the first cgi_init (-1 before). */
extern int CGIFinished;
extern int CGIUploadCancelled;
extern int CGIParseNotHandled;

/* Default of a new record's ignore_empty_form_vars: when set, form pairs
 * with an empty value are dropped. */
extern int IgnoreEmptyFormVars;

/* ---- Request lifecycle ---- */

/* Creates the request record in *cgi: imports the environment under "CGI."
 * and "HTTP.", the cookies under "Cookie" and the query string under
 * "Query.". The record takes over hdf when one is given (also when
 * cgi_init then fails, once the record exists). On failure *cgi is null. */
KELERR *cgi_init(CGI **cgi, HDF *hdf);

/* Releases the record, its tree, its line buffer, its parsers and its
 * upload files; stores null. Accepts null and a pointer to null. */
void cgi_destroy(CGI **cgi);

/* Decodes "+" and %HH in place; returns s (null for null). */
char *cgi_url_unescape(char *s);

/* ---- Body dispatch ---- */

/* ---- Response output ---- */

/* Sends the page held in str as the complete response: for an HTML page
 * ("cgiout.ContentType" text/html, the default) it appends the time footer
 * ("Config.TimeFooter", default 1), strips white space
 * ("Config.WhiteSpaceStrip", default level 1), appends the debug view when
 * "Config.DebugEnabled" is set and "Query.debug" equals
 * "Config.DebugPassword", and compresses the body with gzip or deflate
 * when "Config.CompressionEnabled" is set and the client accepts it. Then
 * it writes the header block described by "cgiout" and the body. str is
 * changed in place (not freed). Errors of the tree, of the appends and of
 * the writes are passed on; a body that cannot be compressed goes out
 * uncompressed. */
KELERR *cgi_output(CGI *cgi, STRING *str);

/* Removes white space that a browser does not render from the HTML page in
 * str, in place: runs inside lines keep their first character, line ends
 * lose trailing white space, blank lines go; level > 1 also drops the
 * indentation (level 1 keeps two characters of it). Tags and pre and
 * textarea elements stay as they are. A string without a buffer is left
 * alone. */
void cgi_html_ws_strip(STRING *str, int level);

/* ---- Template display ---- */

/* Renders the template file cs_file against the request's tree and sends
 * it with cgi_output. With "Config.DebugEnabled" set and "Query.debug"
 * equal to "Config.DumpPassword" it sends a plain-text dump of the tree
 * (without the password values) and of the parsed template instead. Errors
 * of the template engine and of cgi_output are passed on. */
KELERR *cgi_display(CGI *cgi, const char *cs_file);

/* Stores in *tpl a new template context on the request's tree with the
 * library's string functions registered; the caller parses, renders and
 * destroys it (tpl_destroy). On failure *tpl is null. */
KELERR *cgi_tpl_init(CGI *cgi, TPLPARSE **tpl);

/* Registers with tpl, in this order, the escaping functions "url_escape"
 * and "html_escape", the plain "text_html", the escaping "js_escape", the
 * plain "html_strip" and the escaping "url_validate". Stops at the first
 * failure and passes it on. */
KELERR *cgi_register_strfuncs(TPLPARSE *tpl);

/* String functions for templates (TPL_STRFUNC): html_escape_alloc,
 * html_strip_alloc and convert_text_html_alloc on the whole of str; *ret
 * receives a newly allocated result. */
KELERR *cgi_html_escape_strfunc(const char *str, char **ret);
KELERR *cgi_html_strip_strfunc(const char *str, char **ret);
KELERR *cgi_text_html_strfunc(const char *str, char **ret);

/* ---- Redirects, error pages, debug environment ---- */

/* ---- Cookies ---- */

/* ---- Escape wrappers ---- */

/* Each stores a newly allocated result in *esc (free it) and passes the
 * escape's KERR_NOMEM on. cgi_url_escape: URL escaping (kels_url_escape);
 * cgi_url_escape_more: the same, also escaping every character of other;
 * cgi_js_escape: escaping for a quoted JavaScript string; cgi_url_validate:
 * "#" for a URL with a scheme other than http, https, ftp or mailto, the
 * HTML-escaped URL otherwise. */
KELERR *cgi_url_escape(const char *buf, char **esc);
KELERR *cgi_url_escape_more(const char *buf, char **esc, const char *other);
KELERR *cgi_js_escape(const char *buf, char **esc);
KELERR *cgi_url_validate(const char *buf, char **esc);

#ifdef __cplusplus
}
#endif

#endif
