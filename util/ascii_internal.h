// Internal to the library: ASCII byte classes, trims and the comparison of
// media types, for every layer (util, tpl, cgi). Bytes are classed as the
// POSIX locale classes them, whatever locale the program has set, so that
// no request or template is read differently after a setlocale call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kel {

// Space, tab, LF, VT, FF and CR: isspace in the POSIX locale.
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Space and tab: the optional white space around HTTP field values and
// parameters (RFC 9110 section 5.6.3).
constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }
// Tab, LF, FF, CR and space: white space in HTML, which leaves VT out.
constexpr bool is_html_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The value of each byte as a hexadecimal digit, -1 for a byte that is none.
inline constexpr struct HexTable {
  signed char v[256];
  constexpr HexTable() : v() {
    for (int c = 0; c < 256; c++) {
      v[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
             : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
             : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                    : -1;
    }
  }
} kHexValue;
constexpr int hex_value(unsigned char c) { return kHexValue.v[c]; }

// s without the bytes of the class at either end.
template <bool (*In)(unsigned char)>
constexpr std::string_view trim_class(std::string_view s) {
  while (!s.empty() && In(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && In(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
constexpr std::string_view trim_space(std::string_view s) { return trim_class<is_space>(s); }
constexpr std::string_view trim_blank(std::string_view s) { return trim_class<is_blank>(s); }

// True when a and b are the same text, ASCII letters compared without case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

namespace ascii_detail {
// The Word-sized bytes at a equal those at lower, which is ASCII in lower
// case, ignoring the case of a's letters. Against a lower-case letter, a
// byte matches exactly when it equals it with the 0x20 bit set; against
// anything else, when it equals it. The high bit of each byte of y that
// is from 'a' to 'z' is found without a carry into the next byte, since
// y's bytes are below 0x80.
template <typename Word>
inline bool iequals_lower_word(const char *a, const char *lower) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
  Word x, y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, lower, sizeof y);
  Word letters = (y + kOnes * (0x80 - 'a')) & ~(y + kOnes * (0x80 - 'z' - 1)) & (kOnes * 0x80);
  return (x | letters >> 2) == y;
}
}  // namespace ascii_detail

// True when the lower.size() bytes at a are lower, ASCII letters of a
// compared without case; lower must be ASCII in lower case. iequals for a
// known word on a hot path: eight bytes are compared at a time (four for
// a shorter word), the last word overlapping the one before.
inline bool iequals_lower(const char *a, std::string_view lower) {
  using ascii_detail::iequals_lower_word;
  const size_t n = lower.size();
  const char *l = lower.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (!iequals_lower_word<uint64_t>(a + i, l + i)) return false;
    return iequals_lower_word<uint64_t>(a + n - 8, l + n - 8);
  }
  if (n >= 4)
    return iequals_lower_word<uint32_t>(a, l) && iequals_lower_word<uint32_t>(a + n - 4, l + n - 4);
  for (size_t i = 0; i < n; i++)
    if (to_lower(a[i]) != l[i]) return false;
  return true;
}

// The media type of a Content-Type value, "type/subtype": the text before
// any ";", without the blanks around it. The parameters are not looked at.
constexpr std::string_view media_type(std::string_view content_type) {
  return trim_blank(content_type.substr(0, content_type.find(';')));
}

// True when content_type (null for none) names the media type want, type
// and subtype compared without case (RFC 9110 section 8.3.1), parameters
// ignored: "Text/HTML; charset=utf-8" is "text/html".
inline bool media_type_is(const char *content_type, std::string_view want) {
  return content_type != nullptr && iequals(media_type(content_type), want);
}

}  // namespace kel
