/* JSON request bodies read into the tree, and JSON answers written from
 * it. The mapping between a document and the tree is the same both ways
 * (docs/json.md). */
#ifndef KEL_CGI_JSON_H
#define KEL_CGI_JSON_H

#include <stddef.h>

#include "cgi/cgi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reading ---- */

/* Registers the JSON body parser on the record, before cgi_parse: a POST,
 * PUT or PATCH whose media type is application/json or any "+json" type
 * (compared without case, parameters ignored) is read whole and stored
 * under "JSON", each value's JSON type kept with its node (cgi_json_type).
 * Other requests keep the built-in handling; a PUT read as JSON gets no
 * temporary file. cgi_parse then fails with KERR_PARSE for a document
 * that is not strict RFC 8259 JSON (duplicate member names included), or
 * whose names, paths or values the tree cannot hold, and with
 * CGIRequestTooLarge for a body past "Config.MaxFormSize" or a document
 * past "Config.JSON.MaxDepth" or "Config.JSON.MaxItems"; after a failure
 * "JSON" is not in the tree. Errors of the registration: KERR_NOMEM. */
KEL_API KELERR *cgi_register_json(CGI *cgi);

/* The JSON type of the value at path below "JSON" ("" or null: the
 * document's root value): "object", "array", "string", "number",
 * "boolean" or "null"; null when there is no such value. A path names
 * members by their stored (escaped) names and elements by their index.
 * A node the program added, which the reader never typed, is an object
 * when it has children and a string when not. */
KEL_API const char *cgi_json_type(CGI *cgi, const char *path);

/* The same for a node of the "JSON" tree itself, for a program that
 * walks the tree: no path to look up. Null for a null node. */
KEL_API const char *cgi_json_node_type(HDF *node);

/* The JSON types as numbers, for a program that walks the tree and
 * switches on each node's type rather than comparing its name. */
typedef enum {
  CGI_JSON_NONE = 0, /* no node */
  CGI_JSON_OBJECT,
  CGI_JSON_ARRAY,
  CGI_JSON_STRING,
  CGI_JSON_NUMBER,
  CGI_JSON_BOOLEAN,
  CGI_JSON_NULL
} CGI_JSON_KIND;

/* The type cgi_json_node_type names, as a number; CGI_JSON_NONE for a
 * null node. */
KEL_API CGI_JSON_KIND cgi_json_node_kind(HDF *node);

/* ---- Writing ----
 *
 * CGI_JSON writes one JSON document (RFC 8259) into a STRING, value by
 * value: cgi_json_init, then the calls below in document order, then
 * cgi_json_finish, which says whether the document is whole. Every
 * document it lets through is valid JSON: strings are escaped (U+2028 and
 * U+2029 too), a string that is not UTF-8 is refused, and a call out of
 * order (a value where a member name belongs, an end that closes nothing,
 * a second root value) is a KERR_ASSERT error that writes nothing.
 *
 * The first error sticks: the output is cut back to where the document
 * began, and every later call, cgi_json_finish included, fails again with
 * KERR_ASSERT naming it. Each error returned is the caller's to free. */

typedef struct kel_cgi_json CGI_JSON;

/* cgi_json_init flags. CGI_JSON_HTML_SAFE also writes "<", ">" and "&"
 * as \u escapes, so that the document may stand inside an HTML script
 * element or, HTML-escaped, in an attribute value. */
#define CGI_JSON_HTML_SAFE 1

/* Objects and arrays nest at most this many levels; a deeper one is a
 * KERR_ASSERT error. */
#define CGI_JSON_MAX_DEPTH 512

/* Stores in *json a new writer that appends to out (which stays the
 * caller's and must outlive the writer). KERR_ASSERT for a null argument
 * or an unknown flag, KERR_NOMEM; *json is null then. */
KEL_API KELERR *cgi_json_init(CGI_JSON **json, STRING *out, int flags);
/* Frees the writer and stores null; accepts a pointer to null. The
 * output stays in the STRING. */
KEL_API void cgi_json_destroy(CGI_JSON **json);

/* Null once exactly one root value is complete; otherwise KERR_ASSERT
 * (nothing written, a container left open, or the earlier error). */
KEL_API KELERR *cgi_json_finish(CGI_JSON *json);

KEL_API KELERR *cgi_json_object_begin(CGI_JSON *json);
KEL_API KELERR *cgi_json_object_end(CGI_JSON *json);
KEL_API KELERR *cgi_json_array_begin(CGI_JSON *json);
KEL_API KELERR *cgi_json_array_end(CGI_JSON *json);

/* The name of the next member of the open object: the NUL-terminated
 * name, or len bytes of it (which may hold NUL bytes). A name a member
 * of the same object has already used is refused (KERR_ASSERT), so a
 * reader never sees two values for one name. */
KEL_API KELERR *cgi_json_member(CGI_JSON *json, const char *name);
KEL_API KELERR *cgi_json_membern(CGI_JSON *json, const char *name, size_t len);

/* Values. A string is UTF-8 (a NUL-terminated text, or len bytes that may
 * hold NUL); other bytes are refused with KERR_PARSE naming the offset.
 * cgi_json_number writes text that is a JSON number as it stands and
 * refuses anything else (KERR_ASSERT); cgi_json_double writes the
 * shortest text that reads back as the same double and refuses NaN and
 * the infinities, which JSON cannot hold. */
KEL_API KELERR *cgi_json_string(CGI_JSON *json, const char *text);
KEL_API KELERR *cgi_json_stringn(CGI_JSON *json, const char *text, size_t len);
KEL_API KELERR *cgi_json_number(CGI_JSON *json, const char *text);
KEL_API KELERR *cgi_json_int(CGI_JSON *json, long long value);
KEL_API KELERR *cgi_json_double(CGI_JSON *json, double value);
KEL_API KELERR *cgi_json_bool(CGI_JSON *json, int value);
KEL_API KELERR *cgi_json_null(CGI_JSON *json);

/* Writes node and what lies below it as one value, by the mapping of
 * the request's "JSON" tree: each node as the type the reader gave it
 * (cgi_json_node_type); types is then null. For a tree the program
 * built, types may be the root of a tree of types shaped like node's:
 * its value the type of node, its child "a" that of node's child "a",
 * and so on. A node with such an entry is written as that type; one with
 * neither is an object when it has children and a string (its value, ""
 * when it has none) when not. Member names are unescaped ("%2E"
 * is ".", "%25" "%", "%00" a NUL, the lone "%" the empty name).
 * KERR_ASSERT for a null node, an unknown type, or a value that does not
 * fit its type ("number", "boolean"). */
KEL_API KELERR *cgi_json_hdf(CGI_JSON *json, HDF *node, HDF *types);

/* Sends json (a whole JSON document) as the response: Content-Type
 * application/json, no charset parameter, the header lines of "cgiout"
 * as for a page (its ContentType and charset aside), compressed as
 * "Config.CompressionEnabled" and the client allow, with Vary. No footer,
 * no white space stripping. One response per request, as cgi_output:
 * KERR_ASSERT "The response has already been sent"; KERR_ASSERT too for
 * an empty json. The STRING stays the caller's. */
KEL_API KELERR *cgi_output_json(CGI *cgi, STRING *json);

#ifdef __cplusplus
}
#endif

#endif
