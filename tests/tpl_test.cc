// The template engine on its own: rendering against a tree, pipes and
// escape regions, parse errors with file and line, the dump, and errors
// from string functions and from the output callback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "tpl/tpl.h"
#include "util/kel_util.h"

using kel_test::error_message;

namespace {

KELERR *up(const char *in, char **out) {
  *out = strdup(in);
  for (char *p = *out; *p; p++) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return nullptr;
}

KELERR *wrap(const char *in, char **out) {
  *out = strdup(("[" + std::string(in) + "]").c_str());
  return nullptr;
}

KELERR *esc(const char *in, char **out) {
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

KELERR *quote(const char *in, char **out) {
  *out = strdup(("'" + std::string(in) + "'").c_str());
  return nullptr;
}

KELERR *broken(const char *, char **) {
  return kerr_raisef("broken", "tests", 1, KERR_SYSTEM, "broken function");
}

struct Collector {
  std::string text;
  int pieces = 0;
  int fail_at = -1;  // piece index whose callback fails
};

KELERR *collect(void *ctx, const char *text) {
  Collector *c = static_cast<Collector *>(ctx);
  if (c->pieces++ == c->fail_at)
    return kerr_raisef("collect", "tests", 1, KERR_IO, "output failed");
  c->text += text;
  return nullptr;
}

class Tpl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    ASSERT_EQ(tpl_init(&tpl, hdf), nullptr);
    ASSERT_EQ(tpl_register_strfunc(tpl, "up", up), nullptr);
    ASSERT_EQ(tpl_register_strfunc(tpl, "wrap", wrap), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "esc", esc), nullptr);
    ASSERT_EQ(tpl_register_esc_strfunc(tpl, "quote", quote), nullptr);
    ASSERT_EQ(tpl_register_strfunc(tpl, "broken", broken), nullptr);
  }
  void TearDown() override {
    tpl_destroy(&tpl);
    hdf_destroy(&hdf);
    for (const std::string &p : files) unlink(p.c_str());
  }
  std::string file(const std::string &text) {
    char path[] = "/tmp/tpl_test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    files.push_back(path);
    return path;
  }
  void set(const char *key, const char *value) {
    ASSERT_EQ(hdf_set_value(hdf, key, value), nullptr);
  }
  // Parses text into a fresh context and renders it.
  std::string render(const std::string &text) {
    tpl_destroy(&tpl);
    SetUp_context();
    KELERR *err = tpl_parse_file(tpl, file(text).c_str());
    EXPECT_EQ(err, nullptr) << error_message(err);
    kerr_ignore(&err);
    Collector c;
    err = tpl_render(tpl, &c, collect);
    EXPECT_EQ(err, nullptr) << error_message(err);
    kerr_ignore(&err);
    return c.text;
  }
  void SetUp_context() {
    EXPECT_EQ(tpl_init(&tpl, hdf), nullptr);
    tpl_register_strfunc(tpl, "up", up);
    tpl_register_strfunc(tpl, "wrap", wrap);
    tpl_register_esc_strfunc(tpl, "esc", esc);
    tpl_register_esc_strfunc(tpl, "quote", quote);
    tpl_register_strfunc(tpl, "broken", broken);
  }
  HDF *hdf = nullptr;
  TPLPARSE *tpl = nullptr;
  std::vector<std::string> files;
};

struct RenderCase {
  const char *what;
  const char *tpl;
  const char *want;
};

const RenderCase kRenderCases[] = {
    {"text and a value", "Hello {{ Name }}!\n", "Hello World!\n"},
    {"spaces inside the braces are optional", "{{Name}}", "World"},
    {"missing value inserts nothing", "[{{ Nope.Not.Here }}]", "[]"},
    {"pipe", "{{ Name | up }}", "WORLD"},
    {"pipes run left to right", "{{ Name | up | wrap }}", "[WORLD]"},
    {"quoted literal", "{{ \"a \\\"b\\\" <c>\" | esc }}", "a \"b\" &lt;c&gt;"},
    {"if true", "{{#if Flag.Yes}}yes{{#else}}no{{/if}}", "yes"},
    {"if on 0", "{{#if Flag.Zero}}yes{{#else}}no{{/if}}", "no"},
    {"if on empty", "{{#if Flag.Empty}}yes{{#else}}no{{/if}}", "no"},
    {"if on missing, no else", "<{{#if Flag.Missing}}yes{{/if}}>", "<>"},
    {"if on a node without value", "{{#if Rows}}yes{{#else}}no{{/if}}", "no"},
    {"each: value, name, child",
     "{{#each r in Rows}}[{{ r.__name }}={{ r }}:{{ r.Sub }}]{{/each}}",
     "[a=1:x][b=2:][c=3:]"},
    {"nested each over the loop child",
     "{{#each r in Rows}}{{ r.__name }}({{#each s in r}}{{ s.__name }}{{/each}}){{/each}}",
     "a(SubOn)b()c(On)"},
    {"if on a loop child",
     "{{#each r in Rows}}{{#if r.On}}{{ r }}{{#else}}-{{/if}}{{/each}}", "1-3"},
    {"each over a missing node", "<{{#each r in Nope}}x{{/each}}>", "<>"},
    {"escape region escapes plain insertions once",
     "{{#escape esc}}{{ V }}|{{ V | esc }}|{{ V | up }}|{{ V | quote }}{{/escape}}{{ V }}",
     "&lt;x&gt;|&lt;x&gt;|&lt;X&gt;|'<x>'<x>"},
    {"innermost escape region wins",
     "{{#escape esc}}{{#escape quote}}{{ V }}{{/escape}}{{ V }}{{/escape}}",
     "'<x>'&lt;x&gt;"},
    {"comments vanish", "a{{! note {with} braces }}b", "ab"},
    {"text is copied as it stands", "{ } }} {x}\n\t", "{ } }} {x}\n\t"},
};

TEST_F(Tpl, Render) {
  set("Name", "World");
  set("Flag.Yes", "yes");
  set("Flag.Zero", "0");
  set("Flag.Empty", "");
  set("Rows.a", "1");
  set("Rows.a.Sub", "x");
  set("Rows.a.On", "1");
  set("Rows.b", "2");
  set("Rows.c", "3");
  set("Rows.c.On", "1");
  set("V", "<x>");
  for (const RenderCase &c : kRenderCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(c.tpl), c.want);
  }
}

struct ParseErrorCase {
  const char *tpl;
  const char *want;  // after "PATH:"
};

const ParseErrorCase kParseErrors[] = {
    {"a\n{{ x", "2: \"{{\" without a closing \"}}\""},
    {"{{#if x}}\n", "1: {{#if}} is not closed"},
    {"\n{{#each r in X}}\n{{#escape esc}}", "3: {{#escape}} is not closed"},
    {"\n\n{{/each}}", "3: {{/each}} without a matching opening tag"},
    {"{{#if a}}\n{{/each}}", "2: {{/each}} without a matching opening tag"},
    {"{{#escape up}}{{/escape}}", "1: \"up\" is not an escaping function"},
    {"{{#escape nope}}{{/escape}}", "1: unknown function \"nope\""},
    {"{{ x | nope }}", "1: unknown function \"nope\""},
    {"{{ x | }}", "1: unknown function \"\""},
    {"{{#each in X}}{{/each}}", "1: expected {{#each NAME in PATH}}"},
    {"{{#each a.b in X}}{{/each}}", "1: expected {{#each NAME in PATH}}"},
    {"{{#else}}", "1: {{#else}} outside {{#if}}"},
    {"{{#if a}}{{#else}}{{#else}}{{/if}}", "1: {{#else}} outside {{#if}}"},
    {"{{ \"abc }}", "1: unterminated string literal"},
    {"{{#loop x}}", "1: unknown block \"#loop x\""},
    {"{{ a b }}", "1: invalid path \"a b\""},
    {"{{ a..b }}", "1: invalid path \"a..b\""},
    {"{{/fi}}", "1: unknown closing tag \"{{/fi}}\""},
    {"{{#if}}{{/if}}", "1: {{#if}} needs a path"},
};

TEST_F(Tpl, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 200; i++) deep += "{{#if A}}";
  for (int i = 0; i < 200; i++) deep += "{{/if}}";
  set("A", "1");
  EXPECT_EQ(render(deep + "x"), "x");
  std::string with_else = deep;
  with_else.insert(200 * 9, "{{#else}}");
  EXPECT_EQ(render(with_else), "") << "an else at the deepest level is no new block";
  KELERR *err = tpl_parse_file(tpl, file("{{#if A}}" + deep).c_str());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(error_message(err).find(":1: blocks nested deeper than 200 levels"),
            std::string::npos)
      << error_message(err);
  kerr_ignore(&err);
}

TEST_F(Tpl, ParseErrorsNameFileAndLine) {
  for (const ParseErrorCase &c : kParseErrors) {
    SCOPED_TRACE(c.tpl);
    std::string path = file(c.tpl);
    KELERR *err = tpl_parse_file(tpl, path.c_str());
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(kerr_match(err, KERR_PARSE));
    EXPECT_EQ(error_message(err), path + ":" + c.want);
    kerr_ignore(&err);
  }
  // Nothing of the failed files was kept.
  Collector c;
  ASSERT_EQ(tpl_render(tpl, &c, collect), nullptr);
  EXPECT_EQ(c.text, "");
}

TEST_F(Tpl, MissingFileIsAnIoErrorWithThePath) {
  KELERR *err = tpl_parse_file(tpl, "/nonexistent/dir/page.tpl");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  EXPECT_NE(error_message(err).find("/nonexistent/dir/page.tpl"), std::string::npos)
      << error_message(err);
  kerr_ignore(&err);
}

TEST_F(Tpl, LaterFilesAreAppended) {
  set("Name", "W");
  ASSERT_EQ(tpl_parse_file(tpl, file("a{{ Name }}").c_str()), nullptr);
  ASSERT_EQ(tpl_parse_file(tpl, file("b").c_str()), nullptr);
  Collector c;
  ASSERT_EQ(tpl_render(tpl, &c, collect), nullptr);
  EXPECT_EQ(c.text, "aWb");
  EXPECT_EQ(c.pieces, 3) << "one piece per text and insertion";
  // A parsed template renders again, against the tree as it is now.
  set("Name", "X");
  c = Collector();
  ASSERT_EQ(tpl_render(tpl, &c, collect), nullptr);
  EXPECT_EQ(c.text, "aXb");
}

TEST_F(Tpl, ErrorsStopTheRendering) {
  set("V", "v");
  ASSERT_EQ(tpl_parse_file(tpl, file("a{{ V }}b{{ V | broken }}c").c_str()), nullptr);
  Collector c;
  KELERR *err = tpl_render(tpl, &c, collect);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_SYSTEM));
  kerr_ignore(&err);
  EXPECT_EQ(c.text, "avb");

  c = Collector();
  c.fail_at = 1;
  err = tpl_render(tpl, &c, collect);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  kerr_ignore(&err);
  EXPECT_EQ(c.text, "a");
  EXPECT_EQ(c.pieces, 2);
}

TEST_F(Tpl, ReRegistrationReplacesTheFunction) {
  set("V", "v");
  ASSERT_EQ(tpl_register_strfunc(tpl, "up", wrap), nullptr);
  ASSERT_EQ(tpl_parse_file(tpl, file("{{ V | up }}").c_str()), nullptr);
  Collector c;
  ASSERT_EQ(tpl_render(tpl, &c, collect), nullptr);
  EXPECT_EQ(c.text, "[v]");
  KELERR *err = tpl_register_strfunc(tpl, "", up);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
}

TEST_F(Tpl, DumpDescribesEveryNode) {
  ASSERT_EQ(tpl_parse_file(tpl, file("<h1>{{ T | up }}</h1>\n"
                                     "{{#if A}}\n{{ \"x\" | esc }}{{#else}}no{{/if}}\n"
                                     "{{#each r in Rows}}{{#escape esc}}{{ r.__name }}"
                                     "{{/escape}}{{/each}}{{! bye }}")
                                    .c_str()),
            nullptr);
  Collector c;
  ASSERT_EQ(tpl_dump(tpl, &c, collect), nullptr);
  EXPECT_EQ(c.text,
            "text 1: \"<h1>\"\n"
            "var 1: T | up\n"
            "text 1: \"</h1>\\n\"\n"
            "if 2: A\n"
            "  text 2: \"\\n\"\n"
            "  var 3: \"x\" | esc\n"
            "else 3\n"
            "  text 3: \"no\"\n"
            "text 3: \"\\n\"\n"
            "each 4: r in Rows\n"
            "  escape 4: esc\n"
            "    var 4: r.__name\n"
            "comment 4: bye\n");
}

TEST_F(Tpl, DestroyAcceptsNull) {
  TPLPARSE *none = nullptr;
  tpl_destroy(&none);
  tpl_destroy(nullptr);
  tpl_destroy(&tpl);
  EXPECT_EQ(tpl, nullptr);
}

}  // namespace
