/* JSON request bodies read into the tree, and JSON answers written from
 * it. The mapping between a document and the tree is the same both ways
 * (docs/json.md). */
#ifndef KEL_CGI_JSON_H
#define KEL_CGI_JSON_H

#include "cgi/cgi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Reading ---- */

/* Registers the JSON body parser on the record, before cgi_parse: a POST,
 * PUT or PATCH whose media type is application/json or any "+json" type
 * (compared without case, parameters ignored) is read whole and stored
 * under "JSON", the JSON type of each value that is not a string under
 * "JSONType" at the same path. Other requests keep the built-in handling;
 * a PUT read as JSON gets no temporary file. cgi_parse then fails with
 * KERR_PARSE for a document that is not strict RFC 8259 JSON (duplicate
 * member names included), or whose names, paths or values the tree cannot
 * hold, and with CGIRequestTooLarge for a body past "Config.MaxFormSize"
 * or a document past "Config.JSON.MaxDepth" or "Config.JSON.MaxItems";
 * after a failure neither "JSON" nor "JSONType" is in the tree.
 * Errors of the registration: KERR_NOMEM. */
KEL_API KELERR *cgi_register_json(CGI *cgi);

/* The JSON type of the value at path below "JSON" ("" or null: the
 * document's root value): "object", "array", "string", "number",
 * "boolean" or "null"; null when there is no such value. A path names
 * members by their stored (escaped) names and elements by their index. */
KEL_API const char *cgi_json_type(CGI *cgi, const char *path);

#ifdef __cplusplus
}
#endif

#endif
