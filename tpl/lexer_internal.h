// Internal to the template parser: the lexer, which splits the words of a
// tag into tokens (paths and names, quoted literals, "|", "==", "!=").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/ascii_internal.h"

namespace kel_tpl {

// The words of a tag are separated by white space as isspace classes it
// in the C locale.
using kel::is_space;
constexpr std::string_view trim(std::string_view s) { return kel::trim_space(s); }

// The words of a tag: paths and names, quoted literals, "|", "==", "!=".
struct Token {
  enum Type { End, Word, Literal, Bar, Equal, NotEqual, Other } type = End;
  size_t at = 0;          // offset in the source
  std::string_view raw;   // the token as written
  std::string value;      // Literal: the text with its escapes resolved
};

// Reads the tokens of source[begin, end), the words of one tag whose
// quoted literals are balanced.
class Lexer {
 public:
  Lexer(std::string_view source, size_t begin, size_t end)
      : src_(source), i_(begin), end_(end) {}

  // The next token, or an End token at the end of the words.
  Token next();
  // The next token, left to be read again.
  Token peek();

 private:
  std::string_view src_;
  size_t i_, end_;
};

}  // namespace kel_tpl
