// Internal to the library: what the source files of cgi/cgi and cgi/rfc2388
// share. Not installed; applications never include it.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>

#include "cgi/cgi.h"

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

// Standard input gets a 64 KiB buffer before its first read, so that the
// body readers' reads of at most 4096 bytes cost a copy out of the stdio
// buffer rather than a system call each. A stream that has a buffer
// already has been read from, and is left alone.
inline void buffer_stdin() {
  static char block[64 * 1024];
  if (__fbufsize(stdin) == 0) setvbuf(stdin, block, _IOFBF, sizeof block);
}

// ---- Request fields (cgi_query.cc) ----

// Stores a form value at key, for the query decoder and the multipart
// reader alike. A key that exists already is a repeat: the first time, the
// node's present value becomes its child "0"; every repeat then becomes
// the child named by the node's child count ("1", "2", ..., counting every
// child whatever its name), and the node itself takes the latest value.
// The count is the tree's, so a repeat costs the same whatever the number
// before it. Errors of the tree are passed on; a refused key is the
// KERR_ASSERT of the final store, the children's names being always valid.
KELERR *store_field(HDF *hdf, const char *key, const char *value);

// The name=value pairs of a query string or form body, decoded in place
// into "Query."; repeats follow store_field.
KELERR *_parse_query(CGI *cgi, char *query);
// A POST body of type application/x-www-form-urlencoded.
KELERR *_parse_post_form(CGI *cgi);
// "HTTP.Cookie" split under "Cookie".
KELERR *_parse_cookie(CGI *cgi);

// ---- Body dispatch (cgi_body.cc) ----

// Frees the registered body parsers of the record.
void free_parse_handlers(CGI *cgi);

// ---- Debug views (cgi_debug_view.cc) ----

// True when "Config.DebugEnabled" is set and "Query.debug" equals the
// password stored at password_key, byte for byte.
bool password_gate(HDF *hdf, const char *password_key);

// Appends the dump of the request's tree without the password entries.
KELERR *dump_tree_safe(HDF *hdf, const char *prefix, STRING *str);

// Appends the environment as "NAME = VALUE<br>" lines, without the entries
// that reveal a password.
KELERR *append_environment(HDF *hdf, STRING *str);

// ---- Response writers (cgi_redirect.cc, cgi_cookie.cc) ----

// Redirects, error pages and cookie lines report no write errors.
inline void discard_error(KELERR *err) { kerr_ignore(&err); }

// A CR or LF in a text that goes into a header line would end that line
// and let the rest of the text add header lines of its own (response
// splitting), so such texts are refused.
inline bool has_line_break(const char *text) {
  return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

}  // namespace kel::cgi_detail
