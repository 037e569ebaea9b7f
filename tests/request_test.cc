// Request entry: cgi_init's environment import, query, form and cookie
// decoding, and what cgi_init leaves behind when it fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "support/emu.h"
#include "support/errors.h"
#include "support/tree.h"

using kel_test::Emu;
using kel_test::Pairs;
using kel_test::tree_values;
using kel_test::value_or_missing;

namespace {

class Request : public ::testing::Test {
 protected:
  void SetUp() override {
    IgnoreEmptyFormVars = 0;
    emu.install();
  }
  void TearDown() override {
    cgi_destroy(&cgi);
    kel_alloc_fail_at(0, 0);
    IgnoreEmptyFormVars = 0;
    Emu::uninstall();
  }
  // cgi_init with the emulated environment; fails the test on error.
  void init(HDF *hdf = nullptr) {
    KELERR *err = cgi_init(&cgi, hdf);
    ASSERT_EQ(err, nullptr) << message(err);
    ASSERT_NE(cgi, nullptr);
  }
  static std::string message(KELERR *err) { return kel_test::error_message(err); }
  Emu emu;
  CGI *cgi = nullptr;
};

// ---- Environment import ----

struct EnvRow {
  std::string table, variable, name;
};

std::vector<EnvRow> load_env_rows() {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/tests/fixtures/envvars.tsv");
  std::vector<EnvRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    EnvRow r;
    std::string row;
    std::getline(fields, r.table, '\t');
    std::getline(fields, row, '\t');
    std::getline(fields, r.variable, '\t');
    std::getline(fields, r.name, '\t');
    rows.push_back(r);
  }
  return rows;
}

TEST_F(Request, ExportedTablesMatchTheDocumentedRows) {
  std::vector<EnvRow> rows = load_env_rows();
  ASSERT_EQ(rows.size(), 152u);
  size_t i = 0;
  for (const CGI_VAR *v = CGIVars; v->env_name; v++, i++) {
    ASSERT_LT(i, rows.size());
    EXPECT_EQ(rows[i].table, "CGI");
    EXPECT_EQ(rows[i].variable, v->env_name);
    EXPECT_EQ(rows[i].name, v->hdf_name);
  }
  EXPECT_EQ(i, 141u);
  for (const CGI_VAR *v = HTTPVars; v->env_name; v++, i++) {
    ASSERT_LT(i, rows.size());
    EXPECT_EQ(rows[i].table, "HTTP");
    EXPECT_EQ(rows[i].variable, v->env_name);
    EXPECT_EQ(rows[i].name, v->hdf_name);
  }
  EXPECT_EQ(i, 152u);
}

TEST_F(Request, EveryVariableLandsUnderItsNameAndTheLastSetRowWins) {
  std::map<std::string, std::string> want;
  int n = 0;
  for (const EnvRow &r : load_env_rows()) {
    std::string value = "v" + std::to_string(++n);
    emu.env[r.variable] = value;  // a repeated variable keeps its last value
    want[r.table + "." + r.name] = value;
  }
  // SSL_SERVER_KEY_SIZE stands in two rows: both keys get its one value.
  want["CGI.SSL.Server.Key.Size"] = emu.env["SSL_SERVER_KEY_SIZE"];
  emu.env.erase("HTTP_COOKIE");
  emu.env.erase("QUERY_STRING");
  want.erase("HTTP.Cookie");
  want.erase("CGI.QueryString");
  init();
  Pairs got = tree_values(cgi->hdf, "");
  std::map<std::string, std::string> got_map(got.begin(), got.end());
  EXPECT_EQ(got_map, want);
}

TEST_F(Request, ImportEdgeCases) {
  emu.env = {{"SSL_PROTOCOL", "TLSv1.2"},
             {"SSL_PROTOCOL_VERSION", "TLSv1.3"},
             {"HTTP_SOAPACTION", "urn:x"},
             {"QUERY_STRING", ""},
             {"REMOTE_USER", ""}};
  init();
  EXPECT_EQ(value_or_missing(cgi->hdf, "CGI.SSL.Protocol"), "TLSv1.3");
  EXPECT_EQ(value_or_missing(cgi->hdf, "HTTP.Soap.Action"), "urn:x");
  EXPECT_EQ(value_or_missing(cgi->hdf, "CGI.QueryString"), "");
  EXPECT_EQ(value_or_missing(cgi->hdf, "CGI.RemoteUser"), "");
  EXPECT_EQ(hdf_get_obj(cgi->hdf, "Query"), nullptr);
  EXPECT_EQ(hdf_get_obj(cgi->hdf, "Cookie"), nullptr);
}

// Without a getenv callback the import reads the process environment as
// getenv does: the first entry of a name counts, an entry without "=" is
// no variable, and the tables' order decides between spellings. A long
// environment (more entries than the import indexes) reads the same.
TEST_F(Request, ProcessEnvironmentImportsAsGetenvReadsIt) {
  Emu::uninstall();
  const std::vector<std::string> entries = {
      "SSL_PROTOCOL_VERSION=TLSv1.3", "SSL_PROTOCOL=TLSv1.2", "REMOTE_USER=first",
      "REMOTE_USER=second", "REMOTE_HOST", "HTTP_HOST=", "SSL_SERVER_KEY_SIZE=256",
      "HTTP_VIAX=no", "HTTP_VIA=proxy", "=nameless"};
  const std::map<std::string, std::string> want = {
      {"CGI.SSL.Protocol", "TLSv1.3"}, {"CGI.RemoteUser", "first"},
      {"CGI.SSL.Cipher.AlgKeySize", "256"}, {"CGI.SSL.Server.Key.Size", "256"},
      {"HTTP.Host", ""}, {"HTTP.Via", "proxy"}};
  for (int padding : {0, 100}) {
    std::vector<std::string> text = entries;
    for (int i = 0; i < padding; i++) text.push_back("KEL_PAD_" + std::to_string(i) + "=x");
    std::vector<char *> list;
    for (std::string &e : text) list.push_back(e.data());
    list.push_back(nullptr);
    char **saved = environ;
    environ = list.data();
    KELERR *err = cgi_init(&cgi, nullptr);
    environ = saved;
    ASSERT_EQ(err, nullptr) << message(err);
    Pairs got = tree_values(cgi->hdf, "");
    std::map<std::string, std::string> got_map(got.begin(), got.end());
    EXPECT_EQ(got_map, want) << padding;
    cgi_destroy(&cgi);
  }
}

TEST_F(Request, NoVariablesGiveAnEmptyTree) {
  init();
  EXPECT_EQ(hdf_obj_child(cgi->hdf), nullptr);
}

TEST_F(Request, GivenTreeIsKeptAndEnvironmentReplacesIt) {
  for (bool set : {true, false}) {
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    ASSERT_EQ(hdf_set_value(hdf, "CGI.ServerName", "given"), nullptr);
    if (set) emu.env["SERVER_NAME"] = "from-env";
    else emu.env.erase("SERVER_NAME");
    init(hdf);
    EXPECT_EQ(cgi->hdf, hdf);
    EXPECT_EQ(value_or_missing(cgi->hdf, "CGI.ServerName"), set ? "from-env" : "given");
    cgi_destroy(&cgi);
  }
}

TEST_F(Request, ErrorTypesAreRegisteredOnceWithTheirNames) {
  init();
  int finished = CGIFinished, cancelled = CGIUploadCancelled,
      not_handled = CGIParseNotHandled, too_large = CGIRequestTooLarge;
  EXPECT_NE(finished, -1);
  EXPECT_STREQ(kerr_type_name(CGIUploadCancelled), "CGIUploadCancelled");
  EXPECT_STREQ(kerr_type_name(CGIParseNotHandled), "CGIParseNotHandled");
  EXPECT_STREQ(kerr_type_name(CGIRequestTooLarge), "CGIRequestTooLarge");
  EXPECT_NE(too_large, not_handled);
  cgi_destroy(&cgi);
  cgi_destroy(&cgi);  // the second call finds null
  init();
  EXPECT_EQ(CGIFinished, finished);
  EXPECT_EQ(CGIUploadCancelled, cancelled);
  EXPECT_EQ(CGIParseNotHandled, not_handled);
  EXPECT_EQ(CGIRequestTooLarge, too_large);
  cgi_destroy(nullptr);
}

// Every allocation cgi_init makes fails in turn: the caller gets an error,
// no record, and its tree back after every failure (it destroys the tree
// itself; under ASan nothing leaks and nothing is freed twice).
TEST_F(Request, AllocationFailuresLeaveNothingBehind) {
  emu.env = {{"QUERY_STRING", "a=1&a=2&b=%41"},
             {"HTTP_COOKIE", "c=1; d=2"},
             {"SERVER_NAME", "example.org"}};
  init();  // registers the error types, which allocate once per process
  cgi_destroy(&cgi);
  bool completed = false;
  for (long k = 1; !completed && k < 1000; k++) {
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    ASSERT_EQ(hdf_set_value(hdf, "Config.X", "1"), nullptr);
    kel_alloc_fail_at(k, 1);
    KELERR *err = cgi_init(&cgi, hdf);
    kel_alloc_fail_at(0, 0);
    if (err == nullptr) {
      completed = true;
      EXPECT_EQ(value_or_missing(cgi->hdf, "Query.b"), "A");
      cgi_destroy(&cgi);
      continue;
    }
    EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << k << ": " << message(err);
    EXPECT_EQ(cgi, nullptr);
    kerr_ignore(&err);
    EXPECT_EQ(value_or_missing(hdf, "Config.X"), "1") << k;
    hdf_destroy(&hdf);
  }
  EXPECT_TRUE(completed);
}

TEST_F(Request, DebugPauseNeedsEnabledAndTheExactPassword) {
  struct Case {
    const char *enabled, *query;
  };
  const Case no_pause[] = {
      {"1", "debug_pause=Secret"}, {"1", "x=1"}, {"0", "debug_pause=secret"}};
  for (const Case &c : no_pause) {
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    hdf_set_value(hdf, "Config.DebugEnabled", c.enabled);
    hdf_set_value(hdf, "Config.DebugPassword", "secret");
    emu.env["QUERY_STRING"] = c.query;
    auto start = std::chrono::steady_clock::now();
    init(hdf);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << c.query;
    cgi_destroy(&cgi);
  }
  // The matching password holds the process: a child is still in cgi_init
  // two seconds later.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HDF *hdf = nullptr;
    hdf_init(&hdf);
    hdf_set_value(hdf, "Config.DebugEnabled", "1");
    hdf_set_value(hdf, "Config.DebugPassword", "secret");
    emu.env["QUERY_STRING"] = "debug_pause=secret";
    CGI *child = nullptr;
    cgi_init(&child, hdf);
    _exit(0);
  }
  sleep(2);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "cgi_init returned at once";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// ---- Query decoding ----

struct QueryCase {
  const char *query;
  Pairs want;  // every valued node under Query, in tree order
};

const QueryCase kQueryCases[] = {
    {"a=1&b=2", {{"Query.a", "1"}, {"Query.b", "2"}}},
    {"a=1&a=2&a=3",
     {{"Query.a", "3"}, {"Query.a.0", "1"}, {"Query.a.1", "2"}, {"Query.a.2", "3"}}},
    // The node already has a child, so no child 0 is made for its value.
    {"a=1&a.b=2&a=3", {{"Query.a", "3"}, {"Query.a.b", "2"}, {"Query.a.1", "3"}}},
    {"=x&=y", {{"Query._0", "x"}, {"Query._1", "y"}}},
    {".hidden=1", {{"Query._hidden", "1"}}},
    {"%2Ehidden=1", {}},  // decodes to a leading dot: refused, logged, skipped
    {"flag", {{"Query.flag", ""}}},
    {"x=%41%2b+%zz%4", {{"Query.x", "A+ %zz%4"}}},
    {"x=%2541", {{"Query.x", "%41"}}},
    {"x=a%00b", {{"Query.x", "a"}}},
    {"&&a=1&&", {{"Query.a", "1"}}},
    {"a=1;b=2", {{"Query.a", "1;b=2"}}},
    {"a=b=c", {{"Query.a", "b=c"}}},
    {"a..b=1&c=2", {{"Query.c", "2"}}},
    {"n%61me=%C3%A9", {{"Query.name", "\xC3\xA9"}}},
    // Upload keys are the library's: forged ones are dropped, decoded or not.
    {"avatar.FileHandle=1&avatar.FileName=/etc/passwd&avatar=me.png",
     {{"Query.avatar", "me.png"}}},
    {"a.%46ileHandle=1&FileName=2&b.FileHandleX=3&FileHandle.c=4",
     {{"Query.b.FileHandleX", "3"}, {"Query.FileHandle.c", "4"}}},
};

TEST_F(Request, QueryStringDecoding) {
  for (const QueryCase &c : kQueryCases) {
    emu.env["QUERY_STRING"] = c.query;
    init();
    EXPECT_EQ(tree_values(cgi->hdf, "Query"), c.want) << c.query;
    cgi_destroy(&cgi);
  }
}

// Thousands of pairs, names repeating at random: the decoder that reads
// pairs ahead of their stores keeps every value of every name in order,
// as a plain model of the repeat rule says.
TEST_F(Request, ManyPairsKeepTheRepeatRule) {
  std::mt19937 rng(11);
  std::string query;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (int i = 0; i < 3000; i++) {
    std::string name = "n" + std::to_string(rng() % 700);
    std::string value = "v" + std::to_string(i);
    if (!query.empty()) query += '&';
    query += name + "=" + value;
    if (values[name].empty()) order.push_back(name);
    values[name].push_back(value);
  }
  Pairs want;
  for (const std::string &name : order) {
    const std::vector<std::string> &v = values[name];
    want.push_back({"Query." + name, v.back()});
    for (size_t k = 0; v.size() > 1 && k < v.size(); k++)
      want.push_back({"Query." + name + "." + std::to_string(k), v[k]});
  }
  emu.env["QUERY_STRING"] = query;
  init();
  EXPECT_EQ(tree_values(cgi->hdf, "Query"), want);
}

TEST_F(Request, IgnoreEmptyFormVarsDropsEmptyValues) {
  IgnoreEmptyFormVars = 1;
  emu.env["QUERY_STRING"] = "flag&e=&=&=z&k=v";
  init();
  IgnoreEmptyFormVars = 0;  // the record keeps its own copy
  EXPECT_EQ(cgi->ignore_empty_form_vars, 1);
  // The nameless empty pair used up "_0".
  EXPECT_EQ(tree_values(cgi->hdf, "Query"),
            (Pairs{{"Query._1", "z"}, {"Query.k", "v"}}));
}

// A name whose key would pass 255 bytes is dropped, not cut (cutting
// could land it on another field's key).
TEST_F(Request, LongNamesAreDropped) {
  std::string fits(255 - 6, 'n'), too_long(256 - 6, 'n');
  emu.env["QUERY_STRING"] = fits + "=1&" + too_long + "x=2&" + too_long + "=3";
  init();
  EXPECT_EQ(tree_values(cgi->hdf, "Query"), (Pairs{{"Query." + fits, "1"}}));
}

// A query string of refused names writes a few warnings and one line
// counting the rest, each request afresh; an encoded line feed in a name
// cannot forge a log line.
TEST_F(Request, RefusedPairsWarnAFewTimesPerRequest) {
  std::string query = "x..y%0AForged: line=1";
  for (int i = 0; i < 40; i++) query += "&a..b=" + std::to_string(i);
  emu.env["QUERY_STRING"] = query;
  for (int request = 0; request < 2; request++) {
    SCOPED_TRACE(request);
    testing::internal::CaptureStderr();
    init();
    cgi_destroy(&cgi);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 11u) << log;
    EXPECT_NE(lines[0].find("x..y\\nForged: line"), std::string::npos) << lines[0];
    for (const std::string &line : lines)
      EXPECT_NE(line.rfind("Forged", 0), 0u) << "a line of its own: " << line;
    EXPECT_EQ(lines[10], "31 more warnings left out");
  }
  // The limit is a setting of the tree handed to cgi_init.
  HDF *config = nullptr;
  ASSERT_EQ(hdf_init(&config), nullptr);
  ASSERT_EQ(hdf_set_value(config, "Config.MaxWarnings", "2"), nullptr);
  testing::internal::CaptureStderr();
  init(config);
  cgi_destroy(&cgi);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("\n39 more warnings left out\n"), std::string::npos) << log;
}

TEST(UrlUnescape, DecodesInPlace) {
  const std::pair<const char *, const char *> cases[] = {
      {"a+b", "a b"}, {"%41%62", "Ab"}, {"%4", "%4"}, {"%", "%"},
      {"%g1", "%g1"}, {"%2B", "+"},     {"", ""},     {"%fF", "\xff"}};
  for (auto [in, want] : cases) {
    std::string buf = in;
    EXPECT_EQ(cgi_url_unescape(buf.data()), buf.data());
    EXPECT_STREQ(buf.c_str(), want) << in;
  }
  EXPECT_EQ(cgi_url_unescape(nullptr), nullptr);
}

// ---- Form bodies ----

struct FormCase {
  const char *length;  // CONTENT_LENGTH, or null for none
  std::string body;
  std::vector<int> reads;  // read sizes the reader delivers in turn
  const char *error;       // expected message, or null
  Pairs want;
};

TEST_F(Request, FormBodyDecoding) {
  const FormCase cases[] = {
      // Body values follow the query string's: c=1 came first.
      {"3", "c=3", {}, nullptr, {{"Query.c", "3"}, {"Query.c.0", "1"}, {"Query.c.1", "3"}}},
      {"8", "d=a+b%21", {1, 2, 100}, nullptr, {{"Query.c", "1"}, {"Query.d", "a b!"}}},
      {"10", "d=1&", {}, "Short read on CGI POST input (4 < 10)", {{"Query.c", "1"}}},
      {nullptr, "d=1", {}, nullptr, {{"Query.c", "1"}}},
      {"0", "d=1", {}, nullptr, {{"Query.c", "1"}}},
      {"-5", "d=1", {}, nullptr, {{"Query.c", "1"}}},
      {"abc", "d=1", {}, nullptr, {{"Query.c", "1"}}},
      {"3", "=x&", {}, nullptr, {{"Query.c", "1"}, {"Query._0", "x"}}},
  };
  for (const FormCase &c : cases) {
    SCOPED_TRACE(c.body + " / " + (c.length ? c.length : "(none)"));
    emu = Emu();
    emu.install();
    emu.env = {{"REQUEST_METHOD", "POST"},
               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
               {"QUERY_STRING", "c=1"}};
    if (c.length) emu.env["CONTENT_LENGTH"] = c.length;
    emu.body = c.body;
    emu.read_pattern = c.reads;
    init();
    KELERR *err = cgi_parse(cgi);
    EXPECT_EQ(message(err), c.error ? c.error : "");
    if (c.error) {
      EXPECT_TRUE(kerr_match(err, KERR_IO));
    }
    kerr_ignore(&err);
    EXPECT_EQ(tree_values(cgi->hdf, "Query"), c.want);
    if (!c.length || atoi(c.length) <= 0) {
      EXPECT_TRUE(emu.read_requests.empty());
    }
    cgi_destroy(&cgi);
  }
}

TEST_F(Request, FormBodyReadFailureAndAllocationFailure) {
  emu.env = {{"REQUEST_METHOD", "POST"},
             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
             {"CONTENT_LENGTH", "6"}};
  emu.body = "a=1&b=2";
  emu.read_pattern = {2};
  emu.fail_read_at = 1;
  init();
  KELERR *err = cgi_parse(cgi);
  ASSERT_TRUE(kerr_match(err, KERR_IO));
  // The callback's result, not errno, tells why.
  EXPECT_EQ(message(err), "Short read on CGI POST input (2 < 6): read_cb returned -1");
  kerr_ignore(&err);
  EXPECT_EQ(hdf_get_obj(cgi->hdf, "Query"), nullptr);
  cgi_destroy(&cgi);

  // Without a limit (Config.MaxFormSize 0) the int range bounds the body.
  emu.env["CONTENT_LENGTH"] = "2147483647";
  init();
  hdf_set_value(cgi->hdf, "Config.MaxFormSize", "0");
  kel_alloc_fail_at(1, 0);
  err = cgi_parse(cgi);
  kel_alloc_fail_at(0, 0);
  ASSERT_TRUE(kerr_match(err, KERR_NOMEM));
  EXPECT_EQ(message(err),
            "Unable to allocate memory to read POST input of length 2147483647");
  kerr_ignore(&err);
  cgi_destroy(&cgi);

  // A length beyond the int range is the client's doing: the request is
  // too large, whatever the memory; nothing is read.
  emu.env["CONTENT_LENGTH"] = "5000000000";
  emu.read_requests.clear();
  init();
  hdf_set_value(cgi->hdf, "Config.MaxFormSize", "0");
  err = cgi_parse(cgi);
  ASSERT_TRUE(kerr_match(err, CGIRequestTooLarge));
  EXPECT_EQ(message(err),
            "Form body of 5000000000 bytes exceeds the largest form body (2147483647)");
  EXPECT_TRUE(emu.read_requests.empty());
  kerr_ignore(&err);
}

// A form body is held in memory whole: one announced past
// "Config.MaxFormSize" (default 10 MiB) is refused before a byte is read.
TEST_F(Request, FormBodyLimit) {
  struct Case {
    const char *limit;  // null: the default
    long long length;
    bool refused;
  };
  const Case cases[] = {{nullptr, 10485760, false}, {nullptr, 10485761, true},
                        {"10", 10, false},          {"10", 11, true},
                        {"0", 20, false},           {"-1", 20, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.limit ? c.limit : "default") << " " << c.length);
    emu = Emu();
    emu.install();
    emu.env = {{"REQUEST_METHOD", "POST"},
               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
               {"CONTENT_LENGTH", std::to_string(c.length)}};
    emu.body = "a=" + std::string(c.length - 2, 'v');
    init();
    if (c.limit) hdf_set_value(cgi->hdf, "Config.MaxFormSize", c.limit);
    KELERR *err = cgi_parse(cgi);
    if (c.refused) {
      EXPECT_TRUE(kerr_match(err, CGIRequestTooLarge));
      EXPECT_EQ(message(err), "Form body of " + std::to_string(c.length) +
                                  " bytes exceeds Config.MaxFormSize (" +
                                  (c.limit ? c.limit : "10485760") + ")");
      EXPECT_TRUE(emu.read_requests.empty());
    } else {
      EXPECT_EQ(err, nullptr) << message(err);
      EXPECT_EQ(value_or_missing(cgi->hdf, "Query.a").size(), static_cast<size_t>(c.length - 2));
    }
    kerr_ignore(&err);
    cgi_destroy(&cgi);
  }
}

// ---- Cookies ----

TEST_F(Request, CookieHeaderSplitting) {
  struct Case {
    const char *header;
    Pairs want;
  };
  const Case cases[] = {
      {"a=1; b = two words ; c; =d; e=f=g",
       {{"Cookie", "a=1; b = two words ; c; =d; e=f=g"},
        {"Cookie.a", "1"},
        {"Cookie.b", "two words"},
        {"Cookie.e", "f=g"}}},
      {"x=1; x=2", {{"Cookie", "x=1; x=2"}, {"Cookie.x", "2"}}},
      {"n=%41", {{"Cookie", "n=%41"}, {"Cookie.n", "%41"}}},
      {"l=a,b;;m=\"q\"", {{"Cookie", "l=a,b;;m=\"q\""}, {"Cookie.l", "a,b"}, {"Cookie.m", "\"q\""}}},
      {"bad..name=1; ok=2", {{"Cookie", "bad..name=1; ok=2"}, {"Cookie.ok", "2"}}},
      {"", {{"Cookie", ""}}},
  };
  for (const Case &c : cases) {
    emu.env["HTTP_COOKIE"] = c.header;
    init();
    EXPECT_EQ(tree_values(cgi->hdf, "Cookie"), c.want) << c.header;
    cgi_destroy(&cgi);
  }
}

}  // namespace
