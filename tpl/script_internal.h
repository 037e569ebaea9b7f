// The script lexer of the context machine: where a position in a script
// element or an event handler lies (code, string, regular expression, comment).
#pragma once

#include "tpl/tokenizer_internal.h"

// Part of the tokenizer (tpl/tokenizer.cc), the one file that includes it,
// kept apart so that the lexer reads on its own. The tokenizer hands it
// every byte of a script: its functions have internal linkage, so that the
// compiler builds the two as one unit, as it would in one file (a call to
// another file costs the tokenizer's loop the registers it keeps).
namespace kel_tpl {
namespace {

bool is_js_word_char(unsigned char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}

// After these words an expression starts, so a slash opens a regular
// expression; after any other word (a name, a number) it divides.
const char *const kJsRegexAfter[] = {"return", "typeof", "instanceof", "in",   "of",
                                     "new",    "delete", "void",       "throw", "case",
                                     "do",     "else",   "yield",      "await"};

// Ends the JavaScript word in the name buffer, if any: after a keyword
// such as "return" a slash opens a regular expression, after any other
// word it divides.
void end_js_word(Ctx &c) {
  if (c.name_len == 0 && !c.name_bad) return;
  c.js_regex = false;
  for (const char *w : kJsRegexAfter)
    if (name_is(c, w)) c.js_regex = true;
  clear_name(c);
}

// Reads one byte of JavaScript at c.js.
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

}  // namespace
}  // namespace kel_tpl
