// The template engine on its own: the language (values, pipes, conditions,
// loops, regions, includes), escaping by HTML context with hostile values,
// parse errors with file, line and column, the dump, traces, and errors
// from string functions and from the output callback.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "tpl/tpl.h"
#include "util/kel_util.h"

using kel_test::error_frames;
using kel_test::error_message;

namespace {

// A plain string function: it changes the text but promises no escaping, so the engine escapes its
// result afterwards. In a region of esc, V piped through up comes out upper-cased and with its
// angle brackets escaped. The result is a malloc'd copy handed over through out.
KELERR *up(const char *in, char **out) {
  *out = strdup(in);
  // toupper is defined for unsigned char values and EOF alone, and plain char may be signed, so a
  // byte such as 0xC3 must be cast before the call.
  for (char *p = *out; *p; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return nullptr;
}

// The brackets show in the output that this function ran, and how often. It serves both as a plain
// and as an escaping function, since the signature is the same for the two kinds.
KELERR *wrap(const char *in, char **out) {
  *out = strdup(("[" + std::string(in) + "]").c_str());
  return nullptr;
}

// An escaping function of the tests' own: < > & only.
KELERR *esc(const char *in, char **out) {
  // Quotes pass through unchanged, which sets this function apart from the engine's own HTML
  // escape: in a region of esc the value H keeps its plain quotes, so a test can tell which of the
  // two ran.
  std::string s;
  for (const char *p = in; *p; p++) {
    if (*p == '<') s += "&lt;";
    else if (*p == '>') s += "&gt;";
    else if (*p == '&') s += "&amp;";
    else s += *p;
  }
  *out = strdup(s.c_str());
  return nullptr;
}

// Escapes nothing, yet it is registered as an escaping function, so the engine takes its word. In
// a region of quote, V comes out in single quotes with its angle brackets untouched, while the URL
// check must still catch a script URL that went through it.
KELERR *quote(const char *in, char **out) {
  *out = strdup(("'" + std::string(in) + "'").c_str());
  return nullptr;
}

// Meant for the markup registration: its result goes into element text as it is, and the parser
// refuses it in a quoted title attribute or in a script.
KELERR *bold(const char *in, char **out) {
  *out = strdup(("<b>" + std::string(in) + "</b>").c_str());
  return nullptr;
}

// Fails without touching out, so the output pointer means nothing after the error. The names given
// to kerr_raisef become the innermost frame of the trace, tests:broken.
KELERR *broken(const char *, char **) {
  return kerr_raisef("broken", "tests", 1, KERR_SYSTEM, "broken function");
}

// Fits the library's escape, which takes a length, to the two-argument form that registration
// expects. The length comes from strlen, so the input ends at its first NUL.
KELERR *html_escape(const char *in, char **out) {
  return kels_html_escape(in, static_cast<int>(strlen(in)), out);
}
// Passes null for the library function's third parameter, because a registered function has just
// an input and an output.
KELERR *url_escape(const char *in, char **out) { return kels_url_escape(in, out, nullptr); }

// The context handed to collect through its void pointer. It joins the pieces and counts the
// calls, so a test can check both the text and how the engine cut it up; the dump tests use it
// with the same callback.
struct Collector {
  std::string text;
  int pieces = 0;
  // The count starts at 0, so -1 matches no call and the callback succeeds throughout.
  int fail_at = -1;  // piece index whose callback fails
};

KELERR *collect(void *ctx, const char *text) {
  Collector *c = static_cast<Collector *>(ctx);
  // The counter moves on even when the piece is refused, so such a piece is counted but not kept:
  // with fail_at 1 and the pieces a and v, text ends as a and pieces as 2.
  if (c->pieces++ == c->fail_at) return kerr_raisef("collect", "tests", 1, KERR_IO, "output failed");
  c->text += text;
  return nullptr;
}

// Holds one value tree for the whole test and a template context that fresh() replaces as often as
// needed. Values set earlier survive such a change, while parsed templates and registrations go
// with the old context.
class Tpl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    fresh();
  }
  void TearDown() override {
    // The context was created on the tree, so it goes first, while the tree it refers to still
    // exists. A test may have destroyed it already; tpl is then null, which this call accepts.
    tpl_destroy(&tpl);
    hdf_destroy(&hdf);
    // dir stays empty unless file() was called, and then there is nothing to remove.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // A new context with the tests' functions: the engine's own names for
  // the escapes (js_escape is recognised in scripts), and some of ours.
  void fresh(bool escaping = true) {
    // On the first call tpl is still null, which tpl_destroy accepts; later calls free the
    // previous context here, before tpl_init overwrites the pointer.
    tpl_destroy(&tpl);
    ASSERT_EQ(tpl_init(&tpl, hdf), nullptr);
    // Must come before parsing, because it is the parser that chooses escapes and reports
    // unsuitable places; with false it accepts the very templates that it refuses otherwise.
    tpl_set_escaping(tpl, escaping);
    // The three registration calls differ in what the engine takes a result to be: plain text
    // still to be escaped, text already escaped, or markup for element text.
    ASSERT_EQ(tpl_register_strfunc(tpl, "up", up), nullptr);
    ASSERT_EQ(tpl_register_strfunc(tpl, "wrap", wrap), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "esc", esc), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "quote", quote), nullptr);
    ASSERT_EQ(tpl_register_markup_strfunc(tpl, "bold", bold), nullptr);
    ASSERT_EQ(tpl_register_strfunc(tpl, "broken", broken), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "html_escape", html_escape), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "url_escape", url_escape), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "js_escape", kels_js_escape), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "url_validate", kels_url_validate), nullptr);
  }
  // A failed ASSERT returns from this helper alone; the test that called it runs on.
  void set(const char *key, const char *value) { ASSERT_EQ(hdf_set_value(hdf, key, value), nullptr); }
  // Passes the length with the data, so a NUL byte inside the text reaches the parser instead of
  // ending it. The default name is the prefix of the expected messages, as in t.tpl:1:4.
  KELERR *parse(const std::string &text, const char *name = "t.tpl") {
    return tpl_parse_string(tpl, name, text.data(), text.size());
  }
  // Renders whatever the context holds at the moment, without parsing, so a repeated call sees
  // changed tree values. On an error the test fails, but the text gathered so far is still
  // returned.
  std::string rendered() {
    Collector c;
    KELERR *err = tpl_render(tpl, &c, collect);
    EXPECT_EQ(err, nullptr) << error_message(err);
    kerr_ignore(&err);
    return c.text;
  }
  // Parses text into a fresh context and renders it.
  std::string render(const std::string &text, bool escaping = true) {
    // Templates parsed into one context are appended to each other, so a table of cases needs a
    // new context per row; otherwise the output of the first row would stand in front of the
    // second.
    fresh(escaping);
    KELERR *err = parse(text);
    EXPECT_EQ(err, nullptr) << error_message(err);
    kerr_ignore(&err);
    return rendered();
  }
  // The message of the parse error of text.
  std::string parse_error(const std::string &text, bool escaping = true) {
    fresh(escaping);
    KELERR *err = parse(text);
    // The kind is checked as well as the wording: an include that cannot be opened, for instance,
    // is an I/O error and would fail here.
    EXPECT_TRUE(kerr_match(err, KERR_PARSE)) << error_message(err);
    // The message has to be copied out before kerr_ignore releases the error.
    std::string msg = error_message(err);
    kerr_ignore(&err);
    return msg;
  }
  // A file below a temporary directory, made on first use.
  std::string file(const std::string &name, const std::string &text) {
    // mkdtemp replaces the X characters in place, so tmpl must be a writable array. Tests that
    // build a path from dir have to call file() first, since dir is empty until then.
    if (dir.empty()) {
      char tmpl[] = "/tmp/tpl_test.XXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
    }
    std::string path = dir + "/" + name;
    // Makes names with a directory part work, such as parts/head.tpl, and does nothing when the
    // directory is already there.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Opening truncates, so writing a name again replaces the file. The stream is a temporary that
    // closes at the end of this statement, which flushes the text before a parser opens the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  std::string dir;
};

// One row of a table: the template is rendered in a new context and the output compared with want
// byte for byte. The label in what is shown when a row fails.
struct RenderCase {
  const char *what;
  const char *tpl;
  const char *want;
};

// The language, in a text template (no HTML context).
const RenderCase kLanguage[] = {
    {"text and a value", "Hello {{ Name }}!\n", "Hello World!\n"},
    {"spaces inside the braces are optional", "{{Name}}", "World"},
    {"missing value inserts nothing", "[{{ Nope.Not.Here }}]", "[]"},
    {"text is inserted as it is", "{{ V }}", "<x>"},
    {"pipe", "{{ Name | up }}", "WORLD"},
    {"pipes run left to right", "{{ Name | up | wrap }}", "[WORLD]"},
    {"quoted literal", "{{ \"a \\\"b\\\" <c>\" | esc }}", "a \"b\" &lt;c&gt;"},
    {"}} inside a literal is part of it", "{{ \"a }} b\" | wrap }}", "[a }} b]"},
    {"if true", "{{#if Flag.Yes}}yes{{#else}}no{{/if}}", "yes"},
    {"if on 0", "{{#if Flag.Zero}}yes{{#else}}no{{/if}}", "no"},
    {"if on empty", "{{#if Flag.Empty}}yes{{#else}}no{{/if}}", "no"},
    {"if on missing, no else", "<{{#if Flag.Missing}}yes{{/if}}>", "<>"},
    {"a node with children is true", "{{#if Rows}}yes{{#else}}no{{/if}}", "yes"},
    {"not", "{{#if not Flag.Zero}}a{{/if}}{{#if not Rows}}b{{/if}}", "a"},
    {"a path named not", "{{#if not}}yes{{#else}}no{{/if}}", "no"},
    {"elif picks the first true branch",
     "{{#if Flag.Zero}}1{{#elif Flag.Empty}}2{{#elif Flag.Yes}}3{{#elif Name}}4{{#else}}5{{/if}}",
     "3"},
    {"elif falls through to else", "{{#if Flag.Zero}}1{{#elif Nope}}2{{#else}}3{{/if}}", "3"},
    {"== and != with a literal",
     "{{#if Name == \"World\"}}a{{/if}}{{#if Name != \"World\"}}b{{/if}}{{#if not Name == \"x\"}}c{{/if}}",
     "ac"},
    {"== with a path", "{{#if Name == Copy}}same{{/if}}{{#if Name != Flag.Yes}}differ{{/if}}",
     "samediffer"},
    {"a missing value equals the empty text", "{{#if Nope == \"\"}}a{{/if}}{{#if Nope == Flag.Empty}}b{{/if}}",
     "ab"},
    {"each: value, name, child",
     "{{#each r in Rows}}[{{ r.__name }}={{ r }}:{{ r.Sub }}]{{/each}}", "[a=1:x][b=2:][c=3:]"},
    {"each: index, first, last",
     "{{#each r in Rows}}{{ r.__index }}{{#if r.__first}}F{{/if}}{{#if r.__last}}L{{/if}},{{/each}}",
     "0F,1,2L,"},
    {"nested each over the loop child",
     "{{#each r in Rows}}{{ r.__name }}({{#each s in r}}{{ s.__name }}{{ s.__index }}{{/each}}){{/each}}",
     "a(Sub0On1)b()c(On0)"},
    {"inner loop of the same name hides the outer one",
     "{{#each r in Rows}}{{#each r in r}}{{ r.__name }}{{/each}}{{ r.__name }}{{/each}}", "SubOnabOnc"},
    {"if on a loop child", "{{#each r in Rows}}{{#if r.On}}{{ r }}{{#else}}-{{/if}}{{/each}}", "1-3"},
    {"compare a loop child", "{{#each r in Rows}}{{#if r == \"2\"}}{{ r.__name }}{{/if}}{{/each}}",
     "b"},
    {"each else on no children", "{{#each r in Flag.Yes}}x{{#else}}none{{/each}}", "none"},
    {"each else on a missing node", "<{{#each r in Nope}}x{{#else}}-{{/each}}>", "<->"},
    {"each else not taken", "{{#each r in Rows}}{{ r }}{{#else}}none{{/each}}", "123"},
    {"escape region escapes plain insertions once",
     "{{#escape esc}}{{ V }}|{{ V | esc }}|{{ V | up }}|{{ V | quote }}|{{ V | bold }}{{/escape}}{{ V }}",
     "&lt;x&gt;|&lt;x&gt;|&lt;X&gt;|'<x>'|<b><x></b><x>"},
    {"innermost escape region wins",
     "{{#escape esc}}{{#escape quote}}{{ V }}{{/escape}}{{ V }}{{/escape}}", "'<x>'&lt;x&gt;"},
    {"raw in a region", "{{#escape esc}}{{ V | raw }}{{/escape}}", "<x>"},
    {"comments vanish", "a{{! note {with} \"braces }}b", "ab"},
    {"text is copied as it stands", "{ } }} {x}\n\t", "{ } }} {x}\n\t"},
};

// Adds the tree that the language table reads. Nope and Flag.Missing are not set and stand for
// absent nodes, as opposed to Flag.Empty, which exists with an empty value.
class TplTree : public Tpl {
 protected:
  void SetUp() override {
    // The base class creates the tree, which set() needs below.
    Tpl::SetUp();
    // The first pair is spelled out because a bare brace list has no type from which the loop's
    // list could be deduced; the others convert to it. Rows.a has a value and children at once,
    // which the loop rows for r and r.Sub rely on.
    for (auto [k, v] : {std::pair{"Name", "World"}, {"Copy", "World"}, {"Flag.Yes", "yes"},
                        {"Flag.Zero", "0"}, {"Flag.Empty", ""}, {"Rows.a", "1"}, {"Rows.a.Sub", "x"},
                        {"Rows.a.On", "1"}, {"Rows.b", "2"}, {"Rows.c", "3"}, {"Rows.c.On", "1"},
                        {"V", "<x>"}})
      set(k, v);
  }
};

TEST_F(TplTree, Language) {
  for (const RenderCase &c : kLanguage) {
    SCOPED_TRACE(c.what);
    // With false the templates count as plain text, so V keeps its angle brackets unless a pipe or
    // a region asks for an escape. The row on loop positions gives 0F,1,2L, for the three children
    // a, b and c.
    EXPECT_EQ(render(c.tpl, false), c.want);
  }
}

// Hostile values in each place of a page, escaped by default.
const RenderCase kContexts[] = {
    {"element text", "<p>{{ H }}</p>", "<p>&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;</p>"},
    {"double-quoted attribute", "<a title=\"{{ H }}\">", "<a title=\"&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;\">"},
    {"single-quoted attribute", "<a title='{{ H }}'>", "<a title='&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;'>"},
    {"a > inside an earlier attribute", "<a title=\"1>0\" href=\"{{ J }}\">", "<a title=\"1>0\" href=\"#\">"},
    {"URL attribute refuses a script URL", "<a href=\"{{ J }}\">", "<a href=\"#\">"},
    {"URL attribute, any case", "<IMG SRC='{{ J }}'>", "<IMG SRC='#'>"},
    {"URL attribute after white space", "<a href=\" {{ J }}\">", "<a href=\" #\">"},
    {"URL attribute keeps a good URL", "<a href=\"{{ L }}\">", "<a href=\"http://x/?a=1&amp;b=2\">"},
    {"form action", "<form action=\"{{ J }}\"><button formaction=\"{{ J }}\">", "<form action=\"#\"><button formaction=\"#\">"},
    {"value after a literal scheme", "<a href=\"http://{{ J }}\">", "<a href=\"http://javascript:alert(1)\">"},
    {"a value completing a literal scheme", "<a href=\"java{{ S }}\">", "<a href=\"java#\">"},
    {"two values at the start", "<a href=\"{{ W }}{{ S }}\">", "<a href=\"javascript#\">"},
    {"query value is URL-escaped", "<a href=\"/s?q={{ Q }}&amp;x={{ Q }}\">",
     "<a href=\"/s?q=a+b%26c%3Dd/e%3Ff%23g&amp;x=a+b%26c%3Dd/e%3Ff%23g\">"},
    {"a value after & in a query", "<a href=\"/s?a=1&{{ Q }}=1\">", "<a href=\"/s?a=1&a+b%26c%3Dd/e%3Ff%23g=1\">"},
    {"path value is HTML-escaped", "<a href=\"/u/{{ H }}\">", "<a href=\"/u/&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;\">"},
    {"script string", "<script>var s = \"{{ X }}\";</script>",
     "<script>var s = \"\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27\";</script>"},
    {"script single-quoted string", "<script>var s = '{{ X }}';</script>",
     "<script>var s = '\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27';</script>"},
    {"script code gets a string", "<script>var s = {{ X }};</script>",
     "<script>var s = \"\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27\";</script>"},
    {"script code, a missing value", "<script>f({{ Nope }});</script>", "<script>f(\"\");</script>"},
    {"script after a regular expression with a quote", "<script>var r = /\"/; x = {{ W }};</script>",
     "<script>var r = /\"/; x = \"javascript\";</script>"},
    {"script after a division", "<script>a = b / 2; s = \"{{ W }}\" / 1;</script>",
     "<script>a = b / 2; s = \"javascript\" / 1;</script>"},
    {"script regular expression after return", "<script>function f() { return /'/; } x = {{ W }};</script>",
     "<script>function f() { return /'/; } x = \"javascript\";</script>"},
    {"script comment with a quote", "<script>// it's\nx = {{ W }}; /* ' */ y = {{ W }};</script>",
     "<script>// it's\nx = \"javascript\"; /* ' */ y = \"javascript\";</script>"},
    {"script template literal", "<script>t = `a{{ W }} ${ {{ W }} } b`;</script>",
     "<script>t = `ajavascript ${ \"javascript\" } b`;</script>"},
    {"script ends at its end tag, even in a string", "<script>s = \"</script><p>{{ H }}</p>",
     "<script>s = \"</script><p>&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;</p>"},
    {"</script without a delimiter does not end it", "<script>s = \"</scripts {{ W }}\";</script>",
     "<script>s = \"</scripts javascript\";</script>"},
    {"event handler string", "<a onclick=\"f('{{ X }}')\">",
     "<a onclick=\"f('\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27')\">"},
    {"event handler code", "<a onclick=\"f({{ X }})\">",
     "<a onclick=\"f(&quot;\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27&quot;)\">"},
    {"srcdoc is escaped twice", "<iframe srcdoc=\"{{ H }}\">",
     "<iframe srcdoc=\"&amp;lt;i&amp;gt;&amp;quot;T&amp;quot; &amp;amp; &amp;#39;J&amp;#39;\">"},
    {"srcdoc text and plain attributes of its page", "<iframe srcdoc=\"<p title='{{ H }}'>{{ H }}</p>\">",
     "<iframe srcdoc=\"<p title='&amp;lt;i&amp;gt;&amp;quot;T&amp;quot; &amp;amp; &amp;#39;J&amp;#39;'>"
     "&amp;lt;i&amp;gt;&amp;quot;T&amp;quot; &amp;amp; &amp;#39;J&amp;#39;</p>\">"},
    {"comment", "<!-- {{ H }} -->", "<!-- &lt;i&gt;&quot;T&quot; &amp; &#39;J&#39; -->"},
    {"title and textarea", "<title>{{ H }}</title><textarea><a href=\"{{ H }}</textarea>",
     "<title>&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;</title>"
     "<textarea><a href=\"&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;</textarea>"},
    {"a pipe ending in an escaping function is not escaped again",
     "<p>{{ H | html_escape }}</p><a href=\"{{ J | url_escape }}\"><a href=\"{{ L | url_validate }}\">"
     "<script>s = \"{{ X | js_escape }}\";</script>",
     "<p>&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;</p><a href=\"javascript%3Aalert%281%29\">"
     "<a href=\"http://x/?a=1&amp;b=2\"><script>s = \"\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27\";</script>"},
    {"html_escape at the start of a URL is still checked",
     "<a href=\"{{ J | html_escape }}\"><a href=\"{{ L | html_escape }}\">",
     "<a href=\"#\"><a href=\"http://x/?a=1&amp;b=2\">"},
    {"in a script only js_escape counts", "<script>s = \"{{ X | html_escape }}\";</script>",
     "<script>s = \"\\x26lt\\x3B\\x2Fscript\\x26gt\\x3B\\x5C\\x26quot\\x3B\\x26\\x2339\\x3B\";</script>"},
    {"js_escape in code gets quotes", "<script>s = {{ W | js_escape }};</script>",
     "<script>s = \"javascript\";</script>"},
    {"a plain function is escaped after", "<p>{{ H | up }}</p>", "<p>&lt;I&gt;&quot;T&quot; &amp; &#39;J&#39;</p>"},
    {"markup in element text", "<p>{{ W | bold }}</p>", "<p><b>javascript</b></p>"},
    {"raw anywhere", "<style>{{ C | raw }}</style><div class={{ C | raw }} {{ C | raw }}>",
     "<style>a{}</style><div class=a{} a{}>"},
    {"escape region instead of the context", "<p>{{#escape quote}}{{ W }}{{/escape}}</p>",
     "<p>'javascript'</p>"},
    {"context across blocks", "<a{{#if W}} href=\"{{ J }}\"{{/if}}>{{#each r in Rows}}<i>{{ r }}</i>{{/each}}",
     "<a href=\"#\"><i>&lt;1&gt;</i>"},
    {"an attribute in a block after a URL attribute",
     "<a href=\"{{ L }}\" {{#if W}}class=\"x\"{{/if}}>{{#each r in Rows}}<i{{#if r}} selected{{/if}}>{{/each}}",
     "<a href=\"http://x/?a=1&amp;b=2\" class=\"x\"><i selected>"},
    {"svg and math content inside HTML is markup, and its scripts decode references",
     "<svg><script>s = &quot;{{ W }}&quot;</script><xmp><a href=\"{{ J }}\"></xmp></svg>"
     "<math><mtext><textarea><a href=\"{{ H }}</textarea></mtext></math>",
     "<svg><script>s = &quot;javascript&quot;</script><xmp><a href=\"#\"></xmp></svg>"
     "<math><mtext><textarea><a href=\"&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;</textarea></mtext></math>"},
    {"font ends SVG content only with color, face or size",
     "<svg><font><script>s = &quot;{{ W }}&quot;</script><font size=2><script>t = &quot;{{ W }}</script>",
     "<svg><font><script>s = &quot;javascript&quot;</script><font size=2><script>t = &quot;\"javascript\"</script>"},
    {"SVG animation values are URLs", "<svg><set to=\"{{ J }}\"/><animate values=\"{{ J }}\"/></svg><p to=\"{{ J }}\">",
     "<svg><set to=\"#\"/><animate values=\"#\"/></svg><p to=\"javascript:alert(1)\">"},
    {"HTML again after a breakout tag, a foreignObject or a closed svg",
     "<svg><p><script>s = &quot;{{ W }}&quot;</script><svg><foreignObject><script>t = &quot;{{ W }}"
     "</script></foreignObject><svg/></svg><script>u = &quot;{{ W }}</script>",
     "<svg><p><script>s = &quot;\"javascript\"&quot;</script><svg><foreignObject><script>t = "
     "&quot;\"javascript\"</script></foreignObject><svg/></svg><script>u = &quot;\"javascript\"</script>"},
    {"branches in one URL", "<a href=\"{{#if W}}https{{#else}}http{{/if}}://{{ H }}\">"
     "<a href=\"{{#if W}}/a?{{#else}}/b{{/if}}{{ J }}\">", "<a href=\"https://&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;\"><a href=\"/a?javascript%3Aalert%281%29\">"},
};

TEST_F(Tpl, EscapingByContext) {
  // H holds the five characters that HTML escaping rewrites, X would end both a script element and
  // a string, and W and S together spell the script URL that J has whole. With W and S side by
  // side at the start of a URL, W passes and S is replaced by #, because the two would join to a
  // script scheme.
  for (auto [k, v] : {std::pair{"H", "<i>\"T\" & 'J'"}, {"J", "javascript:alert(1)"},
                      {"L", "http://x/?a=1&b=2"}, {"Q", "a b&c=d/e?f#g"}, {"W", "javascript"},
                      {"S", "script:alert(1)"}, {"X", "</script>\\\"'"}, {"C", "a{}"},
                      {"Rows.a", "<1>"}})
    set(k, v);
  for (const RenderCase &c : kContexts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(c.tpl), c.want);
  }
  // A text template inserts as it is.
  EXPECT_EQ(render("<a href=\"{{ J }}\">{{ H }}", false), "<a href=\"javascript:alert(1)\"><i>\"T\" & 'J'");
}

// A template that must be refused, with the message the parser has to give: the position first,
// then the reason. The template itself serves as the label of its row.
struct ErrorCase {
  const char *tpl;
  const char *want;  // after "t.tpl:"
};

// Places where no escaping is sound, and blocks whose parts do not agree.
const ErrorCase kContextErrors[] = {
    {"<style>p { color: {{ C }} }</style>",
     "1:19: a value inside <style> must be marked raw (the value is in a style element)"},
    {"<p style=\"color: {{ C }}\">",
     "1:18: a value in a style attribute must be marked raw (the value is in a style attribute value)"},
    {"<a class={{ C }}>", "1:10: a value in an unquoted attribute must be marked raw (the value is in an attribute value)"},
    {"<a class=x{{ C }}>", "1:11: a value in an unquoted attribute must be marked raw (the value is in an attribute value)"},
    {"<{{ C }}>", "1:2: a value in a tag name must be marked raw (the value is in a tag name)"},
    {"<h1 {{ C }}>", "1:5: a value in a tag outside a quoted attribute value must be marked raw (the value is in a tag)"},
    {"<p>\n  <a title=\"{{ C | bold }}\">",
     "2:13: markup belongs in element text (the value is in an attribute value)"},
    {"<script>{{ C | bold }}</script>", "1:9: markup belongs in element text (the value is in a script)"},
    {"<a href=\"javascript:f({{ C }})\">",
     "1:23: a value inside a javascript: URL must be marked raw (the value is in a URL attribute value)"},
    {"<a href=\"{{ C }}:80/\">", "1:17: a colon after a value at the start of a URL could make the value its scheme"},
    {"<a href=\"javascript&#58;{{ C }}\">",
     "1:25: a value inside a javascript: URL must be marked raw (the value is in a URL attribute value)"},
    {"<a href=\"&#106;ava&Tab;script:{{ C }}\">",
     "1:31: a value inside a javascript: URL must be marked raw (the value is in a URL attribute value)"},
    {"<a href=\"java&#{{ C }}\">", "1:14: a character reference cut by a value or a tag"},
    {"<div {{ C | raw }}=\"{{ C }}\">",
     "1:21: a value of an attribute whose name is a value must be marked raw (the value is in an attribute value)"},
    {"<iframe srcdoc=\"&lt;script&gt;x = {{ C }}&lt;/script&gt;\">",
     "1:35: a value in the page of a srcdoc attribute may stand only in its text or a plain "
     "attribute value (the value is in a script there)"},
    {"<iframe srcdoc=\"<a href=&quot;{{ C }}&quot;>\">",
     "1:31: a value in the page of a srcdoc attribute may stand only in its text or a plain "
     "attribute value (the value is in a URL attribute value there)"},
    {"<iframe srcdoc=\"<p style={{ C }}>\">",
     "1:26: a value in an unquoted attribute must be marked raw (the value is in an attribute value "
     "in the page of a srcdoc attribute)"},
    {"<iframe srcdoc=\"&{{ C }}\">", "1:17: a character reference cut by a value or a tag"},
    {"<iframe srcdoc=\"{{#if C}}x{{/if}}\">", "1:17: a block inside a srcdoc attribute"},
    {"{{#if C}}<iframe srcdoc=\"a{{#else}}<iframe srcdoc=\"b{{/if}}\">",
     "1:53: a block that ends inside a srcdoc attribute"},
    {"{{#if C}}<a href=\"{{/if}}\">",
     "1:19: the branches of {{#if}} end in different contexts (a URL attribute value and element text)"},
    {"{{#if C}}<b>{{#elif D}}<!--{{#else}}x{{/if}}",
     "1:28: the branches of {{#if}} end in different contexts (element text and a comment)"},
    {"{{#each r in R}}<a title=\"{{/each}}",
     "1:27: the body of {{#each}} ends in an attribute value but starts in element text"},
    {"{{#each r in R}}x{{#else}}<script>{{/each}}",
     "1:35: the two parts of {{#each}} end in different contexts (element text and a script)"},
};

// The escapes of the places give what the library's C functions give:
// every byte alone, between others, after a cut-short line separator, and
// in texts longer than the renderer's escapers gather at once.
TEST_F(Tpl, PlacesEscapeAsTheFunctionsDo) {
  // The inputs are gathered first: 255 byte values in three settings make 765 texts, and the two
  // long ones below bring the total to 767.
  std::vector<std::string> texts;
  // Starts at 1 because the tree is given its values as C strings, in which a zero byte would end
  // the text.
  for (int c = 1; c < 256; c++) {
    std::string b(1, static_cast<char>(c));
    texts.push_back(b);
    // The middle three bytes are U+2028 in UTF-8, which JavaScript counts as a line separator; the
    // byte under test stands on both sides of it.
    texts.push_back("a" + b + "\xe2\x80\xa8" + b + "z");
    // These two bytes begin U+2028, and the byte under test takes the place of the third: 0xA8
    // completes it and 0xA9 gives U+2029, while a byte such as z leaves the sequence broken.
    texts.push_back("\xe2\x80" + b);
  }
  std::string all;
  // Three rounds of 255 bytes give 765, with characters to escape spread over the whole length, so
  // an escaper that gathers its output in blocks has to carry on correctly across their edges.
  for (int round = 0; round < 3; round++)
    for (int c = 1; c < 256; c++) all += static_cast<char>(c);
  texts.push_back(all);
  // 1000 plain bytes, one that needs an escape, then 300 plain ones: here the long runs are those
  // that can be copied unchanged.
  texts.push_back(std::string(1000, 'k') + "<" + std::string(300, 'k'));
  // Runs one library escape and returns its result as a string, freeing the malloc'd output. An
  // error becomes a marker text, so that the output pointer is not read after a failure.
  auto call = [](auto &&escape) {
    char *out = nullptr;
    KELERR *err = escape(&out);
    // err must be looked at before kerr_ignore takes the error away; free below accepts a null
    // out.
    std::string text = err ? "<error>" : out;
    kerr_ignore(&err);
    free(out);
    return text;
  };
  fresh();
  // One parse serves the 767 renderings, since the tree is read anew each time. The three places
  // are element text, a query value and a script string, matching the html, url and js results
  // below.
  ASSERT_EQ(parse("<p>{{ V }}</p><a href=\"/s?q={{ V }}\"><script>s = \"{{ V }}\";</script>"), nullptr);
  for (const std::string &text : texts) {
    set("V", text.c_str());
    std::string html = call([&](char **out) { return kels_html_escape(text.data(), static_cast<int>(text.size()), out); });
    std::string url = call([&](char **out) { return kels_url_escape(text.c_str(), out, nullptr); });
    std::string js = call([&](char **out) { return kels_js_escape(text.c_str(), out); });
    // The expected page is put together from the results of the C functions, so the engine is held
    // to them byte for byte. For a text of one less-than sign, the url part is %3C and the js part
    // \x3C.
    EXPECT_EQ(rendered(), "<p>" + html + "</p><a href=\"/s?q=" + url + "\"><script>s = \"" + js + "\";</script>")
        << text;
  }
}

// Nothing is put in the tree, so the refusals come from the template text alone, before a value is
// known.
TEST_F(Tpl, ContextErrorsNamePlace) {
  for (const ErrorCase &c : kContextErrors) {
    SCOPED_TRACE(c.tpl);
    // For the value in a tag name the column is 2, where its opening braces stand after one
    // character of text; for the colon after a value the column is that of the colon, 17.
    EXPECT_EQ(parse_error(c.tpl), std::string("t.tpl:") + c.want);
    // A text template has no such places.
    fresh(false);
    // The same text must parse in a context without escaping, which shows that the refusal belongs
    // to the escaping rules and not to the template syntax.
    KELERR *err = parse(c.tpl);
    EXPECT_EQ(err, nullptr) << error_message(err);
    kerr_ignore(&err);
  }
}

// An escape region chooses the escape of its values, but only where that
// escape is sound: the URL check and the script rules hold inside it, and
// a value in an unquoted attribute cannot end the attribute.
const RenderCase kRegions[] = {
    {"html_escape keeps the URL check", "{{#escape html_escape}}<a href=\"{{ J }}\">{{/escape}}",
     "<a href=\"#\">"},
    {"a good URL passes", "{{#escape html_escape}}<a href=\"{{ L }}\">{{/escape}}",
     "<a href=\"http://x/?a=1&amp;b=2\">"},
    {"script code gets a quoted JavaScript string",
     "{{#escape html_escape}}<script>x = {{ X }};</script>{{/escape}}",
     "<script>x = \"\\x26lt\\x3B\\x2Fscript\\x26gt\\x3B\\x5C\\x26quot\\x3B\\x26\\x2339\\x3B\";</script>"},
    {"an event handler too", "{{#escape html_escape}}<a onclick=\"f({{ W }})\">{{/escape}}",
     "<a onclick=\"f(&quot;javascript&quot;)\">"},
    {"js_escape in a script string escapes once",
     "{{#escape js_escape}}<script>s = '{{ X }}';</script>{{/escape}}",
     "<script>s = '\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27';</script>"},
    {"element text takes the region's escape", "{{#escape esc}}<p>{{ H }}</p>{{/escape}}",
     "<p>&lt;i&gt;\"T\" &amp; 'J'</p>"},
    {"url_escape in an unquoted attribute", "{{#escape url_escape}}<td class={{ H }}>{{/escape}}",
     "<td class=%3Ci%3E%22T%22+%26+%27J%27>"},
    {"nothing ends an unquoted attribute", "{{#escape esc}}<td class={{ A }}>{{/escape}}",
     "<td class=x&#32;onmouseover&#61;alert(1)&#9;&#96;&#39;&quot;>"},
    {"an unquoted URL is checked", "{{#escape html_escape}}<a href={{ J }}><a href=/u/{{ W }}>{{/escape}}",
     "<a href=#><a href=/u/javascript>"},
    {"a URL the browser decodes is checked decoded", "{{#escape quote}}<a href=\"{{ E }}\">{{/escape}}",
     "<a href=\"#\">"},
    {"a chosen escape and raw stay as they are",
     "{{#escape url_escape}}<p>{{ H | html_escape }}<script>{{ C | raw }}</script>{{/escape}}",
     "<p>&lt;i&gt;&quot;T&quot; &amp; &#39;J&#39;<script>a{}</script>"},
};

// Places where a region's escape is not sound either.
const ErrorCase kRegionErrors[] = {
    {"{{#escape html_escape}}<style>{{ C }}</style>{{/escape}}",
     "1:31: a value inside <style> must be marked raw (the value is in a style element)"},
    {"{{#escape url_escape}}<p style=\"{{ C }}\">{{/escape}}",
     "1:33: a value in a style attribute must be marked raw (the value is in a style attribute value)"},
    {"{{#escape url_escape}}<a onclick={{ C }}>{{/escape}}",
     "1:34: a value in an unquoted attribute must be marked raw (the value is in an attribute value)"},
    {"{{#escape url_escape}}<iframe srcdoc={{ C }}>{{/escape}}",
     "1:38: a value in an unquoted attribute must be marked raw (the value is in an attribute value)"},
    {"{{#escape url_escape}}<{{ C }}>{{/escape}}",
     "1:24: a value in a tag name must be marked raw (the value is in a tag name)"},
    {"{{#escape url_escape}}<p {{ C }}>{{/escape}}",
     "1:26: a value in a tag outside a quoted attribute value must be marked raw (the value is in a tag)"},
    {"{{#escape html_escape}}<a href=\"javascript:{{ C }}\">{{/escape}}",
     "1:44: a value inside a javascript: URL must be marked raw (the value is in a URL attribute value)"},
};

TEST_F(Tpl, RegionsKeepTheRulesOfTheirPlace) {
  // A carries a space, a tab, an equals sign and three quote characters, which could end or
  // confuse an unquoted attribute; the expected output has them as character references. E hides
  // the colon of a script URL behind a reference, so the check has to decode the value before it
  // judges the scheme.
  for (auto [k, v] : {std::pair{"H", "<i>\"T\" & 'J'"}, {"J", "javascript:alert(1)"},
                      {"L", "http://x/?a=1&b=2"}, {"W", "javascript"}, {"X", "</script>\\\"'"},
                      {"C", "a{}"}, {"A", "x onmouseover=alert(1)\t`'\""}, {"E", "javascript&#58;alert(1)"}})
    set(k, v);
  for (const RenderCase &c : kRegions) {
    SCOPED_TRACE(c.what);
    // With js_escape as the region, X in a script string is escaped once and not again by the
    // place. With html_escape in script code the place adds its JavaScript escape on top, so an
    // ampersand made by the first step becomes \x26.
    EXPECT_EQ(render(c.tpl), c.want);
  }
  for (const ErrorCase &c : kRegionErrors) {
    SCOPED_TRACE(c.tpl);
    // The column is that of the value: for the tag name it is 24, after the 22 characters of the
    // region's opening tag and one more.
    EXPECT_EQ(parse_error(c.tpl), std::string("t.tpl:") + c.want);
  }
  // The dump shows the region's function with the escaping its place adds.
  fresh();
  // up is not an escaping function, so the region's escape still applies to its result; a pipe
  // that ended in html_escape or raw would have kept the region out.
  ASSERT_EQ(parse("{{#escape html_escape}}<a href=\"{{ J | up }}\">{{/escape}}"), nullptr);
  Collector dump;
  ASSERT_EQ(tpl_dump(tpl, &dump, collect), nullptr);
  // Searches for one line instead of comparing the whole dump. The brackets list what the engine
  // adds to the pipe: the region's function, and then the URL check that the href asks for.
  EXPECT_NE(dump.text.find("var 1: J | up [html_escape, url check]\n"), std::string::npos) << dump.text;
}

// The script lexer tells a division from a regular expression as a
// browser does, so a value after a "/" is escaped for what it really is:
// an operand in code (a quoted string), or text in a regular expression.
// An event handler is read as the browser runs it, references decoded.
const RenderCase kScripts[] = {
    {"a keyword as a property name", "<script>x = a.return /{{ W }}/ 2;</script>",
     "<script>x = a.return /\"javascript\"/ 2;</script>"},
    {"keywords are case-sensitive", "<script>x = Return /{{ W }}/ 2;</script>",
     "<script>x = Return /\"javascript\"/ 2;</script>"},
    {"after ) ] and a postfix ++ --",
     "<script>x = (a) /{{ W }}/ a[0] /{{ W }}/ i++ /{{ W }}/ j-- /{{ W }}/ 2;</script>",
     "<script>x = (a) /\"javascript\"/ a[0] /\"javascript\"/ i++ /\"javascript\"/ j-- /\"javascript\"/ 2;</script>"},
    {"after an object literal and a number's point",
     "<script>x = {a: 1} /{{ W }}/ 1. /{{ W }}/ 2;</script>",
     "<script>x = {a: 1} /\"javascript\"/ 1. /\"javascript\"/ 2;</script>"},
    {"after the condition of if and a block",
     "<script>if (a) /{{ W }}/.test(s); { } /{{ W }}/.test(s); x = y; /{{ W }}/.test(s)</script>",
     "<script>if (a) /javascript/.test(s); { } /javascript/.test(s); x = y; /javascript/.test(s)</script>"},
    {"a prefix ++ and a keyword", "<script>x = ++/{{ W }}/; return /{{ W }}/;</script>",
     "<script>x = ++/javascript/; return /javascript/;</script>"},
    {"template literals nest", "<script>x = `${ `{{ W }}` + {a: 1} }{{ W }}` + {{ W }};</script>",
     "<script>x = `${ `javascript` + {a: 1} }javascript` + \"javascript\";</script>"},
    {"<!-- and --> begin comments to the end of the line",
     "<script><!-- it's\nx = {{ W }};\n--> `\ny = {{ W }};</script>",
     "<script><!-- it's\nx = \"javascript\";\n--> `\ny = \"javascript\";</script>"},
    {"CR and U+2028 end a line comment",
     "<script>// a\r{{ W }}; // b\xE2\x80\xA8{{ W }}</script>",
     "<script>// a\r\"javascript\"; // b\xE2\x80\xA8\"javascript\"</script>"},
    {"U+2028 does not end a string, CR LF after \\ continues it",
     "<script>s = \"a\xE2\x80\xA8{{ W }}\"; t = \"b\\\r\n{{ W }}\";</script>",
     "<script>s = \"a\xE2\x80\xA8javascript\"; t = \"b\\\r\njavascript\";</script>"},
    {"entity quotes in a handler open a string", "<a onclick=\"go(&quot;{{ X }}&quot;)\">",
     "<a onclick=\"go(&quot;\\x3C\\x2Fscript\\x3E\\x5C\\x22\\x27&quot;)\">"},
    {"numeric and legacy references", "<a onclick=\"a = &#39;{{ W }}&#x27;; b = &quot {{ W }}&quot\">",
     "<a onclick=\"a = &#39;javascript&#x27;; b = &quot javascript&quot\">"},
    {"a closed entity string leaves code",
     "<a onclick=\"s = &quot;a&quot; + {{ W }}; t = '&quot;' + {{ W }}; u = &quotx + {{ W }}\">",
     "<a onclick=\"s = &quot;a&quot; + &quot;javascript&quot;; t = '&quot;' + "
     "&quot;javascript&quot;; u = &quotx + &quot;javascript&quot;\">"},
    {"references in a script element are text", "<script>s = &quot;{{ W }}&quot;</script>",
     "<script>s = &quot;\"javascript\"&quot;</script>"},
    {"branches and loops in code",
     "<script>x = {{#if W}}1{{#else}}y{{/if}} /{{ W }}/ 2;\n{{#each r in W}}f();\n{{/each}}g({{ W }});</script>",
     "<script>x = 1 /\"javascript\"/ 2;\ng(\"javascript\");</script>"},
    {"a list with a comma between items",
     "<script>a = [{{#each r in W}}{n: {{ r }}}{{#if not r.__last}},{{/if}}{{/each}}] / 1;</script>",
     "<script>a = [] / 1;</script>"},
};

// Where the lexer cannot know what a browser reads, the template is refused.
const ErrorCase kScriptErrors[] = {
    {"<script>f = function () {} / 2</script>",
     "1:29: a \"/\" that may divide or start a regular expression: the engine cannot tell which "
     "(put the operand in parentheses, or end the statement with \";\")"},
    {"<script>f = function () {} /{{ W }}/</script>",
     "1:29: a value after a \"/\" that may divide or start a regular expression (the value is in a script)"},
    {"<script>x = await /{{ W }}/</script>",
     "1:20: a value after a \"/\" that may divide or start a regular expression (the value is in a script)"},
    {"<a onclick=\"f(&{{ W }})\">", "1:15: a character reference cut by a value or a tag"},
    {"<a onclick=\"f(&q{{ W }})\">", "1:15: a character reference cut by a value or a tag"},
    {"<a onclick=\"x = 1 &hellip; {{ W }}\">",
     "1:19: a character reference in script code that stands for a character the engine cannot class"},
    {"<script>{{#if W}}x = 1{{/if}} / 2</script>",
     "1:32: a \"/\" that may divide or start a regular expression: the engine cannot tell which "
     "(put the operand in parentheses, or end the statement with \";\")"},
    {"<script>{{#each r in W}}/a/{{/each}}</script>",
     "1:26: a \"/\" that may divide or start a regular expression: the engine cannot tell which "
     "(put the operand in parentheses, or end the statement with \";\")"},
    {"<script>x;\n{{#each r in W}}--> `{{/each}}</script>",
     "2:19: a \"-->\" that may or may not begin a line, so may or may not begin a comment"},
    {"<script>x = ((((((((((((((((((((((((((((((((((1))))))))))))))))))))))))))))))))</script>",
     "1:45: brackets nested more than 32 deep in a script"},
};

TEST_F(Tpl, ScriptLexerReadsAsBrowsersDo) {
  // W has nothing that needs escaping, so the quotes around it tell how the lexer judged a place:
  // present where an operand stands in code, absent inside a string or a regular expression. W has
  // no children either, so the loops over it in these tables run zero times.
  for (auto [k, v] : {std::pair{"W", "javascript"}, {"X", "</script>\\\"'"}}) set(k, v);
  for (const RenderCase &c : kScripts) {
    SCOPED_TRACE(c.what);
    // After (a) a slash divides, so the value behind it must come out quoted; after the condition
    // of an if the same slash opens a regular expression, and the value stays bare.
    EXPECT_EQ(render(c.tpl), c.want);
  }
  // Some of these rows insert no value at all, such as the function expression followed by / 2.
  // They are refused all the same, because one slash read wrongly would change what the lexer
  // makes of the quotes after it.
  for (const ErrorCase &c : kScriptErrors) {
    SCOPED_TRACE(c.tpl);
    // In the row of nested brackets 12 characters come first, then the 32 brackets that are
    // allowed, so the refused one, the 33rd, is at column 45.
    EXPECT_EQ(parse_error(c.tpl), std::string("t.tpl:") + c.want);
  }
}

// Columns count characters, not bytes: in the row that begins with two letters of two bytes, nope
// is reported at column 10, where a byte count would give 12. An unclosed block is reported at its
// opening tag, and with two blocks open it is the inner one that is named.
const ErrorCase kParseErrors[] = {
    {"a\n  {{ x", "2:3: \"{{\" without a closing \"}}\""},
    {"{{#if x}}\n", "1:1: {{#if}} is not closed"},
    {"\n{{#each r in X}}\n {{#escape esc}}", "3:2: {{#escape}} is not closed"},
    {"\n\n{{/each}}", "3:1: {{/each}} without a matching opening tag"},
    {"{{#if a}}\n{{/each}}", "2:1: {{/each}} without a matching opening tag"},
    {"{{#escape up}}{{/escape}}", "1:11: \"up\" is not an escaping function"},
    {"{{#escape bold}}{{/escape}}", "1:11: \"bold\" is not an escaping function"},
    {"{{#escape nope}}{{/escape}}", "1:11: unknown function \"nope\""},
    {"{{#escape}}{{/escape}}", "1:1: expected {{#escape FUNCTION}}"},
    {"\xc3\xa9\xc3\xa9{{ x | nope }}", "1:10: unknown function \"nope\""},
    {"{{ x | }}", "1:6: expected a function name after \"|\""},
    {"{{ x | raw | up }}", "1:14: \"raw\" must end the pipe"},
    {"{{ a b }}", "1:6: expected \"|\" before \"b\""},
    {"{{ a..b }}", "1:4: invalid path \"a..b\""},
    {"{{ | x }}", "1:4: an insertion needs a path or a quoted literal"},
    {"{{ }}", "1:1: empty tag"},
    {"{{#each in X}}{{/each}}", "1:1: expected {{#each NAME in PATH}}"},
    {"{{#each a.b in X}}{{/each}}", "1:1: expected {{#each NAME in PATH}}"},
    {"{{#else}}", "1:1: {{#else}} outside {{#if}} or {{#each}}"},
    {"{{#if a}}{{#else}}{{#else}}{{/if}}", "1:19: a second {{#else}} in one block"},
    {"{{#if a}}{{#else}}{{#elif b}}{{/if}}", "1:19: {{#elif}} after {{#else}}"},
    {"{{#each r in a}}{{#elif b}}{{/each}}", "1:17: {{#elif}} outside {{#if}}"},
    {"{{#else x}}", "1:1: {{#else}} takes no argument"},
    {"x {{ \"abc }}", "1:6: unterminated string literal"},
    {"{{#loop x}}", "1:1: unknown block \"#loop x\""},
    {"{{/fi}}", "1:1: unknown closing tag \"{{/fi}}\""},
    {"{{#if}}{{/if}}", "1:6: {{#if}} needs a condition"},
    {"{{#if a ==}}{{/if}}", "1:11: a comparison needs a path or a quoted literal"},
    {"{{#if a = b}}{{/if}}", "1:9: unexpected \"=\" in the condition of {{#if}}"},
    {"{{#if a b}}{{/if}}", "1:9: unexpected \"b\" in the condition of {{#if}}"},
    {"{{#include x.tpl}}", "1:1: expected {{#include \"FILE\"}}"},
};

TEST_F(Tpl, ParseErrorsNameFileLineAndColumn) {
  for (const ErrorCase &c : kParseErrors) {
    SCOPED_TRACE(c.tpl);
    // parse_error makes a new context for the row, so a block left open by one template cannot
    // reach into the next.
    EXPECT_EQ(parse_error(c.tpl), std::string("t.tpl:") + c.want);
  }
  // A NUL byte cuts nothing silently; the tables above hold C strings.
  const std::string nul("ab\ncd\0{{ x }}", 13);
  fresh();
  // A null name is accepted, and the message then shows a fixed word in angle brackets in its
  // place.
  KELERR *err = parse(nul, nullptr);
  EXPECT_EQ(error_message(err), "<string>:2:3: NUL byte in the template");
  kerr_ignore(&err);
  // Nothing of the failed templates was kept.
  EXPECT_EQ(rendered(), "");
}

TEST_F(Tpl, NestingIsBounded) {
  std::string deep;
  // Openers come first and then as many closers, so the deepest block sits in the middle of the
  // string. The limit itself must still be accepted.
  for (int i = 0; i < TPL_MAX_NESTING; i++) deep += "{{#if A}}";
  for (int i = 0; i < TPL_MAX_NESTING; i++) deep += "{{/if}}";
  set("A", "1");
  // The blocks are empty, so the x after them is the whole output; it also shows that the closers
  // brought the parser back to the top level.
  EXPECT_EQ(render(deep + "x"), "x");
  std::string with_else = deep;
  // An opening tag here is nine characters long, so this offset, 200 times 9 or 1800, is the point
  // between the last opener and the first closer.
  with_else.insert(TPL_MAX_NESTING * 9, "{{#else}}");
  EXPECT_EQ(render(with_else), "") << "an else at the deepest level is no new block";
  // One opener more makes 201, and the refused one begins after 200 tags of nine characters, at
  // column 1801. The closer that is missing for it plays no part, as the parser has stopped by
  // then.
  EXPECT_EQ(parse_error("{{#if A}}" + deep), "t.tpl:1:1801: blocks nested deeper than 200 levels");
}

TEST_F(Tpl, ParsingAFile) {
  set("Name", "W");
  // The first line is sound and the second is not, so the failure comes after some of the file has
  // been read. Column 8 is where nope starts on the second line.
  std::string path = file("page.tpl", "a{{ Name }}\n{{ x | nope }}");
  KELERR *err = tpl_parse_file(tpl, path.c_str());
  EXPECT_EQ(error_message(err), path + ":2:8: unknown function \"nope\"");
  kerr_ignore(&err);
  // Goes into the same context as the failed parse. Had the first line of page.tpl been kept, its
  // output would stand before the aW expected below.
  ASSERT_EQ(tpl_parse_file(tpl, file("ok.tpl", "a{{ Name }}").c_str()), nullptr);
  EXPECT_EQ(rendered(), "aW");

  err = tpl_parse_file(tpl, "/nonexistent/dir/page.tpl");
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  // Finding the text at position 0 makes this a test for a prefix; what follows the colon is not
  // compared.
  EXPECT_EQ(error_message(err).rfind("Unable to open template file /nonexistent/dir/page.tpl: ", 0), 0u)
      << error_message(err);
  kerr_ignore(&err);

  // A null path is a mistake of the caller and gives an assertion error instead of an I/O error.
  err = tpl_parse_file(tpl, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  EXPECT_EQ(error_message(err), "tpl_parse_file: null argument");
  kerr_ignore(&err);
  // Two more calls have failed since the last good parse, and its template still renders: a failed
  // call leaves the context usable.
  EXPECT_EQ(rendered(), "aW");
}

TEST_F(Tpl, Includes) {
  set("T", "<t>");
  set("J", "javascript:x");
  set("Rows.a", "1");
  set("Rows.b", "2");
  // Ends inside a quoted href that the including page completes. J can be checked as a URL there
  // just because the parser carries its context out of the included file.
  file("parts/head.tpl", "<title>{{ T }}</title>\n<a href=\"");
  // The path is taken from parts/, the directory of this file, and not from that of the page; one
  // step up leads to the common.tpl beside the page.
  file("parts/foot.tpl", "{{#include \"../common.tpl\"}}");
  file("common.tpl", "<i>{{ T }}</i>");
  // r is not in the tree: it is the loop variable of the page, which includes this file inside its
  // loop.
  file("row.tpl", "<li>{{ r }}</li>");
  std::string page = file("page.tpl",
                          "{{#include \"parts/head.tpl\"}}{{ J }}\">x</a>\n"
                          "{{#each r in Rows}}{{#include \"row.tpl\"}}{{/each}}"
                          "{{#include \"parts/foot.tpl\"}}");
  // J follows the open href of head.tpl and so becomes #. One include in the loop body gives both
  // list items, and T is escaped in head.tpl and in common.tpl alike.
  const char *want = "<title>&lt;t&gt;</title>\n<a href=\"#\">x</a>\n<li>1</li><li>2</li><i>&lt;t&gt;</i>";
  ASSERT_EQ(tpl_parse_file(tpl, page.c_str()), nullptr);
  EXPECT_EQ(rendered(), want) << "the context goes on across files; a loop name reaches into them";

  // From memory, includes are resolved against the directory of the name.
  fresh();
  std::string text = "{{#include \"common.tpl\"}}";
  // The name is the path of page.tpl, but the text is not that file's content: the name gives the
  // directory for the include.
  ASSERT_EQ(tpl_parse_string(tpl, page.c_str(), text.data(), text.size()), nullptr);
  EXPECT_EQ(rendered(), "<i>&lt;t&gt;</i>");

  // Errors name the file they are found in, and where it was included.
  file("bad.tpl", "ok\n  {{ x | nope }}");
  file("uses_bad.tpl", "\n {{#include \"bad.tpl\"}}");
  EXPECT_EQ(parse_error("{{#include \"" + dir + "/uses_bad.tpl\"}}"),
            dir + "/bad.tpl:2:10: unknown function \"nope\"");
  // A file that cannot be opened has no position of its own, so the message begins with the
  // include tag that named it, at column 2 after the x.
  KELERR *err = parse("x{{#include \"" + dir + "/none.tpl\"}}");
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  EXPECT_EQ(error_message(err).rfind("t.tpl:1:2: Unable to open template file " + dir + "/none.tpl: ", 0), 0u)
      << error_message(err);
  kerr_ignore(&err);

  file("a.tpl", "{{#include \"b.tpl\"}}");
  file("b.tpl", "x\n{{#include \"a.tpl\"}}");
  EXPECT_EQ(parse_error("{{#include \"" + dir + "/a.tpl\"}}"),
            dir + "/b.tpl:2:1: include cycle: " + dir + "/a.tpl -> " + dir + "/b.tpl -> " + dir + "/a.tpl");
}

TEST_F(Tpl, IncludeDepthIsBounded) {
  // A chain of files below the template parsed, the last one as deep as
  // allowed.
  const std::string last = "f" + std::to_string(TPL_MAX_INCLUDE_DEPTH - 1) + ".tpl";
  // With a limit of 16 this writes f0.tpl to f14.tpl, each naming its successor; f15.tpl, the last
  // one, is written after the loop.
  for (int i = 0; i + 1 < TPL_MAX_INCLUDE_DEPTH; i++)
    file("f" + std::to_string(i) + ".tpl", "{{#include \"f" + std::to_string(i + 1) + ".tpl\"}}");
  file(last, "end");
  std::string root = "{{#include \"" + dir + "/f0.tpl\"}}";
  fresh();
  KELERR *err = parse(root);
  EXPECT_EQ(err, nullptr) << error_message(err);
  kerr_ignore(&err);
  // Sixteen files lie below the template given as a string, which is not counted itself. The text
  // of the deepest is the whole output, as the others hold nothing but their include.
  EXPECT_EQ(rendered(), "end");
  // Overwrites the deepest file, so that it now asks for a seventeenth.
  file(last, "{{#include \"deeper.tpl\"}}");
  // The file exists, so the refusal must come from the depth and not from a failed open.
  file("deeper.tpl", "end");
  // The error is placed in f15.tpl, at the tag that goes one step too far, and not in the template
  // where the chain began.
  EXPECT_EQ(parse_error(root), dir + "/" + last + ":1:1: includes nested deeper than 16 files");
}

TEST_F(Tpl, LaterTemplatesAreAppended) {
  set("Name", "W");
  ASSERT_EQ(parse("a{{ Name }}"), nullptr);
  // There is no fresh() in between, so the second parse adds its nodes behind those of the first.
  ASSERT_EQ(parse("b"), nullptr);
  // Renders by hand because rendered() does not give back the number of pieces.
  Collector c;
  ASSERT_EQ(tpl_render(tpl, &c, collect), nullptr);
  EXPECT_EQ(c.text, "aWb");
  EXPECT_EQ(c.pieces, 3) << "one piece per text and insertion";
  // A parsed template renders again, against the tree as it is now.
  set("Name", "X");
  // Nothing was parsed again: the new value shows that a path is looked up while rendering and not
  // while parsing.
  EXPECT_EQ(rendered(), "aXb");
}

TEST_F(Tpl, ErrorsStopTheRenderingAndCarryTheirTrace) {
  set("V", "v");
  // broken is called inside the if block, after three pieces have gone out; the c behind the block
  // must not follow them.
  ASSERT_EQ(parse("a{{ V }}b{{#if V}}{{ V | broken }}{{/if}}c"), nullptr);
  Collector c;
  KELERR *err = tpl_render(tpl, &c, collect);
  EXPECT_TRUE(kerr_match(err, KERR_SYSTEM));
  // The trace starts where the error was raised. The nodes frame appears twice, once for the body
  // of the if and once for the top level, so the number of these frames follows the nesting of the
  // template.
  EXPECT_EQ(error_frames(err), (std::vector<std::string>{"tests:broken", "tpl/render:var", "tpl/render:nodes",
                                                         "tpl/render:nodes", "tpl/render:tpl_render"}));
  kerr_ignore(&err);
  // What reached the callback before the error is not taken back, so a caller can be left with
  // part of a page.
  EXPECT_EQ(c.text, "avb");

  // A new Collector resets text and counter; otherwise the pieces counted in the first run would
  // keep fail_at from matching.
  c = Collector();
  // Piece 0 is the text a and piece 1 the value of V, so the callback fails before the rendering
  // gets to broken.
  c.fail_at = 1;
  err = tpl_render(tpl, &c, collect);
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  kerr_ignore(&err);
  EXPECT_EQ(c.text, "a");
  // The refused piece is counted, and no call comes after it.
  EXPECT_EQ(c.pieces, 2);

  // A parse error is recorded where it is found and passed on from there.
  fresh();
  // Two blocks are open at the error, yet tag and parse occur once in the trace: nested blocks
  // leave no extra frames here, unlike in the renderer's trace above.
  err = parse("{{#each r in R}}{{#if r}}{{ r | nope }}{{/if}}{{/each}}");
  EXPECT_EQ(error_frames(err),
            (std::vector<std::string>{"tpl/parse:insertion", "tpl/parse:tag", "tpl/parse:parse",
                                      "tpl/parse:parse_into", "tpl/parse:tpl_parse_string"}));
  kerr_ignore(&err);
  // An include that cannot be read fails in the file reader, named as such.
  err = parse("{{#include \"/nonexistent/none.tpl\"}}");
  // The trace begins in the file reader and passes through include, and from tag on it takes the
  // same way out as the error before.
  EXPECT_EQ(error_frames(err),
            (std::vector<std::string>{"tpl/source:read_file", "tpl/parse:include", "tpl/parse:tag",
                                      "tpl/parse:parse", "tpl/parse:parse_into",
                                      "tpl/parse:tpl_parse_string"}));
  kerr_ignore(&err);
}

TEST_F(Tpl, ReRegistrationAppliesToLaterTemplates) {
  set("V", "v");
  // f stands in a pipe and e in a region, two ways in which a template names a function. The
  // semicolon separates the two parses in the output.
  const std::string text = "{{ V | f }}{{#escape e}}{{ V }}{{/escape}};";
  ASSERT_EQ(tpl_register_strfunc(tpl, "f", up), nullptr);
  ASSERT_EQ(tpl_register_esc_strfunc(tpl, "e", wrap), nullptr);
  ASSERT_EQ(parse(text), nullptr);
  // Both names get another function between the parses: f goes from up to wrap, and e from wrap to
  // quote.
  ASSERT_EQ(tpl_register_strfunc(tpl, "f", wrap), nullptr);
  ASSERT_EQ(tpl_register_esc_strfunc(tpl, "e", quote), nullptr);
  ASSERT_EQ(parse(text), nullptr);
  // The first half still gives V and [v] from the old functions, and the second gives [v] and 'v'
  // from the new ones, all in a single rendering. A function is thus bound when the template is
  // parsed.
  EXPECT_EQ(rendered(), "V[v];[v]'v';");

  // An empty name could not be written in a pipe, and raw is a word of the template language
  // itself, so registration refuses both.
  for (const char *bad : {"", "raw"}) {
    KELERR *err = tpl_register_strfunc(tpl, bad, up);
    EXPECT_TRUE(kerr_match(err, KERR_ASSERT)) << bad;
    kerr_ignore(&err);
  }
}

TEST_F(Tpl, DumpDescribesEveryNode) {
  // Its nodes appear indented below the include in the dump, with line numbers that begin at 1
  // again.
  file("inc.tpl", "<b>{{ \"x\" }}</b>");
  ASSERT_EQ(parse("<h1>{{ T | up }}</h1>\n"
                  "{{#if not A == \"1\"}}\n{{ \"x\" | esc }}{{#elif B}}<a href=\"{{ B }}\">{{#else}}no{{/if}}\n"
                  "{{#each r in Rows}}{{#escape esc}}{{ r.__name }}{{/escape}}{{#else}}-{{/each}}{{! bye }}"
                  "<script>x={{ T | raw }};{{ T }}</script>{{#include \"" +
                  dir + "/inc.tpl\"}}"),
            nullptr);
  Collector c;
  ASSERT_EQ(tpl_dump(tpl, &c, collect), nullptr);
  // The number after the kind is the line where the node starts, and nested nodes are indented by
  // two spaces. Brackets hold the escapes that the engine adds: the loop name shows the region's
  // esc, while the pipes ending in esc and raw have none, as the template chose for itself. Quotes
  // and newlines in a text are written as backslash escapes, which keeps a node on one line.
  EXPECT_EQ(c.text,
            "text 1: \"<h1>\"\n"
            "var 1: T | up [html]\n"
            "text 1: \"</h1>\\n\"\n"
            "if 2: not A == \"1\"\n"
            "  text 2: \"\\n\"\n"
            "  var 3: \"x\" | esc\n"
            "elif 3: B\n"
            "  text 3: \"<a href=\\\"\"\n"
            "  var 3: B [url check, html]\n"
            "  text 3: \"\\\">\"\n"
            "else 3\n"
            "  text 3: \"no\"\n"
            "text 3: \"\\n\"\n"
            "each 4: r in Rows\n"
            "  escape 4: esc\n"
            "    var 4: r.__name [esc]\n"
            "else 4\n"
            "  text 4: \"-\"\n"
            "comment 4: bye\n"
            "text 4: \"<script>x=\"\n"
            "var 4: T | raw\n"
            "text 4: \";\"\n"
            "var 4: T [js value]\n"
            "text 4: \"</script>\"\n"
            "include 4: \"" + dir + "/inc.tpl\"\n"
            "  text 1: \"<b>\"\n"
            "  var 1: \"x\" [html]\n"
            "  text 1: \"</b>\"\n");
}

TEST_F(Tpl, DestroyAcceptsNull) {
  TPLPARSE *none = nullptr;
  // There are two kinds of null to accept: a pointer to a null context here, and no pointer at all
  // in the next call.
  tpl_destroy(&none);
  tpl_destroy(nullptr);
  tpl_destroy(&tpl);
  // The destroy call resets the pointer, and so the second destroy in TearDown finds null instead
  // of a freed context.
  EXPECT_EQ(tpl, nullptr);
}

}  // namespace
