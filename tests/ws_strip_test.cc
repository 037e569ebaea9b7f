// The whitespace stripper at both levels, including the regions it must
// leave alone (tags, pre, textarea, script, style) and unterminated ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <strings.h>

#include "cgi/cgi.h"

namespace {

std::string strip(const std::string &in, int level) {
  STRING s;
  string_init(&s);
  EXPECT_EQ(string_appendn(&s, in.data(), static_cast<int>(in.size())), nullptr);
  cgi_html_ws_strip(&s, level);
  std::string out(s.buf, s.len);
  EXPECT_EQ(s.buf[s.len], '\0');
  string_clear(&s);
  return out;
}

struct StripCase {
  const char *what;
  const char *in;
  const char *level1;
  const char *level2;
};

const StripCase kCases[] = {
    {"empty page", "", "", ""},
    {"indented line", "a\n    b", "a\n  b", "a\nb"},
    {"run inside a line keeps its first character", "a   b", "a b", "a b"},
    {"a tab stays a tab", "a\t \tb", "a\tb", "a\tb"},
    {"space before a line feed", "a   \nb", "a\nb", "a\nb"},
    {"three line feeds", "a\n\n\nb", "a\nb", "a\nb"},
    {"blank lines at the start", "\n\n\na", "\na", "\na"},
    {"lines holding only blanks", "a\n  \n \t \nb", "a\nb", "a\nb"},
    {"CRLF line ends", "a\r\nb\r\n", "a\nb\n", "a\nb\n"},
    {"page starting with blanks", "   a", "  a", "a"},
    {"tag spanning lines", "<a\n   href=x\n\n>  t", "<a\n   href=x\n\n> t",
     "<a\n   href=x\n\n> t"},
    {"pre element in any case", "<PRE>\n  a   b\n\n</Pre>  x",
     "<PRE>\n  a   b\n\n</Pre> x", "<PRE>\n  a   b\n\n</Pre> x"},
    {"textarea element", "<textarea name=t>\n\n  x  </TEXTAREA>\n\n",
     "<textarea name=t>\n\n  x  </TEXTAREA>\n", "<textarea name=t>\n\n  x  </TEXTAREA>\n"},
    {"tags beginning with pre open a region", "<preview>  a\n\n</pre>",
     "<preview>  a\n\n</pre>", "<preview>  a\n\n</pre>"},
    {"closing tag with a blank is not found", "<pre>  a</pre >\n\n  b",
     "<pre>  a</pre >\n\n  b", "<pre>  a</pre >\n\n  b"},
    {"bare < copies the rest", "a  < b\n\n  c", "a < b\n\n  c", "a < b\n\n  c"},
    {"unclosed pre copies the rest", "x  <pre>\n\n  a", "x <pre>\n\n  a",
     "x <pre>\n\n  a"},
    {"after a tag a run keeps one character", "<b>   x</b>\n", "<b> x</b>\n",
     "<b> x</b>\n"},
    {"footer passes through", "</html>  \n<!-- 0.012:1 -->\n",
     "</html>\n<!-- 0.012:1 -->\n", "</html>\n<!-- 0.012:1 -->\n"},
    {"high bytes are not whitespace", "a\xa0\xa0 b", "a\xa0\xa0 b", "a\xa0\xa0 b"},
    // Scripts and styles keep their bytes: blanks there can be data.
    {"script strings and template literals", "<script>\n  var s = 'a    b';\n\n  t = `x\n\n    y`;\n</script>\n\n  z",
     "<script>\n  var s = 'a    b';\n\n  t = `x\n\n    y`;\n</script>\n  z",
     "<script>\n  var s = 'a    b';\n\n  t = `x\n\n    y`;\n</script>\nz"},
    {"JSON data block, attributes, any case", "<SCRIPT type=\"application/json\">{\"k\": \"a   b\"}  </Script>",
     "<SCRIPT type=\"application/json\">{\"k\": \"a   b\"}  </Script>",
     "<SCRIPT type=\"application/json\">{\"k\": \"a   b\"}  </Script>"},
    {"style strings", "<style>\n  a::before { content: \"x    y\"; }\n</style>  b",
     "<style>\n  a::before { content: \"x    y\"; }\n</style> b",
     "<style>\n  a::before { content: \"x    y\"; }\n</style> b"},
    {"end tag with a blank or attributes ends the script", "<script> a  b </script >  c",
     "<script> a  b </script > c", "<script> a  b </script > c"},
    {"a longer end tag name does not end it", "<script>x  </scripts>  y</script>",
     "<script>x  </scripts>  y</script>", "<script>x  </scripts>  y</script>"},
    {"markup inside a script is text", "<script>if (a<b)  x = '<p>  </p>';</script>",
     "<script>if (a<b)  x = '<p>  </p>';</script>", "<script>if (a<b)  x = '<p>  </p>';</script>"},
    {"only the names themselves open a region", "<scripty>  a\n\n  <styles>  b",
     "<scripty> a\n  <styles> b", "<scripty> a\n<styles> b"},
    {"unclosed script copies the rest", "x  <script>\n\n  a", "x <script>\n\n  a",
     "x <script>\n\n  a"},
};

TEST(WsStrip, LevelTable) {
  for (const StripCase &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(strip(c.in, 1), c.level1);
    EXPECT_EQ(strip(c.in, 2), c.level2);
    EXPECT_EQ(strip(c.in, 7), c.level2) << "every level above 1 is strong";
    EXPECT_EQ(strip(c.in, -3), c.level1) << "every other level is level 1";
  }
}

// The rules written out byte by byte, for comparison with the stripper,
// which copies in words and skips runs.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string reference_strip(const std::string &in, int level) {
  std::string out;
  const bool strong = level > 1;
  bool collapse = strong, in_run = !in.empty() && blank(in[0]);
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '<') {
      out += c;
      i++;
      std::string rest = in.substr(i);
      size_t end;
      auto find_close = [&](const char *close) {
        for (size_t at = i; at + 1 + strlen(close) <= in.size(); at++)
          if (in[at] == '<' && strncasecmp(in.c_str() + at + 1, close, strlen(close)) == 0)
            return at + 1 + strlen(close);
        return std::string::npos;
      };
      // script and style: the name alone, then their text up to an end tag
      // "</name" followed by white space, "/" or ">", through its ">".
      auto raw_text_end = [&](const char *name) -> size_t {
        size_t n = strlen(name);
        if (rest.size() <= n || strncasecmp(rest.c_str(), name, n) != 0 ||
            strchr(" \t\n\f\r/>", rest[n]) == nullptr)
          return 0;
        size_t open_end = in.find('>', i);
        if (open_end == std::string::npos) return std::string::npos;
        for (size_t at = open_end + 1; at + 2 + n < in.size(); at++) {
          if (in[at] != '<' || in[at + 1] != '/' ||
              strncasecmp(in.c_str() + at + 2, name, n) != 0 ||
              strchr(" \t\n\f\r/>", in[at + 2 + n]) == nullptr)
            continue;
          size_t gt = in.find('>', at + 2 + n);
          return gt == std::string::npos ? std::string::npos : gt + 1;
        }
        return std::string::npos;
      };
      size_t raw = 0;
      if (strncasecmp(rest.c_str(), "textarea", 8) == 0) end = find_close("/textarea>");
      else if (strncasecmp(rest.c_str(), "pre", 3) == 0) end = find_close("/pre>");
      else if ((raw = raw_text_end("script")) != 0 || (raw = raw_text_end("style")) != 0) end = raw;
      else end = in.find('>', i) == std::string::npos ? std::string::npos : in.find('>', i) + 1;
      if (end == std::string::npos) return out + in.substr(i);
      out += in.substr(i, end - i);
      i = end;
      collapse = true;
      in_run = false;
    } else if (c == '\n') {
      while (!out.empty() && blank(out.back())) out.pop_back();
      out += c;
      i++;
      collapse = in_run = strong;
    } else if (blank(c) && collapse) {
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

TEST(WsStrip, MatchesTheByteByByteRulesOnRandomPages) {
  const char *pieces[] = {" ", "  ", "        ", "\t", "\r\n", "\n", "\n\n", "\v", "\f",
                          "word", "x", "longer-word.", "<b>", "</b>", "<a\n  href=x>", "<",
                          ">", "<pre>", "</PRE>", "<Textarea>", "</textarea>", "</pre >",
                          "<p class='a  b'>", "\xc3\xa9", "12345678901234567890",
                          // Longer than the eight bytes copied at a time.
                          "a-word-that-runs-for-forty-one-characters",
                          "                        ",
                          "<div class=\"one two three four five six\">",
                          "<script>", "</script>", "<SCRIPT\ntype=x>", "</script ", "</scripts>",
                          "<style>", "</Style>", "<styles>", "</style/>", "'a   b'"};
  std::mt19937 rng(20261220);
  for (int round = 0; round < 3000; round++) {
    std::string page;
    int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; k++) page += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    for (int level : {1, 2}) {
      ASSERT_EQ(strip(page, level), reference_strip(page, level))
          << "level " << level << " page [" << page << "]";
    }
  }
}

TEST(WsStrip, StringWithoutBufferIsLeftAlone) {
  STRING s;
  string_init(&s);
  cgi_html_ws_strip(&s, 2);
  EXPECT_EQ(s.buf, nullptr);
  EXPECT_EQ(s.len, 0);
}

}  // namespace
