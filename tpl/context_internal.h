// Internal to the template engine: the context machine's interface to the
// parser, which says where in an HTML page a position of the template lies.
//
// The machine reads the template's own literal text: the HTML tokenizer
// (tpl/tokenizer.cc) with the script lexer and the URL reader it hands
// bytes to (tpl/script_internal.h, tpl/url_internal.h); the escape chooser
// (tpl/escape.cc) gives an insertion its escaping; tpl/context.cc compares
// and merges the contexts where the branches of a block end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel_tpl {

// The escaping applied to a value after its pipe.
enum class Esc : uint8_t {
  None,          // inserted as it is
  Html,          // & < > " ' as entities
  HtmlTwice,     // escaped twice: an HTML document inside an attribute (srcdoc)
  UrlValidate,   // "#" for a URL with a refused scheme, else HTML-escaped
  UrlCheck,      // "#" for a URL with a refused scheme, else as it is
  UrlEscape,     // URL-escaped, as a query value
  Js,            // JavaScript-escaped, for inside a string literal
  JsQuoted,      // JavaScript-escaped and put in double quotes
  JsQuotedAttr,  // the same with the quotes as &quot;, inside an attribute
  Quoted,        // put in double quotes as it is
  QuotedAttr,    // HTML-escaped in &quot; quotes
  Unquoted,      // HTML-escaped, white space, "=" and "`" too: an unquoted value
  UrlUnquoted,   // "#" for a URL with a refused scheme, else as Unquoted
  Json,          // JSON-escaped, for inside a JSON string
  JsonQuoted,    // JSON-escaped and put in double quotes
  JsonText,      // a JSON text (the json function's) in script code, as it is;
                 // a missing value is ""
  JsonTextAttr,  // the same HTML-escaped, inside an attribute
};

// What the whole page is, which decides how the machine reads the
// template's text.
enum class Page : uint8_t {
  Html,    // an HTML page
  Xml,     // an XML document (XHTML, SVG): only script and style hold raw
           // text, and the text of a script is XML text, with references
  Script,  // JavaScript from the first byte
  Json,    // JSON, read as script, whose values are escaped as JSON strings
  Css,     // a style sheet, where no value is sound
};

// What the last step of a pipe makes of the value.
enum class Last : uint8_t {
  Plain,     // no pipe, or a plain function: text to escape
  Escaping,  // an escaping function other than js_escape
  JsEscape,  // the function registered as "js_escape"
  Json,      // a JSON function: a JSON text, safe in script code
  Markup,    // a markup function: HTML for element text
  Raw,       // "| raw": inserted as it is wherever it stands
};

// Where the script lexer stands (tpl/script_internal.h): the lexical state
// and what it needs to tell a division from a regular expression, as a
// browser does, from the tokens before.
struct JsCtx {
  uint8_t state = 0;      // JsState
  uint8_t slash = 1;      // JsSlash: what a "/" here starts
  uint8_t stmt = 1;       // JsPlace: what a "{" here opens
  uint8_t prev = 0;       // the byte of the token just before, when adjacent
  uint8_t before = 0;     // JsSlash before a single "+" or "-"
  uint8_t seq = 0;        // progress through "<!--" or a "-->" that opens a line
  uint8_t saved = 0;      // slash and place before that sequence began
  bool dot = false;       // the last token was ".": a word is a property name
  bool ctrl = false;      // the last token was if, while, for, with, catch or switch
  uint8_t line_start = 1; // only white space and comments since a line break: 0, 1, 2 maybe
  bool cdata = false;     // inside <![CDATA[ of an XML script
  uint8_t parens = 0;     // "(" open
  uint8_t braces = 0;     // "{" and "${" open
  uint32_t paren_ctrl = 0;  // bit n: the n-th open "(" follows a control keyword
  uint64_t brace_kind = 0;  // 2 bits per open brace: JsBrace

  bool operator==(const JsCtx &) const = default;
};

// The machine's state. The parser keeps one and hands it to the calls
// below; only the machine's own files read or write its fields.
struct Ctx {
  Page page = Page::Html;
  uint8_t state = 0;     // HtmlState
  uint8_t elem = 0;      // RawElem of the tag being read or the raw text element
  bool end_tag = false;  // the tag being read is an end tag
  uint8_t attr = 0;      // AttrKind of the attribute being read
  char quote = 0;        // the quote of the attribute value, 0 when unquoted
  uint8_t url = 0;       // UrlPart inside a URL attribute
  JsCtx js;              // inside a script or an event handler
  uint8_t foreign = 0;   // svg and math elements open in an HTML page
  uint8_t integration = 0;  // the integration point open in them, index + 1
  uint8_t dashes = 0;    // comment: dashes just seen, 3 for "--!"
  bool name_bad = false; // the name being read can no longer be a known one
  bool name_raw = false; // a raw value was inserted into the attribute name
  uint8_t name_len = 0;
  char name[16] = {};    // tag name, attribute name, URL scheme or JavaScript word
};

// Field by field (the name as far as it was read).
bool operator==(const Ctx &a, const Ctx &b);

// The context at the first byte of a page of the kind given.
Ctx page_start(Page page);

// Reads literal text from ctx on. Returns null, or a message for text that
// makes the escaping of an earlier value unsound, with *at set to the
// offset of the offending byte in text. The text of a quoted srcdoc
// attribute is appended to *srcdoc, when not null, decoded, with a NUL
// where such an attribute starts.
const char *feed(Ctx &ctx, std::string_view text, size_t *at, std::string *srcdoc = nullptr);

// True inside a quoted srcdoc attribute, whose text is a page of its own.
bool in_srcdoc(const Ctx &ctx);

// Stores in *esc the escaping of a value inserted at ctx whose pipe ends as
// last. region is true when that last step is the function of an
// {{#escape}} region, which may also stand in an unquoted attribute value
// that holds neither script nor style. False, with *why set, when the value
// may not stand there at all: only a raw value may, or, for markup, only
// element text.
bool choose(const Ctx &ctx, Last last, bool region, Esc *esc, const char **why);

// Moves ctx past an inserted value: a value in a tag or attribute name
// leaves that name unknown, one at the start of a URL leaves its scheme
// unsettled, one in script code stands for an expression.
void after_value(Ctx &ctx);

// Merges the context at the end of another branch into *into; false when
// the two cannot be read on as one.
bool join(Ctx *into, const Ctx &other);

// True when the two read on the same way: a loop body must end where it
// starts, since it runs again from there.
bool same_context(const Ctx &a, const Ctx &b);

// Makes ctx the start of a loop body, which also runs from the body's own
// end: in script code, what a "/" or a "{" starts and whether a line
// begins there are left open.
void loop_start(Ctx &ctx);

// A few words naming the context, for error messages.
const char *describe(const Ctx &ctx);

}  // namespace kel_tpl
