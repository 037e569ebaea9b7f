// The white-space stripper's rules applied one byte at a time, with no
// attention to speed: the model that tests/ws_strip_test.cc and
// fuzz/html_fuzz.cc hold cgi_html_ws_strip to. Header only, so that the
// fuzz target, which links no test support, can use it too.
#pragma once

#include <strings.h>

#include <cstring>
#include <string>

namespace kel_test {

inline bool ws_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space, "/" and ">" end a tag name; a NUL does not.
inline bool ws_ends_tag_name(char c) { return c != '\0' && strchr(" \t\n\f\r/>", c) != nullptr; }

// Whether in, from at, begins with text (compared ignoring case).
inline bool ws_starts_with(const std::string &in, size_t at, const char *text) {
  size_t n = strlen(text);
  return at + n <= in.size() && strncasecmp(in.data() + at, text, n) == 0;
}

// The page in stripped at level (above 1: strong).
inline std::string reference_ws_strip(const std::string &in, int level) {
  std::string out;
  const bool strong = level > 1;
  bool collapse = strong, in_run = !in.empty() && ws_blank(in[0]);
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '<') {
      out += c;
      i++;
      // One past the "<" directly followed by close, from i on.
      auto find_close = [&](const char *close) {
        for (size_t at = i; at < in.size(); at++)
          if (in[at] == '<' && ws_starts_with(in, at + 1, close)) return at + 1 + strlen(close);
        return std::string::npos;
      };
      // script and style: the name alone, then their text up to an end tag
      // "</name" followed by white space, "/" or ">", through its ">".
      auto raw_text_end = [&](const char *name) -> size_t {
        size_t n = strlen(name);
        if (!ws_starts_with(in, i, name) || i + n >= in.size() || !ws_ends_tag_name(in[i + n]))
          return 0;
        size_t open_end = in.find('>', i);
        if (open_end == std::string::npos) return std::string::npos;
        for (size_t at = open_end + 1; at + 2 + n < in.size(); at++) {
          if (in[at] != '<' || in[at + 1] != '/' || !ws_starts_with(in, at + 2, name) ||
              !ws_ends_tag_name(in[at + 2 + n]))
            continue;
          size_t gt = in.find('>', at + 2 + n);
          return gt == std::string::npos ? std::string::npos : gt + 1;
        }
        return std::string::npos;
      };
      size_t end, raw = 0;
      if (ws_starts_with(in, i, "textarea")) {
        end = find_close("/textarea>");
      } else if (ws_starts_with(in, i, "pre")) {
        end = find_close("/pre>");
      } else if ((raw = raw_text_end("script")) != 0 || (raw = raw_text_end("style")) != 0) {
        end = raw;
      } else {
        end = in.find('>', i);
        if (end != std::string::npos) end++;
      }
      if (end == std::string::npos) return out + in.substr(i);
      out += in.substr(i, end - i);
      i = end;
      collapse = true;
      in_run = false;
    } else if (c == '\n') {
      while (!out.empty() && ws_blank(out.back())) out.pop_back();
      out += c;
      i++;
      collapse = in_run = strong;
    } else if (ws_blank(c) && collapse) {
      if (!in_run) {
        out += c;
        in_run = true;
      }
      i++;
    } else {
      out += c;
      i++;
      collapse = true;
      in_run = false;
    }
  }
  return out;
}

}  // namespace kel_test
