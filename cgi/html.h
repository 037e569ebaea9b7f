/* HTML tools: escaping, tag stripping, character references, and the
 * conversion of plain text to HTML with links for URLs and e-mail
 * addresses. */
#ifndef KEL_CGI_HTML_H
#define KEL_CGI_HTML_H

#include "util/kel_util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Options of convert_text_html_alloc_options. The conversion writes back
 * into the record: it sets convert_spaces (and, for a drawing,
 * convert_newlines) when it detects preformatted text, so a record reused
 * for several texts keeps those flags. */
typedef struct kel_text_html_options {
  /* A format with exactly one "%s" ("%%" for a percent sign), filled with
   * the URL-escaped link address to make the href of every URL link;
   * default null: the address itself. */
  const char *url_href_format;
  /* "class=%s " on URL links when set; default null. */
  const char *url_link_class;
  /* "target=\"%s\" " on URL links when set; default "_blank". */
  const char *url_link_target;
  /* "class=%s " on e-mail links when set; default null. */
  const char *email_link_class;
  int reserved1;           /* default 0; read by nothing */
  int convert_spaces;      /* default 0: runs of spaces as "&nbsp;" */
  int convert_newlines;    /* default 1: every newline as "<br/>\n" */
  int reserved2;           /* default 75; read by nothing */
  int detect_preformatted; /* default 1: detect space-formatted text */
  /* Text shown for every URL link instead of the URL; default null. */
  const char *url_link_text;
} TEXT_HTML_OPTIONS;

/* HTML-escapes the slen bytes at src (kels_html_escape) into a newly
 * allocated *out; errors of the escape are passed on. */
KEL_API KELERR *html_escape_alloc(const char *src, int slen, char **out);

/* Removes tags and replaces character references (html_expand_amp_8859_1)
 * in the slen bytes at src; *out receives a newly allocated result, an
 * empty string at least. KERR_NOMEM; *out is untouched on failure. */
KEL_API KELERR *html_strip_alloc(const char *src, int slen, char **out);

/* The ISO-8859-1 character for the reference name amp (without "&" and
 * ";", compared case-sensitively): buf (room for 2 bytes) holding it,
 * the constant "(C)" for "copy", or a constant empty string for a name
 * that is not known. */
KEL_API const char *html_expand_amp_8859_1(const char *amp, char *buf);

/* Converts the plain text src (NUL-terminated, slen its length) to HTML
 * with the default options: special characters escaped, URLs and e-mail
 * addresses linked, newlines as "<br/>\n". *out receives a newly
 * allocated result (never null); untouched on failure. */
KEL_API KELERR *convert_text_html_alloc(const char *src, int slen, char **out);

/* As convert_text_html_alloc with the given options (null: the
 * defaults). Links are found in time linear in slen, however many the
 * text holds. KERR_NOMEM, KERR_ASSERT for a url_href_format that is not
 * one "%s". */
KEL_API KELERR *convert_text_html_alloc_options(const char *src, int slen,
                                                char **out,
                                                TEXT_HTML_OPTIONS *opts);

#ifdef __cplusplus
}
#endif

#endif
