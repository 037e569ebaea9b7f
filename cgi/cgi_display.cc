// Template display: cgi_display and its template setup, the string
// functions it registers, and the escape wrappers over the util escapes.
#include <cstring>
#include <string_view>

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
  kel_tpl::Writer write;
};

// text_html makes markup of plain text: it escapes the text itself, so
// the engine must not escape its result again. json makes a JSON string,
// which stands as it is in script code and is escaped elsewhere. The escapes whose rules
// util/kels_internal.h also has as appenders are rendered through those,
// into the engine's reused buffers rather than a string allocated (and
// freed) per inserted value.
const StrFuncEntry kStrFuncs[] = {
    {"url_escape", cgi_url_escape, FuncKind::Escaping, kel_util::url_escape_append,
     kel_util::url_escape_into},
    {"html_escape", cgi_html_escape_strfunc, FuncKind::Escaping, kel_util::html_escape_append,
     kel_util::html_escape_into},
    {"text_html", cgi_text_html_strfunc, FuncKind::Markup, nullptr, nullptr},
    {"js_escape", cgi_js_escape, FuncKind::Escaping, kel_util::js_escape_append,
     kel_util::js_escape_into},
    {"html_strip", cgi_html_strip_strfunc, FuncKind::Plain, nullptr, nullptr},
    {"url_validate", cgi_url_validate, FuncKind::Escaping, nullptr, nullptr},
    {"json", kel::cgi_detail::json_strfunc, FuncKind::Json, nullptr, nullptr},
};

// Media types that are not markup, nor script, nor style: a browser shows
// them as text or hands them to another program, so their values go in as
// they are.
const char *const kTextTypes[] = {
    "text/plain",    "text/csv",      "text/tab-separated-values", "text/calendar",
    "text/vcard",    "text/markdown", "text/x-markdown",
};

const char *const kScriptTypes[] = {"text/javascript", "application/javascript",
                                    "text/ecmascript", "application/ecmascript"};

template <size_t N>
bool is_one_of(std::string_view type, const char *const (&list)[N]) {
  for (const char *name : list)
    if (kel::iequals(type, name)) return true;
  return false;
}

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && kel::iequals(s.substr(s.size() - suffix.size()), suffix);
}

// How the page of "cgiout.ContentType" (text/html when missing) is
// escaped, case and parameters aside. False for a page whose values go in
// as they are. A missing, empty or unknown type is HTML: a browser may
// sniff such a page as HTML.
bool page_of(HDF *hdf, kel_tpl::Page *page) {
  const char *value = hdf_get_value(hdf, "cgiout.ContentType", "text/html");
  std::string_view type = kel::media_type(value);
  using kel_tpl::Page;
  *page = Page::Html;
  if (is_one_of(type, kTextTypes)) return false;
  if (kel::iequals(type, "application/json") || ends_with_nocase(type, "+json"))
    *page = Page::Json;
  else if (is_one_of(type, kScriptTypes)) *page = Page::Script;
  else if (kel::iequals(type, "text/css")) *page = Page::Css;
  else if (kel::iequals(type, "text/xml") || kel::iequals(type, "application/xml") ||
           ends_with_nocase(type, "+xml"))
    *page = Page::Xml;
  return true;
}

}  // namespace

KELERR *cgi_register_strfuncs(TPLPARSE *tpl) {
  for (const StrFuncEntry &f : kStrFuncs) {
    KELERR *err = kel_tpl::register_func(tpl, f.name, f.fn, f.kind, f.append, f.write);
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
    kel_tpl::Page page = kel_tpl::Page::Html;
    const bool escaping = page_of(cgi->hdf, &page);
    KELERR *err = resident->templates.get(cgi, tpl_file, escaping, page, &tpl, &owned);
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
  if (!err && !page_of(cgi->hdf, &tpl->page)) tpl_set_escaping(tpl, 0);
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
