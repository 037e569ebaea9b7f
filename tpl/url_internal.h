// The URL reader of the context machine: where in a URL attribute value a
// position lies (before the scheme is fixed, in the body, in the query).
#pragma once

#include "tpl/tokenizer_internal.h"

// Part of the tokenizer (tpl/tokenizer.cc), the one file that includes it,
// with internal linkage for the reason tpl/script_internal.h gives: the
// tokenizer hands it every byte of a URL attribute value. It reads
// character references with the script lexer's reader, included before it.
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

// Reads the URL attribute text at text[i] on, with its character
// references decoded, as the browser decodes them before it reads the URL;
// i is left at the last byte read. Before the scheme is fixed a reference
// that a value or a tag cuts is refused, since the value could finish it
// ("java&#115" and "cript:" after it); after that, what a reference
// decodes to cannot make a value less safe.
const char *url_text(Ctx &c, std::string_view text, size_t &i) {
  if (text[i] != '&') return url_char(c, static_cast<unsigned char>(text[i]));
  Ref r;
  const char *cut = read_ref(text, i, &r);
  if (cut && (c.url == kUrlStart || c.url == kUrlUnsettled)) return cut;
  if (cut || r.len == 0) return url_char(c, '&');
  i += r.len - 1;
  // A character beyond ASCII is none of a scheme's.
  return url_char(c, r.known && r.cp < 0x80 ? static_cast<unsigned char>(r.cp) : 0x80);
}

}  // namespace
}  // namespace kel_tpl
