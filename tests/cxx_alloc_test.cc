// The allocation-failure hook reaches the library's C++ allocations too:
// failing the k-th allocation, for every k, drives the template engine and
// the debug view through their std::bad_alloc paths, each of which must end
// in KERR_NOMEM and leak nothing (the sanitizer run checks the leaks).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "cgi/cgi.h"
#include "support/emu.h"
#include "support/errors.h"

using kel_test::Emu;
using kel_test::error_message;

namespace {

KELERR *collect(void *ctx, const char *text) {
  static_cast<std::string *>(ctx)->append(text);
  return nullptr;
}

KELERR *bracket(const char *in, char **out) {
  *out = static_cast<char *>(malloc(strlen(in) + 3));
  if (*out == nullptr) return kerr_raisef("bracket", "test", 0, KERR_NOMEM, "no memory");
  *out[0] = '\0';
  strcat(strcat(strcat(*out, "["), in), "]");
  return nullptr;
}

// Runs step once as it is, counting its allocations, then once with each
// of them failing in turn (and, when sticky, every later one as well).
// step returns null or a KERR_NOMEM error every time, and succeeds when
// nothing fails; a std::bad_alloc that escaped would end the process.
// Returns the messages of the errors.
template <typename Step>
std::set<std::string> fail_each_allocation(bool sticky, Step step) {
  long before = kel_alloc_count();
  KELERR *err = step();
  long count = kel_alloc_count() - before;
  EXPECT_EQ(err, nullptr) << error_message(err);
  kerr_ignore(&err);
  EXPECT_GT(count, 0);
  std::set<std::string> messages;
  for (long k = 1; k <= count; k++) {
    kel_alloc_fail_at(k, sticky);
    err = step();
    kel_alloc_fail_at(0, 0);
    if (err == nullptr) continue;
    EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << "k=" << k << ": " << error_message(err);
    messages.insert(error_message(err));
    kerr_ignore(&err);
  }
  // Leave the results of a complete run behind for the caller to check.
  err = step();
  EXPECT_EQ(err, nullptr) << error_message(err);
  kerr_ignore(&err);
  return messages;
}

class CxxAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/cxx_alloc_test.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path = name;
    std::ofstream(path) << "{{#each i in List}}<li>{{ i | bracket }}</li>{{/each}}"
                           "{{#if Show}} shown{{/if}}{{ \"literal text\" }}";
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    for (auto [k, v] : {std::pair{"List.a", "o&ne"}, {"List.b", "two"}, {"Show", "1"}})
      ASSERT_EQ(hdf_set_value(hdf, k, v), nullptr);
  }
  void TearDown() override {
    kel_alloc_fail_at(0, 0);
    hdf_destroy(&hdf);
    unlink(path.c_str());
  }
  std::string path;
  HDF *hdf = nullptr;
};

TEST_F(CxxAlloc, TemplateEngineFailsWithNomemAtEveryAllocation) {
  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky" : "single");
    std::string page, dump;
    auto messages = fail_each_allocation(sticky, [&]() -> KELERR * {
      page.clear();
      dump.clear();
      TPLPARSE *tpl = nullptr;
      KELERR *err = tpl_init(&tpl, hdf);
      if (!err) err = tpl_register_strfunc(tpl, "bracket", bracket);
      if (!err) err = tpl_parse_file(tpl, path.c_str());
      if (!err) err = tpl_render(tpl, &page, collect);
      if (!err) err = tpl_dump(tpl, &dump, collect);
      tpl_destroy(&tpl);
      return err;
    });
    EXPECT_EQ(page, "<li>[o&amp;ne]</li><li>[two]</li> shownliteral text");
    EXPECT_NE(dump, "");
    if (sticky) continue;  // a sticky failure leaves only the preallocated error
    const std::string wants[] = {"Unable to register string function bracket",
                                 "Unable to parse template file " + path,
                                 "Unable to render template", "Unable to dump template"};
    for (const std::string &want : wants)
      EXPECT_EQ(messages.count(want), 1u) << want;
  }
}

class DebugView : public ::testing::Test {
 protected:
  void SetUp() override {
    emu.install();
    emu.env = {{"QUERY_STRING", "debug=pw&q=1"}, {"SERVER_NAME", "example.org"}};
  }
  void TearDown() override {
    kel_alloc_fail_at(0, 0);
    Emu::uninstall();
  }
  // One request with the debug switch on and the given password set to
  // the "pw" that the query carries, displaying an empty template.
  auto display(const char *password_key) {
    return [this, password_key]() -> KELERR * {
      emu.out.clear();
      CGI *cgi = nullptr;
      KELERR *err = cgi_init(&cgi, nullptr);
      if (!err) err = hdf_set_value(cgi->hdf, "Config.DebugEnabled", "1");
      if (!err) err = hdf_set_value(cgi->hdf, password_key, "pw");
      if (!err) err = cgi_display(cgi, "/dev/null");
      cgi_destroy(&cgi);
      return err;
    };
  }
  Emu emu;
};

// cgi_output's debug view copies the tree without the passwords and lists
// the environment; both use C++ containers, and their failures are passed
// on as KERR_NOMEM.
TEST_F(DebugView, OutputViewFailsWithNomemAtEveryAllocation) {
  auto messages = fail_each_allocation(false, display("Config.DebugPassword"));
  EXPECT_NE(emu.out.find("SERVER_NAME = example.org<br>"), std::string::npos) << emu.out;
  for (const char *want : {"Unable to copy the tree for its dump", "Unable to list the environment"})
    EXPECT_EQ(messages.count(want), 1u) << want;
}

// The dump mode of cgi_display writes what it could make of the tree and
// the template and ignores its own errors; a failure inside it must still
// be caught there (an escaping std::bad_alloc would end the process).
TEST_F(DebugView, DumpModeSurvivesEveryFailingAllocation) {
  fail_each_allocation(false, display("Config.DumpPassword"));
  EXPECT_NE(emu.out.find("CGI.ServerName = example.org"), std::string::npos) << emu.out;
}

}  // namespace
