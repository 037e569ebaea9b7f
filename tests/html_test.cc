// HTML tools: escaping, tag and reference stripping, reference names, and
// text-to-HTML conversion with its link detection and layout rules.
#include <gtest/gtest.h>

#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "cgi/html.h"
#include "support/errors.h"

namespace {

// Takes ownership of a C string from the library: it is copied before the free, so the result
// outlives the buffer. A null pointer gives "<null>", which keeps a missing result apart from an
// empty one, and free does nothing with it.
std::string take(char *p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}

// Starts out as null, so a call that fails without setting it yields "<null>" in the caller's
// comparison instead of an arbitrary pointer.
std::string strip(const std::string &in) {
  char *out = nullptr;
  KELERR *err = html_strip_alloc(in.c_str(), static_cast<int>(in.size()), &out);
  EXPECT_EQ(err, nullptr);
  return take(out);
}

// The options record is passed on as it is, not copied, so flags that layout detection turns on
// are visible to the caller afterwards. Without a record the conversion gets null and uses its own
// defaults.
std::string convert(const std::string &in, TEXT_HTML_OPTIONS *opts = nullptr) {
  char *out = nullptr;
  KELERR *err = convert_text_html_alloc_options(in.c_str(), static_cast<int>(in.size()),
                                                &out, opts);
  EXPECT_EQ(err, nullptr);
  return take(out);
}

// The values are positional and must follow the field order of TEXT_HTML_OPTIONS. Tests take a
// fresh record from here because a conversion can change the one it is given.
TEXT_HTML_OPTIONS defaults() {
  return TEXT_HTML_OPTIONS{nullptr, nullptr, "_blank", nullptr, 0, 0, 1, 75, 1, nullptr};
}

// ---- Escaping ----

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  char *out = nullptr;
  // 14 is the whole literal, the final double quote included; the next call passes 2 for "abc" to
  // show that the length, not the terminator, ends the input.
  ASSERT_EQ(html_escape_alloc("<a href='x'>&\"", 14, &out), nullptr);
  EXPECT_EQ(take(out), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;");
  ASSERT_EQ(html_escape_alloc("abc", 2, &out), nullptr) << "only slen bytes";
  EXPECT_EQ(take(out), "ab");
}

// ---- Stripping and references ----

struct StripCase {
  const char *what;
  const char *in;
  const char *want;
};

// Numeric references keep only the low 8 bits: 256 is 0x100, whose low byte is 0, so nothing is
// written, and 8364 is 0x20AC, which leaves 0xAC, or 172. A name may have nine bytes, counting the
// #: "#00000065" still decodes, while "#000000065" has ten, so the & stays as text. Scanning then
// resumes right after that &, which is why the <b> inside "abcdefg<b>hij" is still removed as a
// tag.
const StripCase kStripCases[] = {
    {"empty", "", ""},
    {"tags with attributes go whole", "<a href=\"x\" title='>'>link</a> text", "'>link text"},
    {"bare < removes to the end", "a < b", "a "},
    {"bare < removes to the next >", "a < b > c", "a  c"},
    {"> in text is copied", "x > y", "x > y"},
    {"unclosed tag at the end vanishes", "a<b", "a"},
    {"the four basic references", "&amp;&lt;&gt;&quot;", "&<>\""},
    {"nbsp is a plain space", "a&nbsp;b", "a b"},
    {"copy", "&copy; 2024", "(C) 2024"},
    {"unknown and empty names vanish", "&bogus;x&;y", "xy"},
    {"decimal and hex in both cases", "&#65;&#x41;&#X41;", "AAA"},
    {"low 8 bits of zero vanish", "&#256;z", "z"},
    {"8364 becomes byte 172", "&#8364;", "\xac"},
    {"names are lowered before the lookup", "&EACUTE;&Amp;", "\xe9&"},
    {"unfinished reference at the end vanishes", "ok&abc", "ok"},
    {"nine-byte name is still a reference", "&#00000065;", "A"},
    {"ten-byte name is text, rescanned", "&#000000065;", "&#000000065;"},
    {"ten bytes without ; keep the & and rescan a tag", "x&abcdefg<b>hij;",
     "x&abcdefghij;"},
};

TEST(HtmlStrip, Table) {
  for (const StripCase &c : kStripCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(strip(c.in), c.want);
  }
}

// Fails the allocations one after another until a run succeeds, which ends the loop. Success must
// give the full result, failure a KERR_NOMEM.
TEST(HtmlStrip, AllocationFailureLeavesOutUntouched) {
  for (long k = 1; k <= 3; k++) {
    // A marker address that is never dereferenced: finding it unchanged after a failure proves
    // that the function did not write to out, which a null start could not tell from a stored
    // null.
    char *out = reinterpret_cast<char *>(0x1);
    kel_alloc_fail_at(k, 1);
    KELERR *err = html_strip_alloc("<b>x</b> &amp; y", 16, &out);
    kel_alloc_fail_at(0, 0);
    if (err == nullptr) {
      EXPECT_EQ(take(out), "x & y");
      break;
    }
    EXPECT_TRUE(kerr_match(err, KERR_NOMEM));
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
    kerr_ignore(&err);
  }
}

// Strip lowers a name before this lookup, which is why "&Amp;" and "&#X41;" decode there but "AMP"
// and "#X41" give an empty string here. A single character is returned in buf with its terminator;
// "(C)" needs four bytes, so a caller must use the returned pointer and not read buf.
TEST(HtmlExpandAmp, DirectCallsAreCaseSensitive) {
  char buf[2] = {'?', '?'};
  EXPECT_STREQ(html_expand_amp_8859_1("AMP", buf), "");
  EXPECT_STREQ(html_expand_amp_8859_1("", buf), "");
  const char *r = html_expand_amp_8859_1("eacute", buf);
  EXPECT_EQ(r, buf);
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 233);
  EXPECT_EQ(buf[1], '\0');
  EXPECT_STREQ(html_expand_amp_8859_1("copy", buf), "(C)");
  EXPECT_STREQ(html_expand_amp_8859_1("#x41", buf), "A");
  EXPECT_STREQ(html_expand_amp_8859_1("#X41", buf), "") << "X is not hex here";
  EXPECT_STREQ(html_expand_amp_8859_1("yacute", buf), "\xfd");
  EXPECT_STREQ(html_expand_amp_8859_1("ampx", buf), "");
}

// ---- Text to HTML ----

const char kT[] = "target=\"_blank\" ";

// Here want is a std::string, unlike in StripCase, because many rows build it by joining kT with
// literals.
struct ConvertCase {
  const char *what;
  const char *in;
  std::string want;
};

// A URL link is written with a space of its own in front, so "Visit http" comes out with two
// spaces before the <a; an e-mail link gets none. In formatted text a run of spaces becomes &nbsp;
// except for its last one, as three spaces give "&nbsp;&nbsp; ". Two spaces alone do not count as
// formatting, but they are converted once something else in the text does, such as a tab or two
// blank lines.
const ConvertCase kConvertCases[] = {
    {"empty", "", ""},
    {"plain text unchanged", "plain text, nothing else", "plain text, nothing else"},
    {"special characters with plain spaces", "a & b < c > d", "a &amp; b &lt; c &gt; d"},
    {"LF becomes a break, CR disappears", "one\r\ntwo\nthree", "one<br/>\ntwo<br/>\nthree"},
    {"period after a URL follows the link", "Visit http://example.com/x.",
     std::string("Visit  <a ") + kT + "href=\"http://example.com/x\">http://example.com/x</a>."},
    {"comma after a URL", "http://a.b/c, next",
     std::string(" <a ") + kT + "href=\"http://a.b/c\">http://a.b/c</a>, next"},
    {"www. gets http:// in the href only", "see www.Example.org today",
     std::string("see  <a ") + kT + "href=\"http://www.Example.org\">www.Example.org</a> today"},
    {"schemes in any case", "HTTPS://x.org",
     std::string(" <a ") + kT + "href=\"HTTPS://x.org\">HTTPS://x.org</a>"},
    {"e-mail link", "mail me: joe@example.com",
     "mail me: <a href=\"mailto:joe@example.com\">joe@example.com</a>"},
    {"mailto: is a URL link", "mailto:joe@example.com",
     std::string(" <a ") + kT + "href=\"mailto:joe@example.com\">mailto:joe@example.com</a>"},
    {"same offset: the URL wins", "www.joe@example.com",
     std::string(" <a ") + kT + "href=\"http://www.joe@example.com\">www.joe@example.com</a>"},
    {"link text is escaped, href is not", "http://x.org/?a=1&b=2",
     std::string(" <a ") + kT + "href=\"http://x.org/?a=1&b=2\">http://x.org/?a=1&amp;b=2</a>"},
    {"URL and e-mail in one text", "http://a.org and b@c.de",
     std::string(" <a ") + kT +
         "href=\"http://a.org\">http://a.org</a> and <a href=\"mailto:b@c.de\">b@c.de</a>"},
    {"an e-mail overtaken by a URL is searched again", "http://x.org/u@v.org w@y.org",
     std::string(" <a ") + kT +
         "href=\"http://x.org/u@v.org\">http://x.org/u@v.org</a> <a href=\"mailto:w@y.org\">w@y.org</a>"},
    {"a match may begin inside a run of non-blank bytes", "(see:http://x.org) and:a@b.cd",
     std::string("(see: <a ") + kT +
         "href=\"http://x.org)\">http://x.org)</a> and:<a href=\"mailto:a@b.cd\">a@b.cd</a>"},
    {"drawing goes into <tt>", "(**)\nline two", "<tt>(**)<br/>\nline two</tt>"},
    {"three spaces between words", "a   b", "a&nbsp;&nbsp; b"},
    {"three spaces after a period do not count", "end.   Next", "end.   Next"},
    {"spaces before a newline vanish", "a   b  \nc", "a&nbsp;&nbsp; b<br/>\nc"},
    {"one blank line is no formatting", "a  b\n\nc", "a  b<br/>\n<br/>\nc"},
    {"two blank lines are", "a  b\n\n\nc", "a&nbsp; b<br/>\n<br/>\n<br/>\nc"},
    {"a tab marks formatting", "a\tb  c", "a\tb&nbsp; c"},
    {"high bytes copied", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
};

TEST(TextHtml, DefaultOptions) {
  for (const ConvertCase &c : kConvertCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convert(c.in), c.want);
    char *out = nullptr;
    ASSERT_EQ(convert_text_html_alloc(c.in, static_cast<int>(strlen(c.in)), &out), nullptr);
    EXPECT_EQ(take(out), c.want) << "convert_text_html_alloc uses the same defaults";
  }
}

// The links of a text as the two POSIX patterns find them with regexec,
// searched over the whole rest of the text as the link rules say: the
// model that the hand matcher in cgi/html must agree with.
struct ModelSpan {
  // Byte offsets into the whole text; end is one past the last matched byte.
  size_t begin, end;
  bool url;
};

std::vector<ModelSpan> model_links(const std::string &text) {
  static regex_t email, url;
  static bool ready = [] {
    // Compiled once and kept for the 20000 rounds. In a POSIX bracket expression a ] right after
    // the ^ is an ordinary member and so is a backslash, so the e-mail name excludes both, while
    // the domain part accepts a backslash.
    return regcomp(&email,
                   "[^][@:;<>\\\"()[:space:][:cntrl:]]+@[-+a-zA-Z0-9]+\\.[-+a-zA-Z0-9\\.]+"
                   "[-+a-zA-Z0-9]",
                   REG_EXTENDED | REG_ICASE) == 0 &&
           regcomp(&url,
                   "((http|https|ftp|mailto):(//)?[^[:space:]>\"\t]*|www\\.[-a-z0-9\\.]+)"
                   "[^[:space:];\t\">]*",
                   REG_EXTENDED | REG_ICASE) == 0;
  }();
  EXPECT_TRUE(ready);
  // Returns false and leaves m as it was when nothing matches, so u and e mean something only
  // while hu and he are true. The offsets from regexec count from the start of the searched rest,
  // hence the added from.
  auto search = [&](const regex_t *re, size_t from, ModelSpan *m) {
    regmatch_t r[1];
    if (regexec(re, text.c_str() + from, 1, r, 0) != 0) return false;
    m->begin = from + r[0].rm_so;
    m->end = from + r[0].rm_eo;
    return true;
  };
  std::vector<ModelSpan> spans;
  ModelSpan u{0, 0, true}, e{0, 0, false};
  bool hu = search(&url, 0, &u), he = search(&email, 0, &e);
  size_t pos = 0;
  while (pos < text.size() && (hu || he)) {
    bool take_url = hu && (!he || u.begin <= e.begin);
    ModelSpan m = take_url ? u : e;
    m.url = take_url;
    spans.push_back(m);
    // The byte right after a link is skipped, so no link begins there. For a match that ends the
    // text, pos is size + 1, beyond the terminator, and the check below must come before any new
    // search.
    pos = m.end + 1;
    if (pos >= text.size()) break;
    if (take_url) {
      hu = search(&url, pos, &u);
      if (he && e.begin < pos) he = search(&email, pos, &e);
    } else {
      he = search(&email, pos, &e);
      if (hu && u.begin < pos) hu = search(&url, pos, &u);
    }
  }
  return spans;
}

// Used for link text, where both quotes are escaped too; text outside links escapes only &, < and
// >.
std::string escape5(const std::string &t) {
  std::string out;
  for (char c : t) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The conversion of a one-line text without layout detection, written from
// the model's links.
std::string model_convert(const std::string &text) {
  std::string out;
  size_t pos = 0;
  // Copies up to offset to and moves the shared pos along, so each gap between links is written
  // once.
  auto plain = [&](size_t to) {
    for (; pos < to; pos++) {
      char c = text[pos];
      out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
  };
  for (const ModelSpan &m : model_links(text)) {
    plain(m.begin);
    std::string addr = text.substr(m.begin, m.end - m.begin);
    if (m.url) {
      std::string cut;
      if (!addr.empty() && (addr.back() == '.' || addr.back() == ',')) {
        cut = addr.back();
        addr.pop_back();
      }
      bool www = strncasecmp(addr.c_str(), "www.", 4) == 0;
      out += " <a target=\"_blank\" href=\"" + std::string(www ? "http://" : "") + addr +
             "\">" + escape5(addr) + "</a>" + cut;
    } else {
      out += "<a href=\"mailto:" + addr + "\">" + escape5(addr) + "</a>";
    }
    // The cut character was already written after the link, so copying goes on from the end of the
    // full match.
    pos = m.end;
  }
  plain(text.size());
  return out;
}

// The pieces are fragments of links and the bytes that end them, so random joins often produce
// near misses and overlaps.
TEST(TextHtml, LinksMatchThePatternsOnRandomTexts) {
  const char *pieces[] = {"a", "b", "Z9", "@", ".", "..", "x.y", "http:", "HTTP:", "https://",
                          "ftp:", "mailto:", "www.", "WWW.", "wwww.", "www.;", " ", "\t",
                          ";", ">", "\"", ",", "-", "+", "\\", "(", ")", ":", "com", "\xc3\xa9",
                          "<", "&", "'", "//", "[", "\x01", "\x7f", "a@b.c", "@@"};
  // The fixed seed and the plain % give the same texts with each standard library, as the output
  // of mt19937 is specified while that of the distributions is not.
  std::mt19937 rng(101);
  TEXT_HTML_OPTIONS o = defaults();
  // Layout is switched off because model_convert knows nothing of it; a random tab would otherwise
  // turn on &nbsp; for the spaces.
  o.detect_preformatted = 0;
  o.convert_newlines = 0;
  for (int round = 0; round < 20000; round++) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; k++) text += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    ASSERT_EQ(convert(text, &o), model_convert(text)) << "text [" << text << "]";
  }
}

TEST(TextHtml, DetectionWritesIntoTheCallersRecord) {
  TEXT_HTML_OPTIONS o = defaults();
  EXPECT_EQ(convert("a\tb", &o), "a\tb");
  EXPECT_EQ(o.convert_spaces, 1);
  // Two spaces would not be converted with a fresh record; the result depends on the flag that the
  // tab in the first text left set.
  EXPECT_EQ(convert("x  y", &o), "x&nbsp; y") << "the flag stays on";

  o = defaults();
  o.convert_newlines = 0;
  EXPECT_EQ(convert("[**]\nx", &o), "<tt>[**]<br/>\nx</tt>");
  EXPECT_EQ(o.convert_newlines, 1);
  EXPECT_EQ(o.convert_spaces, 1);
}

TEST(TextHtml, ParagraphsWithoutNewlineConversion) {
  TEXT_HTML_OPTIONS o = defaults();
  o.convert_newlines = 0;
  o.detect_preformatted = 0;
  EXPECT_EQ(convert("a\n\nb", &o), "a\n<p/>\nb");
  // The CR between the two LFs keeps them from being adjacent, so no <p/> is written, yet the CRs
  // are still dropped from the output.
  EXPECT_EQ(convert("a\r\n\r\nb", &o), "a\n\nb") << "CR before LF: no paragraph";
  EXPECT_EQ(convert("a   b\tc", &o), "a   b\tc") << "no detection, no &nbsp;";
}

TEST(TextHtml, LinkOptions) {
  TEXT_HTML_OPTIONS o = defaults();
  o.url_href_format = "/r?u=%s&amp;n=100%%";
  o.url_link_class = "lnk";
  o.url_link_target = nullptr;
  o.email_link_class = "em";
  EXPECT_EQ(convert("see www.x.org/a b", &o),
            "see  <a class=lnk href=\"/r?u=http%3A//www.x.org/a&amp;n=100%\">www.x.org/a</a> b");
  EXPECT_EQ(convert("a@b.cd", &o), "<a class=em href=\"mailto:a@b.cd\">a@b.cd</a>");

  // A set link text replaces the address between the tags only, and is escaped like it; the href
  // still holds the address.
  o.url_link_text = "<Link>";
  EXPECT_EQ(convert("ftp://f.org/x", &o),
            " <a class=lnk href=\"/r?u=ftp%3A//f.org/x&amp;n=100%\">&lt;Link&gt;</a>");
}

TEST(TextHtml, HrefFormatMustHoldOneString) {
  // The formats fail for a wrong conversion, two strings, no string, and an extra conversion after
  // a good one.
  for (const char *fmt : {"%d", "%s%s", "none", "%s%n"}) {
    SCOPED_TRACE(fmt);
    TEXT_HTML_OPTIONS o = defaults();
    o.url_href_format = fmt;
    char *out = reinterpret_cast<char *>(0x1);
    KELERR *err = convert_text_html_alloc_options("http://x.org", 12, &out, &o);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
    kerr_ignore(&err);
  }
}

// Every error also carries the frames it crossed inside the conversion.
// The text is not a drawing, so that every allocation happens below
// split_and_convert; its long run of spaces is detected and written as
// &nbsp;, which makes the output grow there too.
TEST(TextHtml, EveryAllocationFailureIsReportedAndTracedWithoutLeaks) {
  const std::string text =
      "Hi joe@example.com, see http://x.org/a?b=1&c=2.\n\nsee" + std::string(60, ' ') + "you & <x>";
  const char *in = text.c_str();
  std::set<std::string> seen;
  // The cast is needed because a braced list must have one element type, and a bare nullptr beside
  // a string literal has none in common to deduce.
  for (const char *href : {static_cast<const char *>(nullptr), "/r?u=%s"}) {
    SCOPED_TRACE(href ? href : "no href format");
    TEXT_HTML_OPTIONS base = defaults();
    base.url_href_format = href;
    TEXT_HTML_OPTIONS o = base;
    std::string want = convert(in, &o);
    long k = 1;
    for (;; k++) {
      char *out = reinterpret_cast<char *>(0x1);
      // Detection in the previous, failed run may have set flags in o, so each attempt starts from
      // base again to be comparable with want.
      o = base;
      kel_alloc_fail_at(k, 0);
      KELERR *err = convert_text_html_alloc_options(in, static_cast<int>(strlen(in)), &out, &o);
      kel_alloc_fail_at(0, 0);
      if (err == nullptr) {
        EXPECT_EQ(take(out), want);
        break;
      }
      EXPECT_EQ(out, reinterpret_cast<char *>(0x1)) << "k=" << k;
      // The frames are copied out before kerr_ignore gives up the error. They run from the
      // innermost to the outermost, so the public entry point must be last.
      std::vector<std::string> frames = kel_test::error_frames(err);
      kerr_ignore(&err);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back(), "cgi/html:convert_text_html_alloc_options") << "k=" << k;
      EXPECT_NE(std::find(frames.begin(), frames.end(), "cgi/html:split_and_convert"), frames.end())
          << "k=" << k;
      seen.insert(frames.begin(), frames.end());
      // Bounds the loop should the conversion keep failing.
      ASSERT_LT(k, 1000);
    }
    // The loop ends with k one above the number of failed runs, so this asks for at least three.
    EXPECT_GT(k, 3) << "the conversion allocates";
  }
  // The frames are collected over both href settings, and each helper must have been crossed by at
  // least one failure; a set holds a name once, so the count is 0 or 1.
  for (const char *f : {"cgi/html:write_url_link", "cgi/html:write_email_link",
                        "cgi/html:append_escaped", "cgi/html:flush_spaces", "cgi/html:find_links"})
    EXPECT_EQ(seen.count(f), 1u) << f;
}

TEST(TextHtmlStrFuncs, AdaptersMatchTheConversions) {
  const char *in = "<b>x</b> & http://y.org";
  char *a = nullptr, *b = nullptr;
  ASSERT_EQ(cgi_text_html_strfunc(in, &a), nullptr);
  ASSERT_EQ(convert_text_html_alloc(in, static_cast<int>(strlen(in)), &b), nullptr);
  EXPECT_EQ(take(a), take(b));
  ASSERT_EQ(cgi_html_strip_strfunc(in, &a), nullptr);
  EXPECT_EQ(take(a), "x & http://y.org");
  ASSERT_EQ(cgi_html_escape_strfunc(in, &a), nullptr);
  EXPECT_EQ(take(a), "&lt;b&gt;x&lt;/b&gt; &amp; http://y.org");
}

// ---- Escape wrappers ----

TEST(EscapeWrappers, PassTheUtilityResults) {
  char *a = nullptr, *b = nullptr;
  ASSERT_EQ(cgi_url_escape("a b/c?d", &a), nullptr);
  ASSERT_EQ(cgi_url_escape_more("a b/c?d", &b, ""), nullptr);
  // Taken out now because both the next comparison and the reuse of a below need it.
  std::string plain = take(a);
  EXPECT_EQ(plain, "a+b/c%3Fd");
  EXPECT_EQ(take(b), plain) << "no extra characters: same as cgi_url_escape";
  ASSERT_EQ(cgi_url_escape_more("a/b", &a, "/"), nullptr);
  EXPECT_EQ(take(a), "a%2Fb");
  ASSERT_EQ(cgi_js_escape("it's", &a), nullptr);
  EXPECT_EQ(take(a), "it\\x27s");
  // A refused scheme is no error: the call succeeds and yields "#". An accepted URL comes back
  // HTML-escaped, as the & of the next one shows.
  ASSERT_EQ(cgi_url_validate("javascript:alert(1)", &a), nullptr);
  EXPECT_EQ(take(a), "#");
  ASSERT_EQ(cgi_url_validate("/x?a=1&b", &a), nullptr);
  EXPECT_EQ(take(a), "/x?a=1&amp;b");
}

// The error type alone would not show which call failed, so the test reads the traceback text. It
// is copied into trace before string_clear releases the buffer, and built before kerr_ignore gives
// up the error.
TEST(EscapeWrappers, FailureGainsATraceEntryNamingTheWrapper) {
  kel_alloc_fail_at(1, 0);
  char *out = nullptr;
  KELERR *err = cgi_js_escape("x'", &out);
  kel_alloc_fail_at(0, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_NOMEM));
  STRING s;
  string_init(&s);
  kerr_error_traceback(err, &s);
  std::string trace = s.buf ? s.buf : "";
  string_clear(&s);
  kerr_ignore(&err);
  EXPECT_NE(trace.find("cgi_js_escape"), std::string::npos) << trace;
  EXPECT_NE(trace.find("cgi/cgi_display"), std::string::npos) << trace;
}

}  // namespace
