// The whitespace stripper at both levels, including the regions it must
// leave alone (tags, pre, textarea, script, style) and unterminated ones,
// and the stripper held to the rules applied byte by byte
// (support/ws_strip_reference.h) on pages built to reach every path of its
// block scan.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "cgi/cgi.h"
#include "support/ws_strip_reference.h"

// ws_strip_words_test.cc runs these tests under a suite name of its own.
#ifndef KEL_WS_STRIP_SUITE
#define KEL_WS_STRIP_SUITE WsStrip
#endif

namespace {

using kel_test::reference_ws_strip;

// Where got first differs from want, for a message shorter than a page.
std::string first_difference(const std::string &got, const std::string &want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
  return "first difference at byte " + std::to_string(at) + ": got [" + got.substr(at, 40) +
         "], want [" + want.substr(at, 40) + "]";
}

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

TEST(KEL_WS_STRIP_SUITE, LevelTable) {
  for (const StripCase &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(strip(c.in, 1), c.level1);
    EXPECT_EQ(strip(c.in, 2), c.level2);
    EXPECT_EQ(strip(c.in, 7), c.level2) << "every level above 1 is strong";
    EXPECT_EQ(strip(c.in, -3), c.level1) << "every other level is level 1";
  }
}

TEST(KEL_WS_STRIP_SUITE, MatchesTheByteByByteRulesOnRandomPages) {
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
      ASSERT_EQ(strip(page, level), reference_ws_strip(page, level))
          << "level " << level << " page [" << page << "]";
    }
  }
}

// Every case of the table agrees with the rules too, at every kind of
// level.
TEST(KEL_WS_STRIP_SUITE, TableCasesFollowTheRules) {
  for (const StripCase &c : kCases)
    for (int level : {-1, 0, 1, 2, 7}) EXPECT_EQ(strip(c.in, level), reference_ws_strip(c.in, level)) << c.what;
}

// The stripper works on blocks and copies a block whole once the page has
// shrunk by one: each piece is tried at every offset in a block, after
// padding that leaves the page unshrunk, shrunk by less than a block, and
// by more, and before text that runs past the next block.
TEST(KEL_WS_STRIP_SUITE, TrickyPiecesAtEveryOffsetAndGap) {
  using namespace std::string_literals;
  const std::string pieces[] = {
      "<pre>  a\n\n  b</pre>  c", "<prefix>  a \n\n </pre> d", "<PRE>x  </PrE>  y", "<Pre",
      "<pre", "<pr", "<p", "<", "<textarea>  \n </textarea>  z", "<TEXTAREA rows=2>\n\n", "<textare>  x",
      "<script>  a  </script>  b", "<script\0>  a  </script>  c"s, "<scrip>  x  ", "<SCRIPT>a  </SCRIPT  >  d",
      "</script>  e", "<style\t>  a  </style\n>  f", "<stylex>  g  ", "<strong>  b  </strong>",
      "<td>  x  </td>", "<tr\n  id=x>", "<a\n  b=c  d>  e", "a \n \n  b", "\r\n\r\n", "\t\t\n\t x",
      "\v\f \n", "x\0 \0  y"s, "\x80\xff  \xa0 \n", "> >  <", "<<>>  ", "<!--  x  -->  ", " \x01  \x02",
      "<s", "<t", "<st", "<te", "<sc", "</pre>  ", "<pre>", "</", "  \n"};
  const std::string pads[] = {"", "x", "ab", "a  b", "\n        ", "word  \n\n      ", "                "
                              "                  ", "<a  b>"};
  const std::string tail = " tail-text-longer-than-one-block-of-sixteen-or-eight  \n end";
  for (const std::string &piece : pieces)
    for (const std::string &pad : pads)
      for (int offset = 0; offset < 40; offset++) {
        std::string page = pad + std::string(offset, 'o') + piece;
        for (const std::string &p : {page, page + tail, piece + std::string(offset, ' ') + tail}) {
          for (int level : {1, 2})
            ASSERT_EQ(strip(p, level), reference_ws_strip(p, level))
                << "level " << level << " page [" << p << "]";
        }
      }
}

// The benchmark's kind of page (a table of indented rows) at 100 rows and
// at a megabyte, beginning with white space or not.
TEST(KEL_WS_STRIP_SUITE, TablePagesFollowTheRules) {
  for (int rows : {100, 8000}) {
    std::string page = "<!DOCTYPE html>\n<html>\n  <head>\n    <title>Items &amp; prices</title>\n"
                       "  </head>\n  <body>\n    <table>\n";
    for (int r = 0; r < rows; r++) {
      const std::string n = std::to_string(r);
      page += "\n      <tr id=\"r" + n + "\">\n        <td>item &lt;" + n + "&gt;</td>\n" +
              "        <td><a href=\"/item?id=id+" + n + "\">" + n + ".00 EUR</a></td>\n      </tr>\n";
    }
    page += "    </table>\n  </body>\n</html>\n\n<!-- 0.001:0 -->\n";
    for (const std::string &p : {page, "  \n \t" + page})
      for (int level : {1, 2}) {
        const std::string got = strip(p, level), want = reference_ws_strip(p, level);
        EXPECT_TRUE(got == want) << rows << " rows, level " << level << ", " << first_difference(got, want);
      }
  }
}

// Random pages drawn byte by byte from the bytes that mean something to
// the stripper (and a few that do not), after a run of blanks of random
// length, so that the page has shrunk by anything from nothing to more
// than a block when they come.
TEST(KEL_WS_STRIP_SUITE, RandomBytesFollowTheRules) {
  const char alphabet[] = {' ', ' ', ' ', '\t', '\n', '\n', '\r', '\v', '\f', '<', '<', '>', '/',
                           'p', 'r', 'e', 'P', 'R', 'E', 't', 'x', 'a', 's', 'c', 'i', 'y', 'l',
                           'T', 'S', '\0', '\x01', '\x80', '\xff', '=', '"', 'b'};
  std::mt19937 rng(20261221);
  for (int round = 0; round < 4000; round++) {
    std::string page(rng() % 2 ? "a" : "");
    page.append(rng() % 3 == 0 ? 0 : rng() % 40, ' ');
    const size_t n = rng() % 300;
    for (size_t k = 0; k < n; k++) page += alphabet[rng() % sizeof alphabet];
    for (int level : {1, 2})
      ASSERT_EQ(strip(page, level), reference_ws_strip(page, level))
          << "level " << level << " page [" << page << "]";
  }
}

TEST(KEL_WS_STRIP_SUITE, StringWithoutBufferIsLeftAlone) {
  STRING s;
  string_init(&s);
  cgi_html_ws_strip(&s, 2);
  EXPECT_EQ(s.buf, nullptr);
  EXPECT_EQ(s.len, 0);
}

}  // namespace
