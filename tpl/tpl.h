/* A small template engine that renders text templates against an HDF tree.
 * The language is described in docs/templates.md: text is copied as it
 * stands, {{ Path }} inserts a value, {{ Path | fn }} pipes it through
 * registered string functions, and #if, #each and #escape blocks choose,
 * repeat and escape parts of the template.
 *
 * A context is made with tpl_init, given its string functions, then one or
 * more files are parsed into it (each later file is appended after the
 * earlier ones) and the parsed template is rendered as often as wanted. */
#ifndef KEL_TPL_TPL_H
#define KEL_TPL_TPL_H

#include "util/hdf.h"
#include "util/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kel_tpl_parse TPLPARSE;

/* A string function: str is the NUL-terminated input; on success *ret
 * receives a newly allocated NUL-terminated result that the caller frees
 * with free. */
typedef KELERR *(*TPL_STRFUNC)(const char *str, char **ret);

/* Output callback of tpl_render and tpl_dump: called once per piece of
 * output, in order, with the opaque ctx handed to the render call. An error
 * it returns stops the output and is passed on. */
typedef KELERR *(*TPL_OUTFUNC)(void *ctx, const char *text);

/* Stores a new context bound to hdf (which stays the caller's) in *tpl.
 * KERR_NOMEM when it cannot be allocated; *tpl is null then. */
KEL_API KELERR *tpl_init(TPLPARSE **tpl, HDF *hdf);

/* Makes fn callable in pipes as name ({{ X | name }}). A later
 * registration of the same name replaces the earlier one for templates
 * parsed afterwards. KERR_ASSERT for a null or empty name or a null fn,
 * KERR_NOMEM when out of memory. */
KEL_API KELERR *tpl_register_strfunc(TPLPARSE *tpl, const char *name,
                                     TPL_STRFUNC fn);

/* As tpl_register_strfunc, for an escaping function: one that may also
 * open an {{#escape name}} region. */
KEL_API KELERR *tpl_register_esc_strfunc(TPLPARSE *tpl, const char *name,
                                         TPL_STRFUNC fn);

/* Loads and parses the file at path, appending its template to the
 * context. Functions must be registered before the file that uses them is
 * parsed. KERR_IO naming the path when the file cannot be read; KERR_PARSE
 * "PATH:LINE: message" for a syntax error, an unknown function or a plain
 * function used as an escape; KERR_NOMEM. On failure the context keeps
 * what earlier files gave it. */
KEL_API KELERR *tpl_parse_file(TPLPARSE *tpl, const char *path);

/* Evaluates the parsed template against the tree in one pass and hands its
 * output to out piece by piece. Errors of a string function or of out stop
 * the rendering and are passed on. */
KEL_API KELERR *tpl_render(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out);

/* Describes the parsed template, one line per node ("KIND LINE: content",
 * indented by nesting depth), through out in the same way as tpl_render. */
KEL_API KELERR *tpl_dump(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out);

/* Releases the context and stores null; accepts a pointer to null. */
KEL_API void tpl_destroy(TPLPARSE **tpl);

#ifdef __cplusplus
}
#endif

#endif
