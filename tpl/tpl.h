/* A small template engine that renders text templates against an HDF tree.
 * The language is described in docs/templates.md: text is copied as it
 * stands, {{ Path }} inserts a value, {{ Path | fn }} pipes it through
 * registered string functions, #if, #each, #escape and #include blocks
 * choose, repeat, escape and share parts of the template.
 *
 * A template is an HTML page unless tpl_set_escaping says otherwise: the
 * parser follows the page's markup in the template's literal text and
 * escapes every inserted value for the place where it lands (element text,
 * attribute value, URL, script), or refuses the template where no escaping
 * is sound.
 *
 * A context is made with tpl_init, given its string functions, then one or
 * more templates are parsed into it (each later one is appended after the
 * earlier ones) and the parsed template is rendered as often as wanted. */
#ifndef KEL_TPL_TPL_H
#define KEL_TPL_TPL_H

#include <stddef.h>

#include "util/hdf.h"
#include "util/kerr.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kel_tpl_parse TPLPARSE;

/* Blocks (#if, #each, #escape) and includes nest up to this many levels in
 * all; a deeper one is a parse error. */
#define TPL_MAX_NESTING 200
/* Includes nest up to this many files below the one parsed. */
#define TPL_MAX_INCLUDE_DEPTH 16

/* A string function: str is the NUL-terminated input; on success *ret
 * receives a newly allocated NUL-terminated result that the caller frees
 * with free. */
typedef KELERR *(*TPL_STRFUNC)(const char *str, char **ret);

/* Output callback of tpl_render and tpl_dump: called once per piece of
 * output, in order, with the opaque ctx handed to the render call. An error
 * it returns stops the output and is passed on. */
typedef KELERR *(*TPL_OUTFUNC)(void *ctx, const char *text);

/* Stores a new context bound to hdf (which stays the caller's) in *tpl,
 * with escaping on. KERR_NOMEM when it cannot be allocated; *tpl is null
 * then. */
KEL_API KELERR *tpl_init(TPLPARSE **tpl, HDF *hdf);

/* Makes fn callable in pipes as name ({{ X | name }}). A later
 * registration of the same name replaces the earlier one for templates
 * parsed afterwards; templates already parsed keep the function they were
 * parsed with. KERR_ASSERT for a null or empty name, the name "raw" (a
 * word of the language) or a null fn, KERR_NOMEM when out of memory. */
KEL_API KELERR *tpl_register_strfunc(TPLPARSE *tpl, const char *name,
                                     TPL_STRFUNC fn);

/* As tpl_register_strfunc, for an escaping function: one that may also
 * open an {{#escape name}} region, and whose result is not escaped again
 * where the place it lands allows (docs/templates.md). */
KEL_API KELERR *tpl_register_esc_strfunc(TPLPARSE *tpl, const char *name,
                                         TPL_STRFUNC fn);

/* As tpl_register_strfunc, for a function whose result is HTML markup: it
 * is inserted as it is in element text, and is a parse error anywhere
 * else in an HTML page. */
KEL_API KELERR *tpl_register_markup_strfunc(TPLPARSE *tpl,
                                            const char *name, TPL_STRFUNC fn);

/* Sets whether the templates parsed from now on are HTML pages whose
 * values are escaped by context (on, non-zero: the default) or text whose
 * values are inserted as they are (0). Templates already parsed keep the
 * setting they were parsed with. */
KEL_API void tpl_set_escaping(TPLPARSE *tpl, int on);

/* Loads and parses the file at path, appending its template to the
 * context. Functions must be registered before the template that uses
 * them is parsed. KERR_IO naming the path when the file (or a file it
 * includes) cannot be read; KERR_PARSE "PATH:LINE:COLUMN: message" for a
 * syntax error, an unknown function, a value where no escaping is sound,
 * an include cycle, a NUL byte and the like, with the path of the file in
 * which it was found; KERR_NOMEM. On failure the context keeps what
 * earlier templates gave it. */
KEL_API KELERR *tpl_parse_file(TPLPARSE *tpl, const char *path);

/* As tpl_parse_file, for the len bytes at text. name stands for the path
 * in error messages, and its directory is the one includes are resolved
 * against; with a null name, messages say "<string>" and includes are
 * resolved against the current directory. KERR_ASSERT for a text longer
 * than INT_MAX bytes. */
KEL_API KELERR *tpl_parse_string(TPLPARSE *tpl, const char *name,
                                 const char *text, size_t len);

/* Evaluates the parsed template against the tree in one pass and hands its
 * output to out piece by piece. Errors of a string function or of out stop
 * the rendering and are passed on; KERR_NOMEM when out of memory. */
KEL_API KELERR *tpl_render(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out);

/* Describes the parsed template, one line per node ("KIND LINE: content",
 * indented by nesting depth), through out in the same way as tpl_render:
 * an error of out stops it and is passed on; KERR_NOMEM. */
KEL_API KELERR *tpl_dump(TPLPARSE *tpl, void *ctx, TPL_OUTFUNC out);

/* Releases the context and stores null; accepts a pointer to null. */
KEL_API void tpl_destroy(TPLPARSE **tpl);

#ifdef __cplusplus
}
#endif

#endif
