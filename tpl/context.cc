// The context record of the context machine: comparing and merging the
// contexts where the branches of a block end, and naming one in messages.
#define KERR_SOURCE "tpl/context"

#include <cstring>

#include "tpl/tokenizer_internal.h"

namespace kel_tpl {

namespace {

// The token just before matters only to the byte after it, where the two
// can make one token ("++", "--", "=>").
JsCtx js_normalized(JsCtx j) {
  if (j.prev != '+' && j.prev != '-' && j.prev != '=') j.prev = 0;
  if (j.prev != '+' && j.prev != '-') j.before = 0;
  if (j.seq == 0) j.saved = 0;
  return j;
}

// The fields that matter in c's state, the others at their defaults; the
// in-tag states between attributes read the same from here on, so they
// become one.
Ctx normalized(const Ctx &c) {
  Ctx n;
  n.page = c.page;
  n.foreign = c.foreign;
  n.integration = c.integration;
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
      if (c.attr == kJs) n.js = js_normalized(c.js);
      break;
    case kComment:
      n.dashes = c.dashes;
      break;
    case kRawText:
      if (c.elem == kScript) n.js = js_normalized(c.js);
      break;
    default:
      n.elem = kOther;
      n.end_tag = false;
      break;
  }
  return n;
}

}  // namespace

Ctx page_start(Page page) {
  Ctx c;
  c.page = page;
  if (page == Page::Script || page == Page::Json || page == Page::Css) {
    c.state = kRawText;
    c.elem = page == Page::Css ? kStyle : kScript;
  }
  return c;
}

bool operator==(const Ctx &a, const Ctx &b) {
  return a.page == b.page && a.state == b.state && a.elem == b.elem && a.end_tag == b.end_tag &&
         a.attr == b.attr && a.quote == b.quote && a.url == b.url && a.js == b.js &&
         a.dashes == b.dashes && a.foreign == b.foreign &&
         a.integration == b.integration && a.name_bad == b.name_bad &&
         a.name_raw == b.name_raw && name_of(a) == name_of(b);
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
  // In script code, what a "/" or a "{" starts and whether a line begins
  // there merge to "either", which the lexer refuses where it matters.
  if (in_script(a) && in_script(b) && a.js.state == kJsCode && b.js.state == kJsCode) {
    if (a.js.slash != b.js.slash) a.js.slash = kSlashUnknown;
    if (a.js.stmt != b.js.stmt) a.js.stmt = kPlaceEither;
    if (a.js.line_start != b.js.line_start) a.js.line_start = 2;
    b.js.slash = a.js.slash;
    b.js.stmt = a.js.stmt;
    b.js.line_start = a.js.line_start;
  }
  if (!(a == b)) return false;
  *into = a;
  return true;
}

bool in_srcdoc(const Ctx &c) { return c.state == kAttrValue && c.attr == kSrcdoc && c.quote; }

bool same_context(const Ctx &a, const Ctx &b) {
  Ctx na = normalized(a), nb = normalized(b);
  // What loop_start leaves open is not compared. Where it changes only
  // one of the two, they differ in what decides that already.
  loop_start(na);
  loop_start(nb);
  return na == nb;
}

void loop_start(Ctx &c) {
  if (!in_script(c) || c.js.state != kJsCode) return;
  c.js.slash = kSlashUnknown;
  c.js.stmt = kPlaceEither;
  c.js.line_start = 2;
}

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
        case kScript: return c.page == Page::Json ? "JSON" : "a script";
        case kStyle: return c.page == Page::Css ? "a style sheet" : "a style element";
        default: return "the text of a raw text element";
      }
  }
  return "an unknown context";
}

}  // namespace kel_tpl
