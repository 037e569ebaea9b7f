// The HTML context of the template engine: a small tokenizer after the
// HTML standard's (text, tags, attributes, comments, raw text elements),
// with a URL reader for URL attributes and a JavaScript reader for scripts.
#include "tpl/context_internal.h"

#include <cstring>

namespace kel_tpl {

namespace {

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
};

const char *const kRawNames[] = {"",    "script", "style",   "title",    "textarea",
                                 "xmp", "iframe", "noembed", "noframes", "plaintext"};

enum AttrKind : uint8_t {
  kPlain,
  kUrl,      // holds a URL
  kJs,       // an event handler: JavaScript
  kCss,      // style: CSS
  kSrcdoc,   // an HTML document
  kUnknown,  // its name holds a raw value
};

// Attributes whose value is a URL (or a list of URLs).
const char *const kUrlAttrs[] = {
    "action",   "archive",  "background", "cite",   "classid",  "codebase", "data",
    "dynsrc",   "formaction", "href",     "icon",   "longdesc", "lowsrc",   "manifest",
    "ping",     "poster",   "profile",    "src",    "srcset",   "usemap",   "xlink:href",
    "xml:base", "xmlns",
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

bool is_html_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

std::string_view name_of(const Ctx &c) { return {c.name, c.name_len}; }

void clear_name(Ctx &c) {
  memset(c.name, 0, sizeof c.name);
  c.name_len = 0;
  c.name_bad = false;
  c.name_raw = false;
}

// Names longer than the buffer are none of the names looked for.
void add_name(Ctx &c, unsigned char ch) {
  if (c.name_len < sizeof c.name) c.name[c.name_len++] = static_cast<char>(lower(ch));
  else c.name_bad = true;
}

bool name_is(const Ctx &c, std::string_view want) {
  return !c.name_bad && !c.name_raw && name_of(c) == want;
}

void end_tag_name(Ctx &c) {
  c.elem = kOther;
  if (!c.name_raw)
    for (uint8_t e = kScript; e <= kPlaintext; e++)
      if (name_is(c, kRawNames[e])) c.elem = e;
  clear_name(c);
}

void end_attr_name(Ctx &c) {
  std::string_view n = name_of(c);
  if (c.name_raw) c.attr = kUnknown;
  else if (n.substr(0, 2) == "on") c.attr = kJs;  // long names keep their start
  else if (name_is(c, "style")) c.attr = kCss;
  else if (name_is(c, "srcdoc")) c.attr = kSrcdoc;
  else {
    c.attr = kPlain;
    for (const char *u : kUrlAttrs)
      if (name_is(c, u)) c.attr = kUrl;
  }
  clear_name(c);
}

void start_value(Ctx &c, char quote) {
  c.state = kAttrValue;
  c.quote = quote;
  c.url = kUrlStart;
  c.js = kJsCode;
  c.js_regex = true;
  c.js_braces = 0;
  clear_name(c);
}

// ">" ends a tag; a start tag of a raw text element opens its content.
void end_tag(Ctx &c) {
  c.state = kText;
  const bool was_end_tag = c.end_tag;
  c.end_tag = false;
  if (!was_end_tag && c.elem != kOther) {
    c.state = kRawText;
    c.js = kJsCode;
    c.js_regex = true;
    c.js_braces = 0;
  } else {
    c.elem = kOther;
  }
  c.attr = kPlain;
  c.quote = 0;
  clear_name(c);
}

// ---- JavaScript ----

bool is_js_word_char(unsigned char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}

// After these words an expression starts, so a slash opens a regular
// expression; after any other word (a name, a number) it divides.
const char *const kJsRegexAfter[] = {"return", "typeof", "instanceof", "in",   "of",
                                     "new",    "delete", "void",       "throw", "case",
                                     "do",     "else",   "yield",      "await"};

void end_js_word(Ctx &c) {
  if (c.name_len == 0 && !c.name_bad) return;
  c.js_regex = false;
  for (const char *w : kJsRegexAfter)
    if (name_is(c, w)) c.js_regex = true;
  clear_name(c);
}

void js_char(Ctx &c, unsigned char ch) {
  switch (c.js) {
    case kJsCode:
      if (is_js_word_char(ch)) {
        add_name(c, ch);
        return;
      }
      end_js_word(c);
      switch (ch) {
        case '"': c.js = kJsDq; break;
        case '\'': c.js = kJsSq; break;
        case '`': c.js = kJsTmpl; break;
        case '/': c.js = kJsSlash; break;
        case ')':
        case ']': c.js_regex = false; break;
        case '{':
          if (c.js_braces > 0 && c.js_braces < 255) c.js_braces++;
          c.js_regex = true;
          break;
        case '}':
          if (c.js_braces > 0 && --c.js_braces == 0) c.js = kJsTmpl;
          c.js_regex = true;
          break;
        default:
          if (!is_html_space(ch)) c.js_regex = true;
      }
      return;
    case kJsSlash:
      if (ch == '/') {
        c.js = kJsLineComment;
      } else if (ch == '*') {
        c.js = kJsBlockComment;
      } else if (c.js_regex) {
        c.js = kJsRegex;
        js_char(c, ch);
      } else {
        c.js = kJsCode;  // a division
        c.js_regex = true;
        js_char(c, ch);
      }
      return;
    case kJsDq:
    case kJsSq:
      if (ch == '\\') c.js = c.js == kJsDq ? kJsDqEsc : kJsSqEsc;
      else if (ch == (c.js == kJsDq ? '"' : '\'') || ch == '\n') {
        c.js = kJsCode;
        c.js_regex = false;
      }
      return;
    case kJsDqEsc: c.js = kJsDq; return;
    case kJsSqEsc: c.js = kJsSq; return;
    case kJsTmpl:
      if (ch == '\\') c.js = kJsTmplEsc;
      else if (ch == '$') c.js = kJsTmplDollar;
      else if (ch == '`') {
        c.js = kJsCode;
        c.js_regex = false;
      }
      return;
    case kJsTmplEsc: c.js = kJsTmpl; return;
    case kJsTmplDollar:
      if (ch == '{') {
        c.js = kJsCode;
        c.js_braces = 1;
        c.js_regex = true;
      } else {
        c.js = kJsTmpl;
        js_char(c, ch);
      }
      return;
    case kJsRegex:
      if (ch == '\\') c.js = kJsRegexEsc;
      else if (ch == '[') c.js = kJsRegexClass;
      else if (ch == '/' || ch == '\n') {
        c.js = kJsCode;
        c.js_regex = false;
      }
      return;
    case kJsRegexEsc: c.js = kJsRegex; return;
    case kJsRegexClass:
      if (ch == '\\') c.js = kJsRegexClassEsc;
      else if (ch == ']') c.js = kJsRegex;
      else if (ch == '\n') c.js = kJsCode;
      return;
    case kJsRegexClassEsc: c.js = kJsRegexClass; return;
    case kJsLineComment:
      if (ch == '\n') c.js = kJsCode;
      return;
    case kJsBlockComment:
      if (ch == '*') c.js = kJsBlockCommentStar;
      return;
    case kJsBlockCommentStar:
      if (ch == '/') c.js = kJsCode;
      else if (ch != '*') c.js = kJsBlockComment;
      return;
  }
}

// True when a value at c sits in JavaScript code rather than inside a
// string, template, regular expression or comment.
bool js_in_code(const Ctx &c) {
  return c.js == kJsCode || (c.js == kJsSlash && !c.js_regex);
}

// ---- URLs ----

// Browsers drop tabs and line breaks anywhere in a URL, and spaces and
// control characters before it; the scheme is what is left before the
// first colon (RFC 3986, section 3.1).
const char *url_char(Ctx &c, unsigned char ch) {
  switch (c.url) {
    case kUrlStart:
      if (ch == '\t' || ch == '\n' || ch == '\r') return nullptr;
      if (ch <= ' ' && c.name_len == 0 && !c.name_bad) return nullptr;
      if (ch == ':') {
        c.url = name_is(c, "javascript") || name_is(c, "vbscript") ? kUrlScript : kUrlBody;
        clear_name(c);
      } else if (ch == '/' || ch == '?' || ch == '#') {
        c.url = ch == '/' ? kUrlBody : kUrlQuery;
        clear_name(c);
      } else if (is_alpha(ch) || (c.name_len > 0 && ((ch >= '0' && ch <= '9') || ch == '+' ||
                                                      ch == '-' || ch == '.'))) {
        add_name(c, ch);
      } else {
        c.name_bad = true;  // not a scheme, but still before one is fixed
      }
      return nullptr;
    case kUrlUnsettled:
      if (ch == ':')
        return "a colon after a value at the start of a URL could make the value its scheme";
      if (ch == '/') c.url = kUrlBody;
      else if (ch == '?' || ch == '#') c.url = kUrlQuery;
      return nullptr;
    case kUrlBody:
      if (ch == '?' || ch == '#') c.url = kUrlQuery;
      return nullptr;
    default:
      return nullptr;
  }
}

// A tag or attribute name ends at white space, "/" or ">"; end classifies
// it, and the tokenizer goes on in after_space, in the "/" of a
// self-closing tag, or after the tag. False for a byte of the name.
bool ends_name(Ctx &c, unsigned char ch, void (*end)(Ctx &), uint8_t after_space) {
  if (is_html_space(ch)) {
    end(c);
    c.state = after_space;
  } else if (ch == '/') {
    end(c);
    c.state = kSelfClosing;
  } else if (ch == '>') {
    end(c);
    end_tag(c);
  } else {
    return false;
  }
  return true;
}

// The content of a raw text element ends at "</" with the element's name
// and a space, "/" or ">" after it (a name cut at the end of the text does
// not count: the text goes on as content, which is the safer reading).
bool raw_text_ends(const Ctx &c, std::string_view text, size_t i) {
  if (c.elem == kPlaintext || text[i] != '<' || i + 1 >= text.size() || text[i + 1] != '/')
    return false;
  std::string_view name = kRawNames[c.elem];
  if (i + 2 + name.size() >= text.size()) return false;
  for (size_t k = 0; k < name.size(); k++)
    if (lower(static_cast<unsigned char>(text[i + 2 + k])) != name[k]) return false;
  unsigned char after = static_cast<unsigned char>(text[i + 2 + name.size()]);
  return is_html_space(after) || after == '/' || after == '>';
}

const char *html_char(Ctx &c, std::string_view text, size_t &i) {
  unsigned char ch = static_cast<unsigned char>(text[i]);
  switch (c.state) {
    case kText:
      if (ch == '<') c.state = kTagOpen;
      return nullptr;
    case kTagOpen:
      if (is_alpha(ch)) {
        c.state = kTagName;
        c.end_tag = false;
        clear_name(c);
        add_name(c, ch);
      } else if (ch == '/') {
        c.state = kEndTagOpen;
      } else if (ch == '!') {
        c.state = kMarkupDecl;
      } else if (ch == '?') {
        c.state = kBogusComment;
      } else {
        c.state = kText;
        return html_char(c, text, i);
      }
      return nullptr;
    case kEndTagOpen:
      if (is_alpha(ch)) {
        c.state = kTagName;
        c.end_tag = true;
        clear_name(c);
        add_name(c, ch);
      } else if (ch == '>') {
        c.state = kText;
      } else {
        c.state = kBogusComment;
      }
      return nullptr;
    case kTagName:
      if (!ends_name(c, ch, end_tag_name, kBeforeAttrName)) add_name(c, ch);
      return nullptr;
    case kBeforeAttrName:
    case kAfterAttrName:
      if (is_html_space(ch)) return nullptr;
      if (ch == '/') c.state = kSelfClosing;
      else if (ch == '>') end_tag(c);
      else if (ch == '=' && c.state == kAfterAttrName) c.state = kBeforeAttrValue;
      else {
        c.state = kAttrName;
        clear_name(c);
        add_name(c, ch);
      }
      return nullptr;
    case kAttrName:
      if (ch == '=') {
        end_attr_name(c);
        c.state = kBeforeAttrValue;
      } else if (!ends_name(c, ch, end_attr_name, kAfterAttrName)) {
        add_name(c, ch);
      }
      return nullptr;
    case kBeforeAttrValue:
      if (is_html_space(ch)) return nullptr;
      if (ch == '"' || ch == '\'') {
        start_value(c, static_cast<char>(ch));
      } else if (ch == '>') {
        end_tag(c);
      } else {
        start_value(c, 0);
        return html_char(c, text, i);
      }
      return nullptr;
    case kAttrValue:
      if (c.quote ? ch == static_cast<unsigned char>(c.quote) : is_html_space(ch) || ch == '>') {
        if (c.attr == kJs) end_js_word(c);
        clear_name(c);
        if (c.quote) c.state = kAfterAttrValue;
        else if (ch == '>') end_tag(c);
        else c.state = kBeforeAttrName;
        c.quote = 0;
        return nullptr;
      }
      if (c.attr == kUrl) return url_char(c, ch);
      if (c.attr == kJs) js_char(c, ch);
      return nullptr;
    case kAfterAttrValue:
    case kSelfClosing:
      if (ch == '>') {
        end_tag(c);
      } else if (c.state == kAfterAttrValue && is_html_space(ch)) {
        c.state = kBeforeAttrName;
      } else if (ch != '/' || c.state != kAfterAttrValue) {
        c.state = kBeforeAttrName;
        return html_char(c, text, i);
      } else {
        c.state = kSelfClosing;
      }
      return nullptr;
    case kMarkupDecl:
    case kMarkupDeclDash:
      if (ch == '-') {
        if (c.state == kMarkupDecl) {
          c.state = kMarkupDeclDash;
        } else {
          c.state = kComment;
          c.dashes = 2;  // "<!-->" is a whole comment
        }
        return nullptr;
      }
      c.state = kBogusComment;
      return html_char(c, text, i);
    case kComment:
      if (ch == '-') c.dashes = c.dashes == 3 ? 1 : (c.dashes < 2 ? c.dashes + 1 : 2);
      else if (ch == '!') c.dashes = c.dashes == 2 ? 3 : 0;
      else if (ch == '>' && c.dashes >= 2) {
        c.state = kText;
        c.dashes = 0;
      } else c.dashes = 0;
      return nullptr;
    case kBogusComment:
      if (ch == '>') c.state = kText;
      return nullptr;
    case kRawText:
      if (raw_text_ends(c, text, i)) {
        if (c.elem == kScript) end_js_word(c);
        c.state = kTagName;
        c.end_tag = true;
        clear_name(c);
        for (const char *p = kRawNames[c.elem]; *p; p++) add_name(c, static_cast<unsigned char>(*p));
        i += 1 + strlen(kRawNames[c.elem]);  // the loop steps past the last letter
        return nullptr;
      }
      if (c.elem == kScript) js_char(c, ch);
      return nullptr;
  }
  return nullptr;
}

bool in_script(const Ctx &c) {
  return (c.state == kRawText && c.elem == kScript) || (c.state == kAttrValue && c.attr == kJs);
}

// The fields that matter in c's state, the others at their defaults; the
// in-tag states between attributes read the same from here on, so they
// become one.
Ctx normalized(const Ctx &c) {
  Ctx n;
  n.state = c.state;
  n.elem = c.elem;
  n.end_tag = c.end_tag;
  switch (c.state) {
    case kTagName:
      // A block that starts after a tag name ends the name in the
      // branches that go on with a space; the name is complete.
      n = c;
      end_tag_name(n);
      n.state = kBeforeAttrName;
      break;
    case kBeforeAttrName:
    case kAttrName:
    case kAfterAttrName:
    case kAfterAttrValue:
    case kSelfClosing:
      n.state = kBeforeAttrName;
      break;
    case kBeforeAttrValue:
      n.attr = c.attr;
      break;
    case kAttrValue:
      n.attr = c.attr;
      n.quote = c.quote;
      if (c.attr == kUrl) {
        n.url = c.url;
        memcpy(n.name, c.name, sizeof n.name);
        n.name_len = c.name_len;
        n.name_bad = c.name_bad;
      }
      if (c.attr == kJs) {
        n.js = c.js;
        n.js_regex = c.js_regex;
        n.js_braces = c.js_braces;
      }
      break;
    case kComment:
      n.dashes = c.dashes;
      break;
    case kRawText:
      if (c.elem == kScript) {
        n.js = c.js;
        n.js_regex = c.js_regex;
        n.js_braces = c.js_braces;
      }
      break;
    default:
      n.elem = kOther;
      n.end_tag = false;
      break;
  }
  return n;
}

}  // namespace

bool operator==(const Ctx &a, const Ctx &b) {
  return a.state == b.state && a.elem == b.elem && a.end_tag == b.end_tag && a.attr == b.attr &&
         a.quote == b.quote && a.url == b.url && a.js == b.js && a.js_regex == b.js_regex &&
         a.js_braces == b.js_braces && a.dashes == b.dashes && a.name_bad == b.name_bad &&
         a.name_raw == b.name_raw && name_of(a) == name_of(b);
}

const char *feed(Ctx &ctx, std::string_view text, size_t *at) {
  for (size_t i = 0; i < text.size(); i++) {
    if (const char *why = html_char(ctx, text, i)) {
      *at = i;
      return why;
    }
  }
  // A JavaScript word that reaches the end of the text ends there: a tag
  // or a value follows, and a value ends a word anyway.
  if (in_script(ctx) && ctx.js == kJsCode) end_js_word(ctx);
  return nullptr;
}

bool choose(const Ctx &c, Last last, Esc *esc, const char **why) {
  *esc = Esc::None;
  if (last == Last::Raw) return true;
  const bool escaped = last == Last::Escaping || last == Last::JsEscape;
  const char *const kMarkupWhy = "markup belongs in element text";
  if (in_script(c)) {
    if (last == Last::Markup) {
      *why = kMarkupWhy;
      return false;
    }
    const bool attr = c.state == kAttrValue;
    if (!c.quote && attr) {
      *why = "a value in an unquoted attribute must be marked raw";
      return false;
    }
    if (js_in_code(c)) {
      if (last == Last::JsEscape) *esc = attr ? Esc::QuotedAttr : Esc::Quoted;
      else *esc = attr ? Esc::JsQuotedAttr : Esc::JsQuoted;
    } else {
      if (last == Last::JsEscape) *esc = attr ? Esc::Html : Esc::None;
      else *esc = Esc::Js;
    }
    return true;
  }
  switch (c.state) {
    case kText:
    case kComment:
    case kBogusComment:
    case kMarkupDecl:
    case kMarkupDeclDash:
    case kRawText:
      if (c.state == kRawText && c.elem == kStyle) {
        *why = "a value inside <style> must be marked raw";
        return false;
      }
      if (last == Last::Markup) {
        if (c.state == kText) return true;
        *why = kMarkupWhy;
        return false;
      }
      *esc = escaped ? Esc::None : Esc::Html;
      return true;
    case kTagOpen:
    case kEndTagOpen:
    case kTagName:
      *why = "a value in a tag name must be marked raw";
      return false;
    case kBeforeAttrValue:
      *why = "a value in an unquoted attribute must be marked raw";
      return false;
    case kAttrValue:
      break;
    default:
      *why = "a value in a tag outside a quoted attribute value must be marked raw";
      return false;
  }
  if (!c.quote) {
    *why = "a value in an unquoted attribute must be marked raw";
    return false;
  }
  if (last == Last::Markup) {
    *why = kMarkupWhy;
    return false;
  }
  switch (c.attr) {
    case kCss:
      *why = "a value in a style attribute must be marked raw";
      return false;
    case kUnknown:
      *why = "a value of an attribute whose name is a value must be marked raw";
      return false;
    case kSrcdoc:
      *esc = escaped ? Esc::Html : Esc::HtmlTwice;
      return true;
    case kUrl:
      switch (c.url) {
        case kUrlStart:
        case kUrlUnsettled:
          *esc = escaped ? Esc::UrlCheck : Esc::UrlValidate;
          return true;
        case kUrlBody:
          *esc = escaped ? Esc::None : Esc::Html;
          return true;
        case kUrlQuery:
          *esc = escaped ? Esc::None : Esc::UrlEscape;
          return true;
        default:
          *why = "a value inside a javascript: URL must be marked raw";
          return false;
      }
    default:
      *esc = escaped ? Esc::None : Esc::Html;
      return true;
  }
}

void after_value(Ctx &c) {
  switch (c.state) {
    case kTagOpen:
    case kEndTagOpen:
      c.end_tag = c.state == kEndTagOpen;
      c.state = kTagName;
      clear_name(c);
      c.name_raw = true;
      return;
    case kTagName:
      c.name_raw = true;
      return;
    case kBeforeAttrName:
    case kAfterAttrName:
      c.state = kAttrName;
      clear_name(c);
      c.name_raw = true;
      return;
    case kAttrName:
      c.name_raw = true;
      return;
    case kBeforeAttrValue:
      start_value(c, 0);
      break;
    case kMarkupDecl:
    case kMarkupDeclDash:
      c.state = kBogusComment;
      return;
    case kComment:
      c.dashes = 0;
      return;
    default:
      break;
  }
  if (in_script(c)) {
    if (c.js == kJsSlash) c.js = c.js_regex ? kJsRegex : kJsCode;
    else if (c.js == kJsTmplDollar) c.js = kJsTmpl;
    if (c.js == kJsCode) {
      clear_name(c);
      c.js_regex = false;
    }
  } else if (c.state == kAttrValue && c.attr == kUrl) {
    if (c.url == kUrlStart) {
      c.url = kUrlUnsettled;
      clear_name(c);
    }
  }
}

bool join(Ctx *into, const Ctx &other) {
  Ctx a = normalized(*into), b = normalized(other);
  if (a == b) {
    *into = *into == other ? other : a;
    return true;
  }
  // Inside one URL attribute the parts merge to the least settled one,
  // whose escaping is sound for both. Two different beginnings of a
  // literal scheme ("https" and "http") merge to a scheme that is none of
  // the script ones: only the template's own text could make it one.
  if (a.state == kAttrValue && b.state == kAttrValue && a.attr == kUrl && b.attr == kUrl &&
      a.quote == b.quote && a.url != kUrlScript && b.url != kUrlScript) {
    if (a.url == kUrlStart && b.url == kUrlStart) {
      clear_name(a);
      a.name_bad = true;
    } else if (a.url <= kUrlUnsettled || b.url <= kUrlUnsettled) {
      a.url = kUrlUnsettled;
      clear_name(a);
    } else {
      a.url = kUrlQuery;
      clear_name(a);
    }
    b.url = a.url;
    memcpy(b.name, a.name, sizeof b.name);
    b.name_len = a.name_len;
    b.name_bad = a.name_bad;
  }
  if (!(a == b)) return false;
  *into = a;
  return true;
}

bool same_context(const Ctx &a, const Ctx &b) { return normalized(a) == normalized(b); }

const char *describe(const Ctx &c) {
  switch (c.state) {
    case kText: return "element text";
    case kTagOpen:
    case kEndTagOpen:
    case kTagName: return "a tag name";
    case kBeforeAttrName:
    case kAttrName:
    case kAfterAttrName:
    case kAfterAttrValue:
    case kSelfClosing: return "a tag";
    case kBeforeAttrValue: return "an attribute value";
    case kAttrValue:
      switch (c.attr) {
        case kUrl: return "a URL attribute value";
        case kJs: return "an event handler attribute value";
        case kCss: return "a style attribute value";
        default: return "an attribute value";
      }
    case kMarkupDecl:
    case kMarkupDeclDash:
    case kComment:
    case kBogusComment: return "a comment";
    case kRawText:
      switch (c.elem) {
        case kScript: return "a script";
        case kStyle: return "a style element";
        default: return "the text of a raw text element";
      }
  }
  return "an unknown context";
}

}  // namespace kel_tpl
