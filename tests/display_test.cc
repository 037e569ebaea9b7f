// cgi_display end to end through the emulated gateway: a fixture template
// that uses every registered string function, rendered, stripped and sent
// byte for byte; the dump mode; template errors; allocation failures.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cgi/cgi.h"
#include "support/emu.h"
#include "support/errors.h"
#include "support/inflate.h"

using kel_test::Emu;
using kel_test::error_message;
using kel_test::gunzip;

namespace {

std::string fixture(const char *name) {
  return std::string(KEL_SOURCE_DIR) + "/tests/fixtures/templates/" + name;
}

std::string read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    emu.install();
    emu.env = {{"QUERY_STRING", "q=1"}, {"SERVER_NAME", "example.org"}};
  }
  void TearDown() override {
    cgi_destroy(&cgi);
    kel_alloc_fail_at(0, 0);
    Emu::uninstall();
  }
  void init() {
    ASSERT_EQ(cgi_init(&cgi, nullptr), nullptr);
    const std::pair<const char *, const char *> page[] = {
        {"Page.Title", "Tom & Jerry <3"},
        {"Page.Query", "a b&c"},
        {"Page.Message", "Hello,\nsee http://example.com/x."},
        {"Page.Who", "O'Brien"},
        {"Page.Snippet", "<b>bold</b> &amp; more"},
        {"Page.Link", "http://example.com/?a=1&b=2"},
        {"Page.BadLink", "javascript:alert(1)"},
        {"Page.Items.one", "First <item>"},
        {"Page.Items.one.New", "1"},
        {"Page.Items.two", "Second & last"},
    };
    for (auto &[k, v] : page) set(k, v);
  }
  void set(const char *key, const char *value) {
    ASSERT_EQ(hdf_set_value(cgi->hdf, key, value), nullptr);
  }
  // The page without the time footer and white space as the template has it.
  void plain_page() {
    set("Config.TimeFooter", "0");
    set("Config.WhiteSpaceStrip", "0");
  }
  // What cgi_display sends of the fixture template after the headers.
  std::string display_body(const char *name) {
    emu.out.clear();
    KELERR *err = cgi_display(cgi, fixture(name).c_str());
    EXPECT_EQ(err, nullptr) << error_message(err);
    kerr_ignore(&err);
    size_t body = emu.out.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos) << emu.out;
    return body == std::string::npos ? "" : emu.out.substr(body + 4);
  }
  Emu emu;
  CGI *cgi = nullptr;
};

const std::regex kFooter0(R"(<!-- \d+\.\d{3}:0 -->\n)");
const std::regex kFooter1(R"(<!-- \d+\.\d{3}:1 -->\n)");

TEST_F(Display, PageIsRenderedStrippedAndSent) {
  init();
  KELERR *err = cgi_display(cgi, fixture("page.tpl").c_str());
  ASSERT_EQ(err, nullptr) << error_message(err);
  const std::string want = read(fixture("page.expected"));
  const std::string head = "Content-Type: text/html\r\n\r\n";
  ASSERT_EQ(emu.out.compare(0, head.size() + want.size(), head + want), 0) << emu.out;
  EXPECT_TRUE(std::regex_match(emu.out.substr(head.size() + want.size()), kFooter0))
      << emu.out;
}

TEST_F(Display, GzipPageDecompressesToTheSamePage) {
  init();
  set("Config.CompressionEnabled", "1");
  set("HTTP.AcceptEncoding", "gzip");
  set("HTTP.UserAgent", "Mozilla/5.0 (X11)");
  ASSERT_EQ(cgi_display(cgi, fixture("page.tpl").c_str()), nullptr);
  const std::string head =
      "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Type: text/html\r\n\r\n";
  ASSERT_EQ(emu.out.compare(0, head.size(), head), 0) << emu.out;
  std::string page = gunzip(emu.out.substr(head.size()));
  const std::string want = read(fixture("page.expected"));
  ASSERT_EQ(page.compare(0, want.size(), want), 0) << page;
  EXPECT_TRUE(std::regex_match(page.substr(want.size()), kFooter1)) << page;

  // The gzip program reads the body as a file of its own, trailer included.
  char path[] = "/tmp/display_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string body = emu.out.substr(head.size());
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  std::string command = std::string("gzip -dc < ") + path;
  FILE *p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string unzipped;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) unzipped.append(chunk, n);
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  EXPECT_EQ(unzipped, page);
}

TEST_F(Display, DumpModeShowsTreeAndTemplateWithoutPasswords) {
  emu.env["QUERY_STRING"] = "debug=dpw-7xq&q=1";
  init();
  set("Config.DebugEnabled", "1");
  set("Config.DumpPassword", "dpw-7xq");
  set("Config.DebugPassword", "dbg-3zk");
  set("Config.NoCache", "1");
  set("Config.CompressionEnabled", "1");
  set("HTTP.AcceptEncoding", "gzip");
  set("HTTP.UserAgent", "Mozilla/5.0");
  set("cgiout.Status", "200 OK");
  ASSERT_EQ(cgi_display(cgi, fixture("page.tpl").c_str()), nullptr);
  const std::string &out = emu.out;
  ASSERT_EQ(out.compare(0, 26, "Content-Type: text/plain\n\n"), 0) << out;
  size_t tree = out.find("Page.Title = Tom & Jerry <3\n");
  size_t tpl = out.find("include 1: \"head.tpl\"\n"
                        "  text 1: \"<!DOCTYPE html>\\n<html>\\n  <head>\\n    <title>\"\n"
                        "  var 4: Page.Title [html]\n");
  EXPECT_NE(tree, std::string::npos) << out;
  EXPECT_NE(out.find("Query.q = 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CGI.ServerName = example.org\n"), std::string::npos) << out;
  ASSERT_NE(tpl, std::string::npos) << out;
  EXPECT_LT(tree, tpl) << "tree first, then the template";
  EXPECT_NE(out.find("\neach 13: item in Page.Items\n"), std::string::npos) << out;
  for (const char *absent : {"dpw-7xq", "dbg-3zk", "Status:", "Pragma", "Content-Encoding", "\r"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
}

TEST_F(Display, DumpModeNeedsTheSwitchAndTheDumpPassword) {
  struct {
    const char *enabled, *dump_password, *debug_password;
  } cases[] = {
      {"0", "pw", nullptr},        // passwords match, switch off
      {"1", nullptr, nullptr},     // no dump password at all
      {"1", nullptr, "pw"},        // only the debug password matches
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + (c.dump_password ? " dump" : "") +
                 (c.debug_password ? " debug" : ""));
    emu.env["QUERY_STRING"] = "debug=pw";
    init();
    set("Config.DebugEnabled", c.enabled);
    if (c.dump_password) set("Config.DumpPassword", c.dump_password);
    if (c.debug_password) set("Config.DebugPassword", c.debug_password);
    emu.out.clear();
    ASSERT_EQ(cgi_display(cgi, fixture("page.tpl").c_str()), nullptr);
    EXPECT_EQ(emu.out.compare(0, 25, "Content-Type: text/html\r\n"), 0) << emu.out;
    cgi_destroy(&cgi);
  }
}

TEST_F(Display, TemplateErrorsArePassedOnAndNothingIsWritten) {
  init();
  KELERR *err = cgi_display(cgi, fixture("missing.tpl").c_str());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  EXPECT_NE(error_message(err).find("missing.tpl"), std::string::npos) << error_message(err);
  kerr_ignore(&err);

  err = cgi_display(cgi, fixture("bad.tpl").c_str());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_PARSE));
  EXPECT_EQ(error_message(err),
            fixture("bad.tpl") + ":3:13: unknown function \"no_such_function\"");
  kerr_ignore(&err);

  // No template at all is a caller's mistake, reported as one.
  err = cgi_display(cgi, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  EXPECT_EQ(error_message(err), "cgi_display: null argument");
  kerr_ignore(&err);
  EXPECT_EQ(emu.out, "");
}

TEST_F(Display, AllocationFailuresWriteNothingAndLeakNothing) {
  init();
  long k = 1;
  for (;; k++) {
    emu.out.clear();
    kel_alloc_fail_at(k, 0);
    KELERR *err = cgi_display(cgi, fixture("page.tpl").c_str());
    kel_alloc_fail_at(0, 0);
    if (err == nullptr) break;
    EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << error_message(err);
    EXPECT_EQ(emu.out, "") << "k=" << k;
    kerr_ignore(&err);
    ASSERT_LT(k, 5000);
  }
  EXPECT_GT(k, 10);
  EXPECT_NE(emu.out.find("<title>Tom &amp; Jerry &lt;3</title>"), std::string::npos);
}

// What each registered function is to the engine: an escaping function
// may open a region and is not escaped again; text_html gives markup,
// inserted as it is in element text and refused in an attribute; a plain
// function's result is escaped.
TEST_F(Display, RegisteredFunctionKinds) {
  init();
  // html_strip makes "<script>" of "&lt;script&gt;"; the engine escapes
  // that again.
  set("X", "&lt;script&gt; & y");
  struct {
    const char *name;
    const char *region;  // the error of {{#escape NAME}}, or null
    const char *text;    // <p>{{ X | NAME }}</p>
    const char *attr;    // <a title="{{ X | NAME }}">, or null for an error
  } kinds[] = {
      {"url_escape", nullptr, "<p>%26lt%3Bscript%26gt%3B+%26+y</p>",
       "<a title=\"%26lt%3Bscript%26gt%3B+%26+y\">"},
      {"html_escape", nullptr, "<p>&amp;lt;script&amp;gt; &amp; y</p>",
       "<a title=\"&amp;lt;script&amp;gt; &amp; y\">"},
      {"text_html", "is not an escaping function", "<p>&amp;lt;script&amp;gt; &amp; y</p>", nullptr},
      {"js_escape", nullptr, "<p>\\x26lt\\x3Bscript\\x26gt\\x3B \\x26 y</p>",
       "<a title=\"\\x26lt\\x3Bscript\\x26gt\\x3B \\x26 y\">"},
      {"html_strip", "is not an escaping function", "<p>&lt;script&gt; </p>",
       "<a title=\"&lt;script&gt; \">"},
      {"url_validate", nullptr, "<p>&amp;lt;script&amp;gt; &amp; y</p>",
       "<a title=\"&amp;lt;script&amp;gt; &amp; y\">"},
  };
  for (auto &k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string pipe = std::string("{{ X | ") + k.name + " }}";
    const std::string texts[] = {std::string("{{#escape ") + k.name + "}}{{/escape}}",
                                 "<p>" + pipe + "</p>", "<a title=\"" + pipe + "\">"};
    const char *wants[] = {"", k.text, k.attr ? k.attr : ""};
    for (int i = 0; i < 3; i++) {
      TPLPARSE *tpl = nullptr;
      ASSERT_EQ(cgi_tpl_init(cgi, &tpl), nullptr);
      KELERR *err = tpl_parse_string(tpl, "kinds", texts[i].data(), texts[i].size());
      const char *error = i == 0 ? k.region : i == 2 && !k.attr ? "markup belongs in element text" : nullptr;
      if (error) {
        EXPECT_NE(error_message(err).find(error), std::string::npos) << error_message(err);
      } else {
        EXPECT_EQ(err, nullptr) << error_message(err);
        STRING page;
        string_init(&page);
        EXPECT_EQ(tpl_render(tpl, &page, [](void *ctx, const char *text) {
                    return string_append(static_cast<STRING *>(ctx), text);
                  }),
                  nullptr);
        EXPECT_EQ(std::string(page.buf ? page.buf : ""), wants[i]);
        string_clear(&page);
      }
      kerr_ignore(&err);
      tpl_destroy(&tpl);
    }
  }

  // A pipe of escapes feeds each result to the next, as the C functions
  // composed would.
  {
    TPLPARSE *tpl = nullptr;
    ASSERT_EQ(cgi_tpl_init(cgi, &tpl), nullptr);
    const std::string text = "<p>{{ X | html_escape | js_escape | url_escape | html_strip }}</p>";
    ASSERT_EQ(tpl_parse_string(tpl, "pipe", text.data(), text.size()), nullptr);
    char *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    ASSERT_EQ(cgi_html_escape_strfunc("&lt;script&gt; & y", &a), nullptr);
    ASSERT_EQ(cgi_js_escape(a, &b), nullptr);
    ASSERT_EQ(cgi_url_escape(b, &c), nullptr);
    ASSERT_EQ(cgi_html_strip_strfunc(c, &d), nullptr);
    std::string want = std::string("<p>") + d + "</p>";
    free(a), free(b), free(c), free(d);
    STRING page;
    string_init(&page);
    EXPECT_EQ(tpl_render(tpl, &page, [](void *ctx, const char *t) {
                return string_append(static_cast<STRING *>(ctx), t);
              }),
              nullptr);
    EXPECT_EQ(std::string(page.buf ? page.buf : ""), want);
    string_clear(&page);
    tpl_destroy(&tpl);
  }

  kel_alloc_fail_at(1, 0);
  TPLPARSE *tpl = nullptr;
  KELERR *err = cgi_tpl_init(cgi, &tpl);
  kel_alloc_fail_at(0, 0);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_NOMEM));
  EXPECT_EQ(tpl, nullptr);
  kerr_ignore(&err);
  tpl_destroy(&tpl);
}

// The media type of the page decides the escaping, case and parameters
// aside: markup escaping for HTML, XML and any type not known, where a
// <title> holds text in HTML but markup in XML; JSON or JavaScript strings
// for those types; values as they are only for types that are not markup.
TEST_F(Display, EscapingFollowsTheMediaType) {
  const char kHtml[] = "<title><a href=\"javascript:alert(1)\">Tom &amp; Jerry &lt;3</a></title>\n";
  const char kXml[] = "<title><a href=\"#\">Tom &amp; Jerry &lt;3</a></title>\n";
  const char kRaw[] = "<title><a href=\"javascript:alert(1)\">Tom & Jerry <3</a></title>\n";
  const struct {
    const char *type;  // cgiout.ContentType, null for none
    const char *body;  // null: the template is refused
  } cases[] = {
      {nullptr, kHtml},
      {"", kHtml},
      {"Text/HTML; charset=utf-8", kHtml},
      {"text/htm", kHtml},
      {"application/x-unknown", kHtml},
      {"application/xhtml+xml", kXml},
      {"image/svg+xml", kXml},
      {"Text/XML; charset=utf-8", kXml},
      {"application/xml", kXml},
      {"application/atom+xml", kXml},
      {"application/json", "<title><a href=\"javascript:alert(1)\">\"Tom \\u0026 Jerry \\u003C3\"</a></title>\n"},
      {"application/ld+json; charset=utf-8",
       "<title><a href=\"javascript:alert(1)\">\"Tom \\u0026 Jerry \\u003C3\"</a></title>\n"},
      {"text/javascript", "<title><a href=\"javascript\\x3Aalert\\x281\\x29\">\"Tom \\x26 Jerry \\x3C3\"</a></title>\n"},
      {"text/css", nullptr},
      {"text/plain", kRaw},
      {"TEXT/CSV; header=present", kRaw},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.type ? c.type : "none");
    init();
    set("Config.TimeFooter", "0");
    set("Config.WhiteSpaceStrip", "0");
    if (c.type) set("cgiout.ContentType", c.type);
    emu.out.clear();
    KELERR *err = cgi_display(cgi, fixture("types.tpl").c_str());
    if (c.body == nullptr) {
      EXPECT_NE(error_message(err).find("a value in a style sheet must be marked raw"),
                std::string::npos)
          << error_message(err);
      kerr_ignore(&err);
    } else {
      ASSERT_EQ(err, nullptr) << error_message(err);
      size_t body = emu.out.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << emu.out;
      EXPECT_EQ(emu.out.substr(body + 4), c.body);
    }
    cgi_destroy(&cgi);
  }
}

// In an XML page the text of a script is XML text: its references are
// decoded before the script runs, except in a CDATA section.
TEST_F(Display, XmlScriptTextIsReadWithItsReferences) {
  init();
  plain_page();
  set("cgiout.ContentType", "image/svg+xml");
  EXPECT_EQ(display_body("svg.tpl"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>s = &quot;Tom \\x26 Jerry \\x3C3&quot;; "
            "t = \"Tom \\x26 Jerry \\x3C3\";<![CDATA[ u = \"&quot;\" + \"Tom \\x26 Jerry \\x3C3\"; ]]>"
            "</script><title><a href=\"#\">x</a></title></svg>\n");
}

// A page rendered whole writes short values escaped straight into it;
// what it writes is what the engine writes piece by piece through a
// callback, for every byte, the line separators that JavaScript escapes
// whole (at the end of a value too, and cut short), and a value too long
// to be written straight.
TEST_F(Display, PageEscapesAsTheRenderCallbackDoes) {
  std::string every_byte;
  for (int c = 1; c < 256; c++) every_byte += static_cast<char>(c);
  std::string long_value;
  while (long_value.size() < 5000) long_value += "<a&b\"c'd\xe2\x80\xa8 ";
  const std::string values[] = {"", "plain", "Tom & Jerry <3", every_byte,
                                "a\xe2\x80\xa8z\xe2\x80\xa9", "\xe2\x80", "x\xe2", long_value};
  for (const std::string &v : values) {
    SCOPED_TRACE(v.substr(0, 20));
    init();
    plain_page();
    set("V", v.c_str());
    TPLPARSE *tpl = nullptr;
    ASSERT_EQ(cgi_tpl_init(cgi, &tpl), nullptr);
    ASSERT_EQ(tpl_parse_file(tpl, fixture("escapes.tpl").c_str()), nullptr);
    STRING piecewise;
    string_init(&piecewise);
    EXPECT_EQ(tpl_render(tpl, &piecewise, [](void *ctx, const char *t) {
                return string_append(static_cast<STRING *>(ctx), t);
              }),
              nullptr);
    tpl_destroy(&tpl);
    EXPECT_EQ(display_body("escapes.tpl"), std::string(piecewise.buf ? piecewise.buf : ""));
    string_clear(&piecewise);
    cgi_destroy(&cgi);
  }

  // A JSON page's strings, and a URL escape in one.
  init();
  plain_page();
  set("cgiout.ContentType", "application/json");
  set("V", "\"<\\>\n\x01\xe2\x80\xa8/ &'");
  EXPECT_EQ(display_body("escapes_json.tpl"),
            "{\"a\": \"\\\"\\u003C\\\\\\u003E\\n\\u0001\\u2028/ \\u0026\\u0027\", "
            "\"b\": \"\\\"\\u003C\\\\\\u003E\\n\\u0001\\u2028/ \\u0026\\u0027\", "
            "\"c\": \"%22%3C%5C%3E%0A%01%E2%80%A8/+%26%27\"}\n");
}

}  // namespace
