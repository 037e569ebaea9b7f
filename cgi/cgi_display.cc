// Template display: cgi_display and its template setup, the string
// functions it registers, and the escape wrappers over the util escapes.
#include <cstring>

#include "cgi/cgi_internal.h"
#include "cgi/html.h"
#include "cgi/resident_internal.h"
#include "tpl/engine_internal.h"
#include "util/ascii_internal.h"
#include "util/kels_internal.h"

#define KERR_SOURCE "cgi/cgi_display"

namespace {

KELERR *render_cb(void *ctx, const char *text) {
  return KERR_PASS(string_append(static_cast<STRING *>(ctx), text));
}

using kel_tpl::FuncKind;

struct StrFuncEntry {
  const char *name;
  TPL_STRFUNC fn;
  FuncKind kind;
  kel_tpl::Appender append;
};

// text_html makes markup of plain text: it escapes the text itself, so
// the engine must not escape its result again. json makes a JSON string,
// which stands as it is in script code and is escaped elsewhere. The escapes whose rules
// util/kels_internal.h also has as appenders are rendered through those,
// into the engine's reused buffers rather than a string allocated (and
// freed) per inserted value.
const StrFuncEntry kStrFuncs[] = {
    {"url_escape", cgi_url_escape, FuncKind::Escaping, kel_util::url_escape_append},
    {"html_escape", cgi_html_escape_strfunc, FuncKind::Escaping, kel_util::html_escape_append},
    {"text_html", cgi_text_html_strfunc, FuncKind::Markup, nullptr},
    {"js_escape", cgi_js_escape, FuncKind::Escaping, kel_util::js_escape_append},
    {"html_strip", cgi_html_strip_strfunc, FuncKind::Plain, nullptr},
    {"url_validate", cgi_url_validate, FuncKind::Escaping, nullptr},
    {"json", kel::cgi_detail::json_strfunc, FuncKind::Json, nullptr},
};

// A page is HTML, and its values are escaped by context, unless its
// "cgiout.ContentType" (text/html when missing) names another media type;
// parameters after ";" and the case of the name do not matter.
bool page_is_html(HDF *hdf) {
  const char *type = hdf_get_value(hdf, "cgiout.ContentType", "text/html");
  return kel::media_type_is(type, "text/html") || kel::media_type_is(type, "application/xhtml+xml");
}

}  // namespace

KELERR *cgi_register_strfuncs(TPLPARSE *tpl) {
  for (const StrFuncEntry &f : kStrFuncs) {
    KELERR *err = kel_tpl::register_func(tpl, f.name, f.fn, f.kind, f.append);
    if (err) return KERR_PASS(err);
  }
  return nullptr;
}

KELERR *cgi_tpl_init(CGI *cgi, TPLPARSE **tpl) {
  *tpl = nullptr;
  KELERR *err = tpl_init(tpl, cgi->hdf);
  if (!err) err = cgi_register_strfuncs(*tpl);
  if (err && *tpl) tpl_destroy(tpl);
  return KERR_PASS(err);
}

KELERR *cgi_display(CGI *cgi, const char *tpl_file) {
  if (cgi == nullptr || tpl_file == nullptr)
    return KERR_RAISE(KERR_ASSERT, "cgi_display: null argument");
  if (kel::cgi_detail::response_sent(cgi))
    return KERR_RAISE(KERR_ASSERT, "%s", kel::cgi_detail::kResponseSent);
  STRING str;
  string_init(&str);
  TPLPARSE *tpl = nullptr;
  const bool dump = kel::cgi_detail::password_gate(cgi->hdf, "Config.DumpPassword");
  if (kel::cgi_detail::Resident *resident = kel::cgi_detail::current_resident();
      resident && resident->keep_templates && !dump) {
    // A FastCGI process renders the template it keeps, bound to this
    // request's tree for the rendering only.
    bool owned = false;
    KELERR *err = resident->templates.get(cgi, tpl_file, page_is_html(cgi->hdf), &tpl, &owned);
    if (!err) {
      tpl->hdf = cgi->hdf;
      err = kel_tpl::render_to_string(tpl, &str);
      tpl->hdf = nullptr;
      if (owned) tpl_destroy(&tpl);
    }
    if (!err) err = cgi_output(cgi, &str);
    string_clear(&str);
    return KERR_PASS(err);
  }
  KELERR *err = cgi_tpl_init(cgi, &tpl);
  if (!err && !page_is_html(cgi->hdf)) tpl_set_escaping(tpl, 0);
  if (!err) err = tpl_parse_file(tpl, tpl_file);
  if (!err && dump) {
    // A plain-text view for debugging; its write errors do not matter.
    kel::cgi_detail::mark_response_sent(cgi);
    KELERR *ignored = cgiwrap_writef("Content-Type: text/plain\n\n");
    kerr_ignore(&ignored);
    ignored = kel::cgi_detail::dump_tree_safe(cgi->hdf, "", &str);
    kerr_ignore(&ignored);
    ignored = tpl_dump(tpl, &str, render_cb);
    kerr_ignore(&ignored);
    ignored = cgiwrap_writef("%s", str.buf ? str.buf : "");
    kerr_ignore(&ignored);
  } else if (!err) {
    err = kel_tpl::render_to_string(tpl, &str);
    if (!err) err = cgi_output(cgi, &str);
  }
  tpl_destroy(&tpl);
  string_clear(&str);
  return KERR_PASS(err);
}

KELERR *cgi_html_escape_strfunc(const char *str, char **ret) {
  return KERR_PASS(html_escape_alloc(str, static_cast<int>(strlen(str)), ret));
}

KELERR *cgi_html_strip_strfunc(const char *str, char **ret) {
  return KERR_PASS(html_strip_alloc(str, static_cast<int>(strlen(str)), ret));
}

KELERR *cgi_text_html_strfunc(const char *str, char **ret) {
  return KERR_PASS(convert_text_html_alloc(str, static_cast<int>(strlen(str)), ret));
}

KELERR *cgi_url_escape(const char *buf, char **esc) {
  return KERR_PASS(kels_url_escape(buf, esc, nullptr));
}

KELERR *cgi_url_escape_more(const char *buf, char **esc, const char *other) {
  return KERR_PASS(kels_url_escape(buf, esc, other));
}

KELERR *cgi_js_escape(const char *buf, char **esc) {
  return KERR_PASS(kels_js_escape(buf, esc));
}

KELERR *cgi_url_validate(const char *buf, char **esc) {
  return KERR_PASS(kels_url_validate(buf, esc));
}
