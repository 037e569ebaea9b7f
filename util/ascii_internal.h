// Internal to the library: ASCII byte classes, trims and the comparison of
// media types, for every layer (util, tpl, cgi). Bytes are classed as the
// POSIX locale classes them, whatever locale the program has set, so that
// no request or template is read differently after a setlocale call.
#pragma once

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
