// The URL reader of the context machine: where in a URL attribute value a
// position lies (before the scheme is fixed, in the body, in the query).
#pragma once

#include "tpl/tokenizer_internal.h"

// Part of the tokenizer (tpl/tokenizer.cc), the one file that includes it,
// with internal linkage for the reason tpl/script_internal.h gives: the
// tokenizer hands it every byte of a URL attribute value.
namespace kel_tpl {
namespace {

// Reads one byte of a URL attribute value at c.url. Returns null, or a
// message when the byte makes the escaping of an earlier value unsound.
//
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

}  // namespace
}  // namespace kel_tpl
