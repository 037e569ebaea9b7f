// The lexer of the template parser: the tokens of the words of one tag,
// with the escapes of quoted literals resolved.
#define KERR_SOURCE "tpl/lexer"

#include <cstring>

#include "tpl/lexer_internal.h"

namespace kel_tpl {

Token Lexer::next() {
  while (i_ < end_ && is_space(src_[i_])) i_++;
  Token t;
  t.at = i_;
  if (i_ >= end_) return t;
  char c = src_[i_];
  size_t start = i_;
  if (c == '"') {
    // The tag was found with its literals balanced, so this one ends
    // before the tag does.
    t.type = Token::Literal;
    for (i_++; i_ < end_ && src_[i_] != '"'; i_++) {
      char v = src_[i_];
      if (v == '\\' && i_ + 1 < end_) {
        v = src_[++i_];
        if (v == 'n') v = '\n';
        else if (v == 't') v = '\t';
        else if (v == 'r') v = '\r';
      }
      t.value += v;
    }
    i_++;
  } else if (c == '|') {
    t.type = Token::Bar;
    i_++;
  } else if ((c == '=' || c == '!') && i_ + 1 < end_ && src_[i_ + 1] == '=') {
    t.type = c == '=' ? Token::Equal : Token::NotEqual;
    i_ += 2;
  } else if (strchr("|\"={}!", c) != nullptr) {
    t.type = Token::Other;
    i_++;
  } else {
    t.type = Token::Word;
    while (i_ < end_ && !is_space(src_[i_]) && strchr("|\"={}!", src_[i_]) == nullptr) i_++;
  }
  t.raw = src_.substr(start, i_ - start);
  return t;
}

Token Lexer::peek() {
  size_t saved = i_;
  Token t = next();
  i_ = saved;
  return t;
}

}  // namespace kel_tpl
