// The script lexer of the context machine: where a position in a script
// element or an event handler lies (code, string, regular expression, comment).
#pragma once

#include <cstring>
#include <initializer_list>

#include "tpl/tokenizer_internal.h"

// Part of the tokenizer (tpl/tokenizer.cc), the one file that includes it,
// kept apart so that the lexer reads on its own. The tokenizer hands it
// every byte of a script: its functions have internal linkage, so that the
// compiler builds the two as one unit, as it would in one file (a call to
// another file costs the tokenizer's loop the registers it keeps).
//
// A "/" in code divides after an operand and starts a regular expression
// where an operand is expected; which one a browser reads follows from the
// tokens before it, which the lexer keeps track of (ECMAScript's lexical
// grammar has no other way to tell). Where those tokens leave it open (after
// the "}" of a function body, or a word that is a keyword in some places
// and a name in others) the template is refused.
namespace kel_tpl {
namespace {

// What the lexer reads for a character that is not a byte of ASCII.
constexpr unsigned kJsLineSep = 0x2028;  // U+2028, U+2029: a line break, but not in a string
constexpr unsigned kJsOther = 0x80;      // any other: part of a word in code

// The class of code point cp for the lexer: ASCII as it is, white space
// beyond ASCII as a space (ECMAScript's WhiteSpace), the line separators,
// and any other character.
unsigned js_class(unsigned cp) {
  if (cp == 0x0B || cp == 0x0C) return ' ';
  if (cp < 0x80) return cp;
  if (cp == 0x2028 || cp == 0x2029) return kJsLineSep;
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
    return ' ';
  return kJsOther;
}

// The code point of the UTF-8 sequence at text[i], its length in *len; a
// byte that begins no whole sequence is one character beyond ASCII.
unsigned utf8_at(std::string_view text, size_t i, size_t *len) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  *len = 1;
  if (n == 0 || i + n > text.size()) return 0xFFFD;
  unsigned cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned char cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) return 0xFFFD;
    cp = cp << 6 | (cont & 0x3F);
  }
  *len = n;
  return cp;
}

// ---- Character references ----

// The named references that stand for ASCII or for a space, the ones that
// can change how script text reads; any other name stands for a character
// beyond ASCII that is not white space, or for nothing.
// The name is held in the entry rather than pointed to, so that the
// tables need no relocation when the library is loaded.
struct NamedRef {
  char name[17];
  unsigned cp;
};
const NamedRef kAsciiRefs[] = {
    {"Tab", '\t'},      {"NewLine", '\n'},  {"excl", '!'},     {"quot", '"'},
    {"QUOT", '"'},      {"num", '#'},       {"dollar", '$'},   {"percnt", '%'},
    {"amp", '&'},       {"AMP", '&'},       {"apos", '\''},    {"lpar", '('},
    {"rpar", ')'},      {"ast", '*'},       {"midast", '*'},   {"plus", '+'},
    {"comma", ','},     {"period", '.'},    {"sol", '/'},      {"colon", ':'},
    {"semi", ';'},      {"lt", '<'},        {"LT", '<'},       {"equals", '='},
    {"gt", '>'},        {"GT", '>'},        {"quest", '?'},    {"commat", '@'},
    {"lsqb", '['},      {"lbrack", '['},    {"bsol", '\\'},    {"rsqb", ']'},
    {"rbrack", ']'},    {"Hat", '^'},       {"lowbar", '_'},   {"UnderBar", '_'},
    {"grave", '`'},     {"DiacriticalGrave", '`'},             {"lcub", '{'},
    {"lbrace", '{'},    {"verbar", '|'},    {"vert", '|'},     {"VerticalLine", '|'},
    {"rcub", '}'},      {"rbrace", '}'},    {"nbsp", 0xA0},    {"NonBreakingSpace", 0xA0},
};

// Of those, the ones a browser also reads without the ";".
const NamedRef kLegacyRefs[] = {{"amp", '&'}, {"AMP", '&'}, {"lt", '<'},     {"LT", '<'},
                                {"gt", '>'},  {"GT", '>'},  {"quot", '"'},   {"QUOT", '"'},
                                {"nbsp", 0xA0}};

struct Ref {
  size_t len = 0;      // bytes taken, 0: the "&" stands for itself
  unsigned cp = 0;
  bool known = false;  // false: a name outside kAsciiRefs
};

bool is_digit_in(unsigned char ch, bool hex) {
  return hex ? kel::hex_value(ch) >= 0 : kel::is_digit(ch);
}

// Reads the character reference at text[i], an "&", as a browser reads it
// in an attribute value (the HTML standard's character reference state).
// Returns null, or a message when the text ends inside it: what follows is
// a value or a tag, which would finish the reference.
const char *read_ref(std::string_view text, size_t i, Ref *r) {
  const char *const kCut = "a character reference cut by a value or a tag";
  size_t j = i + 1;
  if (j >= text.size()) return kCut;
  if (text[j] == '#') {
    j++;
    bool hex = j < text.size() && (text[j] | 0x20) == 'x';
    if (hex) j++;
    size_t digits = j;
    unsigned long cp = 0;
    for (; j < text.size() && is_digit_in(static_cast<unsigned char>(text[j]), hex); j++) {
      unsigned d = static_cast<unsigned>(kel::hex_value(static_cast<unsigned char>(text[j])));
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + d;
    }
    if (j >= text.size()) return kCut;
    if (j == digits) return nullptr;
    if (text[j] == ';') j++;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    *r = Ref{j - i, static_cast<unsigned>(cp), true};
    return nullptr;
  }
  while (j < text.size() && kel::is_alnum(static_cast<unsigned char>(text[j]))) j++;
  if (j >= text.size()) return kCut;
  std::string_view name = text.substr(i + 1, j - i - 1);
  if (name.empty()) return nullptr;
  if (text[j] == ';') {
    *r = Ref{j + 1 - i, 0xFFFD, false};
    for (const NamedRef &n : kAsciiRefs)
      if (name == n.name) *r = Ref{j + 1 - i, n.cp, true};
    return nullptr;
  }
  // Without the ";" the longest legacy name at the start counts, unless
  // a letter, a digit or "=" follows it, which in an attribute keeps the
  // text as it is.
  const NamedRef *best = nullptr;
  for (const NamedRef &n : kLegacyRefs)
    if (name.substr(0, strlen(n.name)) == n.name && (!best || strlen(n.name) > strlen(best->name)))
      best = &n;
  if (best == nullptr) return nullptr;
  size_t after = i + 1 + strlen(best->name);
  unsigned char next = static_cast<unsigned char>(text[after]);
  if (kel::is_alnum(next) || next == '=') return nullptr;
  *r = Ref{after - i, best->cp, true};
  return nullptr;
}

// ---- The lexer ----

bool is_js_word_char(unsigned c) {
  return c == kJsOther || (c < 0x80 && (is_alpha(static_cast<unsigned char>(c)) ||
                                        (c >= '0' && c <= '9') || c == '_' || c == '$'));
}

bool is_js_line_end(unsigned c) { return c == '\n' || c == '\r' || c == kJsLineSep; }

// A word of code kept as written: keywords are case-sensitive.
void add_js_name(Ctx &c, unsigned ch) {
  if (c.name_len < sizeof c.name) c.name[c.name_len++] = static_cast<char>(ch);
  else c.name_bad = true;
}

bool js_word_in(const Ctx &c, std::initializer_list<const char *> words) {
  for (const char *w : words)
    if (!c.name_bad && name_of(c) == w) return true;
  return false;
}

void js_operand(JsCtx &j) {
  j.slash = kSlashDivides;
  j.stmt = kPlaceExpr;
}

void js_operator(JsCtx &j) {
  j.slash = kSlashRegex;
  j.stmt = kPlaceExpr;
}

// Ends the word of code in the name buffer, if any. A property name (after
// ".") and a number are operands whatever they spell; so is a name. After
// the keywords that an expression follows a slash opens a regular
// expression; after words that are keywords only in some places it cannot
// be told.
void end_js_word(Ctx &c) {
  if (c.name_len == 0 && !c.name_bad) return;
  JsCtx &j = c.js;
  const bool number = c.name_len > 0 && c.name[0] >= '0' && c.name[0] <= '9';
  const bool property = j.dot;
  js_operand(j);
  j.dot = false;
  j.ctrl = false;
  j.prev = number ? '0' : 'a';
  if (!number && !property) {
    if (js_word_in(c, {"else", "do", "try", "finally"})) {
      j.slash = kSlashRegex;
      j.stmt = kPlaceStmt;
    } else if (js_word_in(c, {"return", "typeof", "instanceof", "in", "new", "delete", "void",
                              "throw", "case", "extends"})) {
      j.slash = kSlashRegex;
    } else if (js_word_in(c, {"of", "yield", "await", "let", "async", "get", "set", "static"})) {
      j.slash = kSlashUnknown;
    }
    j.ctrl = js_word_in(c, {"if", "while", "for", "with", "catch", "switch"});
  }
  clear_name(c);
}

const char *const kTooDeep = "brackets nested more than 32 deep in a script";

JsBrace brace_at(const JsCtx &j, unsigned level) {
  return static_cast<JsBrace>((j.brace_kind >> (2 * level)) & 3);
}

const char *open_brace(JsCtx &j, JsBrace kind) {
  if (j.braces >= 32) return kTooDeep;
  j.brace_kind &= ~(uint64_t{3} << (2 * j.braces));
  j.brace_kind |= uint64_t{kind} << (2 * j.braces);
  j.braces++;
  return nullptr;
}

// A "{" in code: a block where a statement starts, an object literal
// where an operand is expected, and after an operand (a function's or a
// class's head) a body whose end may be either.
const char *code_open_brace(JsCtx &j) {
  JsBrace kind = kBraceUnknown;
  if (j.slash == kSlashRegex && j.stmt == kPlaceStmt) kind = kBraceBlock;
  else if (j.slash == kSlashRegex && j.stmt == kPlaceExpr) kind = kBraceObject;
  if (const char *why = open_brace(j, kind)) return why;
  j.slash = kSlashRegex;
  j.stmt = kind == kBraceObject ? kPlaceExpr : kPlaceStmt;
  return nullptr;
}

void code_close_brace(JsCtx &j) {
  if (j.braces == 0) {
    j.slash = kSlashUnknown;
    j.stmt = kPlaceEither;
    return;
  }
  const JsBrace kind = brace_at(j, --j.braces);
  // Bits past the open braces stay clear, so that contexts compare equal.
  j.brace_kind &= ~(uint64_t{3} << (2 * j.braces));
  switch (kind) {
    case kBraceBlock:
      j.slash = kSlashRegex;
      j.stmt = kPlaceStmt;
      break;
    case kBraceObject: js_operand(j); break;
    case kBraceUnknown:
      j.slash = kSlashUnknown;
      j.stmt = kPlaceEither;
      break;
    case kBraceSubst: j.state = kJsTmpl; break;
  }
}

// The packed slash and place, kept while "<!--" or "-->" is being read:
// such a line is a comment, and the tokens before it count.
uint8_t saved_of(const JsCtx &j) { return static_cast<uint8_t>(j.slash | j.stmt << 2); }

// Reads one character of code that is not part of a word.
const char *js_code_char(Ctx &c, unsigned ch) {
  JsCtx &j = c.js;
  if (is_js_word_char(ch)) {
    j.seq = 0;
    add_js_name(c, ch);
    j.line_start = 0;
    return nullptr;
  }
  end_js_word(c);
  const uint8_t prev = j.prev;
  j.prev = 0;
  if (ch == ' ' || ch == '\t' || is_js_line_end(ch)) {
    if (is_js_line_end(ch)) j.line_start = 1;
    j.seq = 0;
    return nullptr;
  }
  if (ch == '/') {
    // A comment, a division or a regular expression, decided by the next
    // character; a comment leaves the tokens before it as they were.
    j.seq = 0;
    j.state = kJsSlash;
    return nullptr;
  }
  // "<!--", and "-->" where only white space or comments stand before it
  // on its line, begin a comment to the end of the line in a script.
  if (ch == '<') {
    j.saved = saved_of(j);
    j.seq = 1;
  } else if (ch == '!' && j.seq == 1) {
    j.seq = 2;
  } else if (ch == '-' && (j.seq == 2 || j.seq == 3)) {
    j.seq++;
  } else if (ch == '-' && j.line_start && j.seq == 0) {
    j.saved = saved_of(j);
    j.seq = j.line_start == 2 ? 20 : 10;
  } else if (ch == '-' && (j.seq == 10 || j.seq == 20)) {
    j.seq++;
  } else if (ch == '>' && j.seq == 11) {
    j.seq = 4;
  } else if (ch == '>' && j.seq == 21) {
    return "a \"-->\" that may or may not begin a line, so may or may not begin a comment";
  } else {
    j.seq = 0;
  }
  j.line_start = 0;
  if (j.seq == 4) {
    j.seq = 0;
    j.slash = j.saved & 3;
    j.stmt = j.saved >> 2;
    j.state = kJsLineComment;
    return nullptr;
  }
  const bool ctrl = j.ctrl;
  j.ctrl = false;
  j.dot = false;
  switch (ch) {
    case '"': j.state = kJsDq; return nullptr;
    case '\'': j.state = kJsSq; return nullptr;
    case '`': j.state = kJsTmpl; return nullptr;
    case '(':
      if (j.parens >= 32) return kTooDeep;
      j.paren_ctrl = (j.paren_ctrl & ~(uint32_t{1} << j.parens)) | uint32_t{ctrl} << j.parens;
      j.parens++;
      js_operator(j);
      break;
    case ')':
      if (j.parens == 0) {
        j.slash = kSlashUnknown;
        j.stmt = kPlaceEither;
      } else if (j.paren_ctrl >> --j.parens & 1) {
        j.paren_ctrl &= ~(uint32_t{1} << j.parens);
        // The condition of if, while, for, ...: a statement follows.
        j.slash = kSlashRegex;
        j.stmt = kPlaceStmt;
      } else {
        js_operand(j);
      }
      break;
    case ']': js_operand(j); break;
    case '{': return code_open_brace(j);
    case '}': code_close_brace(j); break;
    case '+':
    case '-':
      if (prev == ch) {
        // "++" or "--": after an operand it is postfix, and the whole is
        // an operand; else prefix, before one.
        j.slash = j.before;
        j.stmt = kPlaceExpr;
        return nullptr;  // prev stays 0: a third one is a new operator
      }
      j.before = j.slash;
      js_operator(j);
      break;
    case '>':
      js_operator(j);
      if (prev == '=') j.stmt = kPlaceStmt;  // "=>": a "{" opens the arrow function's body
      break;
    case '.':
      if (prev == '0') {
        // The point of a number, which stays an operand.
        js_operand(j);
        j.prev = '0';
        return nullptr;
      }
      js_operator(j);
      j.dot = true;
      break;
    case ';':
      j.slash = kSlashRegex;
      j.stmt = kPlaceStmt;
      break;
    case ':':
      j.slash = kSlashRegex;
      j.stmt = kPlaceEither;
      break;
    default: js_operator(j); break;
  }
  j.prev = static_cast<uint8_t>(ch);
  return nullptr;
}

// Reads one character of script at c.js.state. Returns null, or a message
// where the template cannot be read on soundly.
const char *js_char(Ctx &c, unsigned ch) {
  JsCtx &j = c.js;
  switch (j.state) {
    case kJsCode: return js_code_char(c, ch);
    case kJsSlash:
      if (ch == '/') {
        j.state = kJsLineComment;
      } else if (ch == '*') {
        j.state = kJsBlockComment;
      } else if (j.slash == kSlashUnknown) {
        return "a \"/\" that may divide or start a regular expression: the engine cannot tell "
               "which (put the operand in parentheses, or end the statement with \";\")";
      } else {
        j.line_start = 0;
        j.dot = false;
        j.ctrl = false;
        if (j.slash == kSlashRegex) {
          j.state = kJsRegex;
        } else {
          j.state = kJsCode;  // a division
          js_operator(j);
        }
        return js_char(c, ch);
      }
      return nullptr;
    case kJsDq:
    case kJsSq:
      if (ch == '\\') {
        j.state = j.state == kJsDq ? kJsDqEsc : kJsSqEsc;
      } else if (ch == (j.state == kJsDq ? '"' : '\'') || ch == '\n' || ch == '\r') {
        j.state = kJsCode;
        js_operand(j);
      }
      return nullptr;
    case kJsDqEsc: j.state = kJsDq; return nullptr;
    case kJsSqEsc: j.state = kJsSq; return nullptr;
    case kJsTmpl:
      if (ch == '\\') {
        j.state = kJsTmplEsc;
      } else if (ch == '$') {
        j.state = kJsTmplDollar;
      } else if (ch == '`') {
        j.state = kJsCode;
        js_operand(j);
      }
      return nullptr;
    case kJsTmplEsc: j.state = kJsTmpl; return nullptr;
    case kJsTmplDollar:
      if (ch == '{') {
        if (const char *why = open_brace(j, kBraceSubst)) return why;
        j.state = kJsCode;
        js_operator(j);
        return nullptr;
      }
      j.state = kJsTmpl;
      return js_char(c, ch);
    case kJsRegex:
      if (ch == '\\') {
        j.state = kJsRegexEsc;
      } else if (ch == '[') {
        j.state = kJsRegexClass;
      } else if (ch == '/' || is_js_line_end(ch)) {
        j.state = kJsCode;
        js_operand(j);
      }
      return nullptr;
    case kJsRegexEsc: j.state = kJsRegex; return nullptr;
    case kJsRegexClass:
      if (ch == '\\') j.state = kJsRegexClassEsc;
      else if (ch == ']') j.state = kJsRegex;
      else if (is_js_line_end(ch)) j.state = kJsCode;
      return nullptr;
    case kJsRegexClassEsc: j.state = kJsRegexClass; return nullptr;
    case kJsLineComment:
      if (is_js_line_end(ch)) {
        j.state = kJsCode;
        j.line_start = 1;
      }
      return nullptr;
    case kJsBlockComment:
      if (ch == '*') j.state = kJsBlockCommentStar;
      return nullptr;
    case kJsBlockCommentStar:
      if (ch == '/') j.state = kJsCode;
      else if (ch != '*') j.state = kJsBlockComment;
      return nullptr;
  }
  return nullptr;
}

// Reads the script text at text[i] on: a character of UTF-8, CR LF as one
// line break, and with refs (the text of an attribute, or of an XML
// script) a character reference, decoded as the browser decodes it before
// the script runs; i is left at the last byte read. Returns null, or a
// message where the template cannot be read on soundly.
const char *js_text(Ctx &c, std::string_view text, size_t &i, bool refs) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  if (refs && b == '&') {
    Ref r;
    if (const char *why = read_ref(text, i, &r)) return why;
    if (r.len > 0) {
      if (!r.known && c.js.state == kJsCode)
        return "a character reference in script code that stands for a character the engine "
               "cannot class";
      i += r.len - 1;
      return js_char(c, r.known ? js_class(r.cp) : kJsOther);
    }
    return js_char(c, '&');
  }
  if (b >= 0x80) {
    size_t len = 1;
    unsigned cp = utf8_at(text, i, &len);
    i += len - 1;
    return js_char(c, js_class(cp));
  }
  if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return nullptr;
  return js_char(c, b);
}

}  // namespace
}  // namespace kel_tpl
