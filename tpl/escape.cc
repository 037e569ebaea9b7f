// The escape chooser of the context machine: the escaping a value gets at
// a position, or why it may not stand there, and where reading goes on after it.
#define KERR_SOURCE "tpl/escape"

#include "tpl/tokenizer_internal.h"

namespace kel_tpl {

namespace {

// An unquoted attribute value ends at white space or ">", so a value there
// is sound only when nothing it holds can end it: the region's result is
// escaped once more, for that. False for the attributes whose text is
// script, style or a page, where an unquoted value is never sound.
bool choose_unquoted(const Ctx &c, Esc *esc) {
  switch (c.attr) {
    case kPlain: *esc = Esc::Unquoted; return true;
    case kUrl:
      if (c.state == kBeforeAttrValue || c.url == kUrlStart || c.url == kUrlUnsettled) {
        *esc = Esc::UrlUnquoted;
        return true;
      }
      if (c.url == kUrlBody || c.url == kUrlQuery) {
        *esc = Esc::Unquoted;
        return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

bool choose(const Ctx &c, Last last, bool region, Esc *esc, const char **why) {
  *esc = Esc::None;
  if (last == Last::Raw) return true;
  if (region && (c.state == kBeforeAttrValue || (c.state == kAttrValue && !c.quote)) &&
      choose_unquoted(c, esc))
    return true;
  const bool escaped = last == Last::Escaping || last == Last::JsEscape;
  const char *const kMarkupWhy = "markup belongs in element text";
  if (in_script(c)) {
    if (last == Last::Markup) {
      *why = kMarkupWhy;
      return false;
    }
    if (c.js.state == kJsSlash && c.js.slash == kSlashUnknown) {
      *why = "a value after a \"/\" that may divide or start a regular expression";
      return false;
    }
    const bool attr = c.state == kAttrValue;
    if (!c.quote && attr) {
      *why = "a value in an unquoted attribute must be marked raw";
      return false;
    }
    // A JSON text is a JavaScript expression with nothing in it that
    // could end the script, so in code (a JSON data block and a JSON page
    // read as code too) it stands as it is.
    if (last == Last::Json && js_in_code(c)) {
      *esc = attr ? Esc::JsonTextAttr : Esc::JsonText;
      return true;
    }
    if (c.page == Page::Json) {
      // JSON has no \x escape: a js_escape result is escaped again.
      *esc = js_in_code(c) ? Esc::JsonQuoted : Esc::Json;
      return true;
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
        *why = c.page == Page::Css ? "a value in a style sheet must be marked raw"
                                   : "a value inside <style> must be marked raw";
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
      start_tag_name(c, c.state == kEndTagOpen);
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
    JsCtx &j = c.js;
    if (j.state == kJsSlash) {
      j.state = j.slash == kSlashRegex ? kJsRegex : kJsCode;
      j.line_start = 0;
      j.dot = false;
      j.ctrl = false;
    }
    else if (j.state == kJsTmplDollar)
      j.state = kJsTmpl;
    if (j.state == kJsCode) {
      // The value is an operand, which a "/" after it divides.
      clear_name(c);
      j.slash = kSlashDivides;
      j.stmt = kPlaceExpr;
      j.prev = 0;
      j.seq = 0;
      j.dot = false;
      j.ctrl = false;
      j.line_start = false;
    }
  } else if (c.state == kAttrValue && c.attr == kUrl) {
    if (c.url == kUrlStart) {
      c.url = kUrlUnsettled;
      clear_name(c);
    }
  }
}

}  // namespace kel_tpl
