// The HTML tokenizer of the context machine, after the HTML standard's:
// text, tags, attributes, comments and the content of raw text elements.
#define KERR_SOURCE "tpl/tokenizer"

#include <cstring>
#include <iterator>
#include <string>

#include "tpl/script_internal.h"
#include "tpl/url_internal.h"

namespace kel_tpl {

namespace {

// The names are kept in rows of characters, not as pointers to them: a
// table of pointers is one relocation per entry, written by the loader in
// a page of its own in every process that loads the library.
const char kRawNames[][10] = {"",    "script", "style",   "title",    "textarea",
                              "xmp", "iframe", "noembed", "noframes", "plaintext"};

// Attributes whose value is a URL (or a list of URLs).
const char kUrlAttrs[][11] = {
    "action",   "archive",  "background", "cite",   "classid",  "codebase", "data",
    "dynsrc",   "formaction", "href",     "icon",   "longdesc", "lowsrc",   "manifest",
    "ping",     "poster",   "profile",    "src",    "srcset",   "usemap",   "xlink:href",
    "xml:base", "xmlns",
};

// The HTML elements whose start tag (and for p and br the end tag too)
// ends the SVG or MathML content it stands in (the HTML standard's rules
// for parsing tokens in foreign content); so does a font start tag with a
// color, face or size attribute.
const char kBreakoutNames[][11] = {
    "b",   "big",  "blockquote", "body", "br",     "center", "code",   "dd",     "div",
    "dl",  "dt",   "em",         "embed", "h1",    "h2",     "h3",     "h4",     "h5",
    "h6",  "head", "hr",         "i",    "img",    "li",     "listing", "menu",  "meta",
    "nobr", "ol",  "p",          "pre",  "ruby",   "s",      "small",  "span",   "strong",
    "strike", "sub", "sup",      "table", "tt",    "u",      "ul",     "var",
};

}  // namespace

void end_tag_name(Ctx &c) {
  c.elem = kOther;
  if (!c.name_raw) {
    for (uint8_t e = kScript; e <= kPlaintext; e++)
      if (name_is(c, kRawNames[e])) c.elem = e;
    if (c.page == Page::Html && c.integration == 0) {
      if (name_is(c, "svg") || name_is(c, "math")) c.elem = kForeignRoot;
      if (c.foreign > 0) {
        for (const char *b : kBreakoutNames)
          if (name_is(c, b) && (!c.end_tag || name_is(c, "p") || name_is(c, "br"))) c.elem = kBreakout;
        if (!c.end_tag && name_is(c, "font")) c.elem = kFont;
        if (!c.end_tag)
          for (uint8_t k = 0; k < std::size(kIntegrationNames); k++)
            if (name_is(c, kIntegrationNames[k])) {
              c.elem = kIntegration;
              c.integration = static_cast<uint8_t>(k + 1);
            }
      }
    } else if (c.integration > 0 && c.end_tag && name_is(c, kIntegrationNames[c.integration - 1])) {
      c.elem = kIntegration;
    }
  }
  clear_name(c);
}

namespace {

void end_attr_name(Ctx &c) {
  std::string_view n = name_of(c);
  if (c.elem == kFont && (name_is(c, "color") || name_is(c, "face") || name_is(c, "size")))
    c.elem = kBreakout;
  if (c.name_raw) c.attr = kUnknown;
  else if (n.substr(0, 2) == "on") c.attr = kJs;  // long names keep their start
  else if (name_is(c, "style")) c.attr = kCss;
  else if (name_is(c, "srcdoc")) c.attr = kSrcdoc;
  else {
    c.attr = kPlain;
    for (const char *u : kUrlAttrs)
      if (name_is(c, u)) c.attr = kUrl;
    // SVG's animation elements set another attribute, href among them, to
    // the values of these.
    if (c.page == Page::Xml || in_foreign(c))
      for (const char *u : {"to", "from", "by", "values"})
        if (name_is(c, u)) c.attr = kUrl;
  }
  clear_name(c);
}

// ">" ends a tag; a start tag of a raw text element opens its content.
void end_tag(Ctx &c) {
  const bool self_closing = c.state == kSelfClosing;
  c.state = kText;
  const bool was_end_tag = c.end_tag;
  c.end_tag = false;
  if (c.elem == kForeignRoot) {
    if (!was_end_tag && !self_closing && c.foreign < 255) c.foreign++;
    else if (was_end_tag && c.foreign > 0) c.foreign--;
    c.elem = kOther;
  } else if (c.elem == kBreakout) {
    c.foreign = 0;
    c.elem = kOther;
  } else if (c.elem == kIntegration) {
    if (was_end_tag || self_closing) c.integration = 0;
    c.elem = kOther;
  } else if (c.elem == kFont) {
    c.elem = kOther;
  }
  // In XML, and in SVG or MathML inside HTML, only script and style hold
  // raw text: the content of any other element is markup.
  if ((c.page == Page::Xml || in_foreign(c)) && c.elem != kScript && c.elem != kStyle)
    c.elem = kOther;
  if (!was_end_tag && c.elem != kOther) {
    c.state = kRawText;
    c.js = JsCtx();
  } else {
    c.elem = kOther;
  }
  c.attr = kPlain;
  c.quote = 0;
  clear_name(c);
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
  if (c.elem == kPlaintext || c.page == Page::Script || c.page == Page::Json ||
      c.page == Page::Css || text[i] != '<' || i + 1 >= text.size() || text[i + 1] != '/')
    return false;
  std::string_view name = kRawNames[c.elem];
  if (i + 2 + name.size() >= text.size()) return false;
  for (size_t k = 0; k < name.size(); k++)
    if (kel::to_lower(text[i + 2 + k]) != name[k]) return false;
  unsigned char after = static_cast<unsigned char>(text[i + 2 + name.size()]);
  return is_html_space(after) || after == '/' || after == '>';
}

// Appends code point cp to out in UTF-8.
void append_utf8(std::string &out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Hands the byte of a srcdoc attribute at text[i] to srcdoc, decoded as
// the browser decodes the attribute before it parses the page it holds.
const char *srcdoc_char(std::string_view text, size_t &i, std::string *srcdoc) {
  if (text[i] != '&') {
    if (srcdoc) *srcdoc += text[i];
    return nullptr;
  }
  Ref r;
  if (const char *why = read_ref(text, i, &r)) return why;
  if (r.len == 0) {
    if (srcdoc) *srcdoc += '&';
    return nullptr;
  }
  i += r.len - 1;
  if (srcdoc) append_utf8(*srcdoc, r.known ? r.cp : 0xFFFD);
  return nullptr;
}

const char *html_char(Ctx &c, std::string_view text, size_t &i, std::string *srcdoc) {
  unsigned char ch = static_cast<unsigned char>(text[i]);
  switch (c.state) {
    case kText:
      if (ch == '<') c.state = kTagOpen;
      return nullptr;
    case kTagOpen:
      if (is_alpha(ch)) {
        start_tag_name(c, false);
        add_name(c, ch);
      } else if (ch == '/') {
        c.state = kEndTagOpen;
      } else if (ch == '!') {
        c.state = kMarkupDecl;
      } else if (ch == '?') {
        c.state = kBogusComment;
      } else {
        c.state = kText;
        return html_char(c, text, i, srcdoc);
      }
      return nullptr;
    case kEndTagOpen:
      if (is_alpha(ch)) {
        start_tag_name(c, true);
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
        // A NUL, which no template holds, marks where a srcdoc page starts.
        if (srcdoc && c.attr == kSrcdoc) *srcdoc += '\0';
      } else if (ch == '>') {
        end_tag(c);
      } else {
        start_value(c, 0);
        return html_char(c, text, i, srcdoc);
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
      if (c.attr == kUrl) return url_text(c, text, i);
      if (c.attr == kSrcdoc && c.quote) return srcdoc_char(text, i, srcdoc);
      // The browser decodes the attribute's character references before
      // the script runs.
      if (c.attr == kJs) return js_text(c, text, i, true);
      return nullptr;
    case kAfterAttrValue:
    case kSelfClosing:
      if (ch == '>') {
        end_tag(c);
      } else if (c.state == kAfterAttrValue && is_html_space(ch)) {
        c.state = kBeforeAttrName;
      } else if (ch != '/' || c.state != kAfterAttrValue) {
        c.state = kBeforeAttrName;
        return html_char(c, text, i, srcdoc);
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
      return html_char(c, text, i, srcdoc);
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
      if (c.elem != kScript) return nullptr;
      if (c.page == Page::Xml || in_foreign(c)) {
        // The text of an XML script, and of an SVG script inside HTML, is
        // markup text: references count, except inside a CDATA section.
        if (!c.js.cdata && text.substr(i, 9) == "<![CDATA[") {
          c.js.cdata = true;
          i += 8;
          return nullptr;
        }
        if (c.js.cdata && text.substr(i, 3) == "]]>") {
          c.js.cdata = false;
          i += 2;
          return nullptr;
        }
      }
      return js_text(c, text, i, (c.page == Page::Xml || in_foreign(c)) && !c.js.cdata);
  }
  return nullptr;
}

}  // namespace

const char *feed(Ctx &ctx, std::string_view text, size_t *at, std::string *srcdoc) {
  for (size_t i = 0; i < text.size(); i++) {
    if (const char *why = html_char(ctx, text, i, srcdoc)) {
      *at = i;
      return why;
    }
  }
  // A JavaScript word that reaches the end of the text ends there: a tag
  // or a value follows, and a value ends a word anyway.
  if (in_script(ctx) && ctx.js.state == kJsCode) end_js_word(ctx);
  return nullptr;
}

}  // namespace kel_tpl
