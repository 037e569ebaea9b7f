/* Request intake and response output for one CGI request per process.
 *
 * A program calls cgiwrap_init_std (or a host cgiwrap_init_emu), then
 * cgi_init, cgi_parse, builds its response, and ends with cgi_destroy. */
#ifndef KEL_CGI_CGI_H
#define KEL_CGI_CGI_H

#include <stdio.h>

#include "util/kel_util.h"
#include "cgi/cgiwrap.h"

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

/* Registers a body parser for cgi_parse: it is called for requests whose
 * method equals method and whose content type equals ctype (both ignoring
 * letter case, the content type whole with its parameters; "*" matches
 * any method, and any request, also one without a content type). Both
 * strings are copied. The most recently registered parser is tried first.
 * Errors: KERR_ASSERT "method and type must not be NULL to register cb";
 * KERR_NOMEM "Unable to allocate memory to register parse cb". */
KELERR *cgi_register_parse_cb(CGI *cgi, const char *method, const char *ctype,
                              void *rock, CGI_PARSE_CB parse_cb);

/* Reads the request body, once per record. Every matching registered
 * parser is called in turn (one returning a CGIParseNotHandled error
 * declines; any other error stops here); then a POST of type
 * "application/x-www-form-urlencoded" goes into "Query.", a POST of type
 * "multipart/form-data" through parse_rfc2388, and a PUT body into a
 * temporary file published as "PUT" (CGI.PathInfo), "PUT.Type",
 * "PUT.FileHandle" (for cgi_filehandle with a null name) and, when
 * "Config.Upload.Unlink" is 0, "PUT.FileName". A PUT body that ends
 * before its "CGI.ContentLength" raises KERR_IO "Short read on PUT input
 * (%d < %d)" and publishes nothing; a length beyond the int range is
 * copied to the end of the input. */
KELERR *cgi_parse(CGI *cgi);

#include "cgi/rfc2388.h"

/* ---- Response output ---- */

/* ---- Redirects, error pages, debug environment ---- */

/* ---- Cookies ---- */

/* ---- Escape wrappers ---- */

#ifdef __cplusplus
}
#endif

#endif
