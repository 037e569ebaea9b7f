// Internal to the context machine: the states of Ctx and its name buffer,
// shared by the tokenizer, the readers it includes, the chooser and the join.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "tpl/context_internal.h"
#include "util/ascii_internal.h"

namespace kel_tpl {

enum HtmlState : uint8_t {
  kText,
  kTagOpen,         // after "<"
  kEndTagOpen,      // after "</"
  kTagName,
  kBeforeAttrName,  // in a tag, between attributes
  kAttrName,
  kAfterAttrName,
  kBeforeAttrValue,  // after "="
  kAttrValue,
  kAfterAttrValue,  // after the closing quote
  kSelfClosing,     // after "/" in a tag
  kMarkupDecl,      // after "<!"
  kMarkupDeclDash,  // after "<!-"
  kComment,
  kBogusComment,    // <!...> or <?...>, up to the next ">"
  kRawText,         // the content of a raw text element (elem)
};

// Elements whose content is not markup: it runs up to the element's own
// end tag, and for plaintext to the end of the page.
enum RawElem : uint8_t {
  kOther,
  kScript,
  kStyle,
  kTitle,
  kTextarea,
  kXmp,
  kIframe,
  kNoembed,
  kNoframes,
  kPlaintext,
  kForeignRoot,   // svg or math: the elements inside are SVG or MathML
  kBreakout,      // an HTML element that ends SVG or MathML content it is in
  kIntegration,   // an SVG or MathML element whose content is HTML again
  kFont,          // font in SVG or MathML: with color, face or size, a breakout
};

// The elements of SVG and MathML whose content is HTML (the HTML
// standard's integration points), in Ctx::integration as index + 1.
inline constexpr char kIntegrationNames[][14] = {"foreignobject", "desc", "title", "mi",
                                                 "mo",            "mn",   "ms",    "mtext"};

enum AttrKind : uint8_t {
  kPlain,
  kUrl,      // holds a URL
  kJs,       // an event handler: JavaScript
  kCss,      // style: CSS
  kSrcdoc,   // an HTML document
  kUnknown,  // its name holds a raw value
};

// Where a value lands inside a URL.
enum UrlPart : uint8_t {
  kUrlStart,      // nothing but literal text that has not fixed the scheme
  kUrlUnsettled,  // a value came before the scheme was fixed
  kUrlBody,       // the scheme is fixed: path, host
  kUrlQuery,      // after "?" or "#"
  kUrlScript,     // a javascript: or vbscript: URL
};

enum JsState : uint8_t {
  kJsCode,
  kJsSlash,  // after "/" in code: a comment, a regular expression or a division
  kJsDq,
  kJsDqEsc,
  kJsSq,
  kJsSqEsc,
  kJsTmpl,
  kJsTmplEsc,
  kJsTmplDollar,
  kJsRegex,
  kJsRegexEsc,
  kJsRegexClass,
  kJsRegexClassEsc,
  kJsLineComment,
  kJsBlockComment,
  kJsBlockCommentStar,
};

// What a "/" in code starts, from the tokens before it.
enum JsSlash : uint8_t {
  kSlashDivides,
  kSlashRegex,
  kSlashUnknown,  // either, as the text around tells: a "/" here is refused
};

// What a "{" in code opens: a block where a statement starts, an object
// literal where an expression does.
enum JsPlace : uint8_t {
  kPlaceExpr,
  kPlaceStmt,
  kPlaceEither,  // after ":", which ends a label, a case, a key or a condition
};

// What an open brace is, and so what its "}" ends.
enum JsBrace : uint8_t {
  kBraceBlock,    // a block: a statement starts after it
  kBraceObject,   // an object literal: an operand
  kBraceUnknown,  // a function or class body, which may be either
  kBraceSubst,    // ${ of a template literal: the literal goes on after it
};

using kel::is_alpha;
using kel::is_html_space;

inline std::string_view name_of(const Ctx &c) { return {c.name, c.name_len}; }

inline void clear_name(Ctx &c) {
  memset(c.name, 0, sizeof c.name);
  c.name_len = 0;
  c.name_bad = false;
  c.name_raw = false;
}

// Names longer than the buffer are none of the names looked for.
inline void add_name(Ctx &c, unsigned char ch) {
  if (c.name_len < sizeof c.name) c.name[c.name_len++] = kel::to_lower(static_cast<char>(ch));
  else c.name_bad = true;
}

inline bool name_is(const Ctx &c, std::string_view want) {
  return !c.name_bad && !c.name_raw && name_of(c) == want;
}

// True where the rules of SVG and MathML content hold: inside svg or math
// of an HTML page, outside their integration points.
inline bool in_foreign(const Ctx &c) { return c.foreign > 0 && c.integration == 0; }

// True inside a script element or an event handler attribute value.
inline bool in_script(const Ctx &c) {
  return (c.state == kRawText && c.elem == kScript) || (c.state == kAttrValue && c.attr == kJs);
}

// True when a value at c sits in JavaScript code rather than inside a
// string, template, regular expression or comment.
inline bool js_in_code(const Ctx &c) {
  return c.js.state == kJsCode || (c.js.state == kJsSlash && c.js.slash == kSlashDivides);
}

// ---- Steps of the tokenizer (tpl/tokenizer.cc) that the others take too ----

// Classifies the tag name just read (the raw text elements) and clears it.
void end_tag_name(Ctx &c);

// Starts the name of a start tag, or of an end tag when end_tag is true.
inline void start_tag_name(Ctx &c, bool end_tag) {
  c.state = kTagName;
  c.end_tag = end_tag;
  clear_name(c);
}

// Starts an attribute value in quote (0 when unquoted), with the URL and
// script readers at their start.
inline void start_value(Ctx &c, char quote) {
  c.state = kAttrValue;
  c.quote = quote;
  c.url = kUrlStart;
  c.js = JsCtx();
  clear_name(c);
}

}  // namespace kel_tpl
