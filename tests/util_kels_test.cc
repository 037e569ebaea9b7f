// Escapes, URL validation and trimming, as tables of input and output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "util/kel_util.h"

namespace {

// Feeds the string escapers, the URL validator and the stripper tables of inputs and compares the
// bytes that come back. The escapers and the validator return their result through a char ** that
// the caller frees, so a helper wraps such a call, frees the buffer and turns an error or a null
// result into a marker string that compares like any other text. The last test switches allocation
// failure on, which stays in force until it is reset.
struct Case {
  std::string in;
  std::string want;
};

// Runs escape(&out) and gives its result, "<error>" when it failed.
template <class Escape>
std::string run(Escape &&escape) {
  char *out = nullptr;
  KELERR *err = escape(&out);
  // Nothing is freed here because a failed call leaves no buffer behind; only the error has to be
  // released.
  if (err) {
    kerr_ignore(&err);
    return "<error>";
  }
  std::string text = out ? out : "<null>";
  free(out);
  return text;
}

TEST(Kels, HtmlEscape) {
  // Existing entities are not recognised: the & of "&amp;" is escaped again, which gives
  // "&amp;amp;".
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9 \x01", "caf\xc3\xa9 \x01"},
      {std::string("a\0<", 3), std::string("a\0&lt;", 6)},  // length, not NUL, ends the text
  };
  for (const Case &c : cases) {
    char *out = nullptr;
    ASSERT_EQ(kels_html_escape(c.in.data(), static_cast<int>(c.in.size()), &out), nullptr);
    // Compares by byte count, since the last row has a NUL as its second byte and a C string
    // comparison would stop after the "a".
    EXPECT_EQ(std::string(out, c.want.size()), c.want) << c.in;
    free(out);
  }
  EXPECT_EQ(run([](char **out) { return kels_html_escape("<<<", 1, out); }), "&lt;");
}

TEST(Kels, UrlEscape) {
  struct UrlCase {
    const char *in;
    const char *extra;
    const char *want;
  };
  // A literal + has to become %2B because a space is written as +; otherwise "a+b" and "a b" would
  // give the same text.
  const UrlCase cases[] = {
      {"azAZ09-_.~/", nullptr, "azAZ09-_.~/"},
      {"a b", nullptr, "a+b"},
      {"a+b=c&d?e#f%g", nullptr, "a%2Bb%3Dc%26d%3Fe%23f%25g"},
      {"\"<>'\x7f\x01", nullptr, "%22%3C%3E%27%7F%01"},
      {"\xc3\xa9\xff", nullptr, "%C3%A9%FF"},
      {"a/b c", "/ ", "a%2Fb%20c"},  // extra overrides the kept set and the +
      {"a.b", "", "a.b"},
  };
  for (const UrlCase &c : cases) {
    EXPECT_EQ(run([&](char **out) { return kels_url_escape(c.in, out, c.extra); }), c.want) << c.in;
  }
}

TEST(Kels, JsEscape) {
  // U+2028 is the bytes E2 80 A8, so E2 80 A7 is a near miss that must stay as it is, and the row
  // cut short after two bytes must not be read past its end.
  const Case cases[] = {
      {"Hello World-_.09", "Hello World-_.09"},
      {"'\"\\", "\\x27\\x22\\x5C"},
      {"</script>", "\\x3C\\x2Fscript\\x3E"},
      {"a\nb\r\t", "a\\x0Ab\\x0D\\x09"},
      {"&=\x7f", "\\x26\\x3D\\x7F"},
      {"caf\xc3\xa9 \xe2\x80\xa7", "caf\xc3\xa9 \xe2\x80\xa7"},  // 0x80 and up unchanged
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},  // but the JavaScript line ends
      {"\xe2\x80", "\xe2\x80"},                        // cut short
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run([&](char **out) { return kels_js_escape(c.in.c_str(), out); }), c.want) << c.in;
  }
}

TEST(Kels, UrlValidate) {
  // The scheme is compared without regard to case, and one that is not accepted turns the whole
  // result into "#". Accepted URLs are also HTML-escaped, hence &amp; in the first row.
  const Case cases[] = {
      {"http://example.com/a?b=1&c=2", "http://example.com/a?b=1&amp;c=2"},
      {"HTTPS://example.com/", "HTTPS://example.com/"},
      {"ftp://f/x", "ftp://f/x"},
      {"MailTo:a@b.c", "MailTo:a@b.c"},
      {"javascript:alert(1)", "#"},
      {"JavaScript:alert(1)", "#"},
      {"java\tscript:alert(1)", "#"},
      {" http://x/", "#"},  // white space before the colon
      {"http\n://x/", "#"},
      {"data:text/html,<b>", "#"},
      {"vbscript:x", "#"},
      {":no-scheme", "#"},
      {"\xc3\xa9:x", "#"},
      // Relative URLs: no colon, or a / ? # before the first colon.
      {"/path/page.html", "/path/page.html"},
      {"page.html?x=<y>", "page.html?x=&lt;y&gt;"},
      {"a/b:c", "a/b:c"},
      {"?q=javascript:x", "?q=javascript:x"},
      {"#frag:x", "#frag:x"},
      {"//host/x\"y", "//host/x&quot;y"},
      {"", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run([&](char **out) { return kels_url_validate(c.in.c_str(), out); }), c.want) << c.in;
  }
}

TEST(Kels, Strip) {
  const Case cases[] = {
      {"", ""}, {"   ", ""}, {"a", "a"}, {" \t\r\na b \n", "a b"}, {"x  ", "x"}, {"\v y", "y"},
  };
  for (const Case &c : cases) {
    // The stripper takes a writable char *, so each row is copied first. Its result is read while
    // buf is alive and is not freed.
    std::string buf = c.in;
    EXPECT_EQ(std::string(kels_strip(buf.data())), c.want) << c.in;
  }
}

TEST(Kels, OutOfMemoryLeavesNoResult) {
  struct Guard {
    ~Guard() { kel_alloc_fail_at(0, 0); }
  } guard;
  // Starts as a non-null dummy, so a null afterwards proves that the failing call stored it.
  char *out = reinterpret_cast<char *>(1);
  kel_alloc_fail_at(1, 1);
  KELERR *err = kels_url_escape("a b", &out, nullptr);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  EXPECT_EQ(out, nullptr);
  err = kels_url_validate("javascript:", &out);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  EXPECT_EQ(out, nullptr);
  err = kels_js_escape("x", &out);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  kel_alloc_fail_at(0, 0);
  // Failures are switched off first: raising the assert error needs memory too, and without it the
  // error would be KERR_NOMEM.
  err = kels_html_escape("x", -1, &out);
  EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT));
}

}  // namespace
