/* Escaping and trimming. Each escape stores a newly allocated result in
 * *out (free it) and fails only with KERR_NOMEM; *out is null then. */
#ifndef KEL_UTIL_KELS_H
#define KEL_UTIL_KELS_H

#include "kel_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* & < > " ' become &amp; &lt; &gt; &quot; &#39;; len bytes of text (a
 * NUL among them is copied). A negative len is refused with KERR_ASSERT. */
KEL_API KELERR *kels_html_escape(const char *text, int len, char **out);

/* Keeps ASCII letters, digits and -_.~/ as they are, writes a space as +,
 * and every other byte (and every byte of extra, when given) as %HH with
 * upper-case hex. */
KEL_API KELERR *kels_url_escape(const char *text, char **out,
                                const char *extra);

/* Writes every byte below 0x80 other than letters, digits, space and -_.
 * as \xHH with upper-case hex, and the line and paragraph separators
 * U+2028 and U+2029 (in UTF-8) as \u2028 and \u2029, so the result is
 * safe inside a quoted JavaScript string in a script block or an HTML
 * attribute. Other bytes from 0x80 up pass unchanged. */
KEL_API KELERR *kels_js_escape(const char *text, char **out);

/* "#" for a URL with a scheme other than http, https, ftp or mailto (any
 * case; a control character or white space before the colon makes the URL
 * invalid too); the HTML-escaped URL otherwise, relative URLs included. */
KEL_API KELERR *kels_url_validate(const char *text, char **out);

/* Cuts trailing white space in place; returns a pointer past the leading
 * white space. */
KEL_API char *kels_strip(char *text);

#ifdef __cplusplus
}
#endif

#endif
