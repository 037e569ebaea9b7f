// Mistakes the library tells about on standard error: a key under
// "Config." or "cgiout" that it does not read (with the known key nearest
// to it), once per process run; and a request body announced but never
// read when the answer goes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "support/emu.h"

using kel_test::Emu;

namespace {

// One request through the emulated gateway: the environment and body are
// set before start, which runs cgi_init with config and keeps what it
// writes to stderr.
struct Request {
  Emu emu;
  CGI *cgi = nullptr;
  std::string log;

  Request() { emu.env["REQUEST_METHOD"] = "GET"; }
  ~Request() {
    cgi_destroy(&cgi);
    Emu::uninstall();
  }
  void post(const std::string &body) {
    emu.env["REQUEST_METHOD"] = "POST";
    emu.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    emu.env["CONTENT_LENGTH"] = std::to_string(body.size());
    emu.body = body;
  }
  // cgi_init with the given keys set to "1" beforehand.
  void start(const std::vector<std::string> &config = {}) {
    emu.install();
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    for (const std::string &key : config) ASSERT_EQ(hdf_set_value(hdf, key.c_str(), "1"), nullptr);
    testing::internal::CaptureStderr();
    KELERR *err = cgi_init(&cgi, hdf);
    log += testing::internal::GetCapturedStderr();
    ASSERT_EQ(err, nullptr);
  }
  void set(const std::string &key, const char *value = "1") {
    ASSERT_EQ(hdf_set_value(cgi->hdf, key.c_str(), value), nullptr);
  }
  // Runs what, keeping its stderr.
  template <typename F>
  void capture(F what) {
    testing::internal::CaptureStderr();
    what();
    log += testing::internal::GetCapturedStderr();
  }
  void page() {
    capture([this] {
      STRING str;
      string_init(&str);
      ASSERT_EQ(string_append(&str, "<p>page</p>"), nullptr);
      KELERR *err = cgi_output(cgi, &str);
      string_clear(&str);
      EXPECT_EQ(err, nullptr);
      kerr_ignore(&err);
    });
  }
  int lines() const { return static_cast<int>(std::count(log.begin(), log.end(), '\n')); }
};

std::string warning(const std::string &key, const std::string &nearest) {
  std::string line = "Key " + key + " is not one the library reads";
  return nearest.empty() ? line : line + "; did you mean " + nearest + "?";
}

TEST(UnknownKeys, EachIsNamedWithTheNearestKnownKey) {
  struct Case {
    const char *key, *nearest;
  } cases[] = {
      {"Config.Upload.TmpDIR", "Config.Upload.TmpDir"},               // case alone
      {"Config.upload.tmpdir", "Config.Upload.TmpDir"},               // every component
      {"Config.Uplaod.TmpDir", "Config.Upload.TmpDir"},               // a swapped pair
      {"Config.Uplod.Unlnk", "Config.Upload.Unlink"},                 // two components
      {"Config.CompresionEnabled", "Config.CompressionEnabled"},      // a letter left out
      {"Config.MaxFromSize", "Config.MaxFormSize"},
      {"Config.Upload.DrainLimt", "Config.Upload.DrainLimit"},
      {"Config.FastCgi.MaxRequest", "Config.FastCGI.MaxRequests"},
      {"Config.TmpDir", "Config.Upload.TmpDir"},                      // the level left out
      {"Config.Name", ""},                                            // nothing near
      {"Config.Upload.X", ""},
      {"Config.NoCache.Lines", ""},                                   // below a setting
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    Request run;
    run.start({c.key});
    EXPECT_EQ(run.log, warning(c.key, c.nearest) + "\n");
  }
}

TEST(UnknownKeys, CgioutKeysAreCheckedAsThePageGoesOut) {
  struct Case {
    const char *key, *nearest;
  } cases[] = {
      {"cgiout.contenttype", "cgiout.ContentType"},
      {"cgiout.Content-Type", "cgiout.ContentType"},
      {"cgiout.Charset", "cgiout.charset"},
      {"cgiout.Satus", "cgiout.Status"},
      {"cgiout.Other.cache", "cgiout.other.cache"},  // below the open node, kept as it is
      {"cgiout.Headers", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    Request run;
    run.start();
    run.set(c.key, "text/plain");
    EXPECT_EQ(run.log, "");
    run.page();
    EXPECT_EQ(run.log, warning(c.key, c.nearest) + "\n");
  }
}

// Keys set after cgi_init are seen when the answer goes out; redirects and
// error pages check too.
TEST(UnknownKeys, EveryAnswerChecks) {
  Request redirect;
  redirect.start();
  redirect.set("Config.NoCahce");
  redirect.capture([&] { cgi_redirect(redirect.cgi, "/x"); });
  EXPECT_EQ(redirect.log, warning("Config.NoCahce", "Config.NoCache") + "\n");

  Request error;
  error.start();
  error.set("cgiout.Locaton", "/y");
  error.capture([&] { cgi_error(error.cgi, "no"); });
  EXPECT_EQ(error.log, warning("cgiout.Locaton", "cgiout.Location") + "\n");
}

TEST(UnknownKeys, EachIsToldOncePerProcess) {
  for (int request = 0; request < 3; request++) {
    SCOPED_TRACE(request);
    Request run;
    run.start({"Config.DebugEnabeld"});
    run.set("Config.Upolad.TmpDir");
    run.set("Config.Upolad.Unlink");  // the same misspelt node: told with the first
    run.page();
    EXPECT_EQ(run.lines(), request == 0 ? 2 : 0) << run.log;
  }
}

TEST(UnknownKeys, KnownAndOpenKeysAreQuiet) {
  Request run;
  run.start({"Config.NoCache", "Config.CompressionEnabled", "Config.TimeFooter",
             "Config.WhiteSpaceStrip", "Config.MaxFormSize", "Config.MaxWarnings",
             "Config.DebugEnabled", "Config.DebugPassword", "Config.DumpPassword",
             "Config.Upload.MaxFieldSize", "Config.Upload.MaxParts", "Config.Upload.DrainLimit",
             "Config.Upload.TmpDir", "Config.Upload.Unlink", "Config.Upload.Anonymous",
             "Config.FastCGI.MaxRequests", "CookieAuthority.0", "App.Anything"});
  run.set("Config.DebugEnabled", "0");
  run.set("Config.MaxWarnings", "10");
  run.set("cgiout.Status", "200 OK");
  run.set("cgiout.Location", "/z");
  run.set("cgiout.ContentType", "text/html");
  run.set("cgiout.charset", "utf-8");
  run.set("cgiout.other.any_name", "X-A: 1");
  run.set("cgiout.other.holder.inner", "X-B: 2");
  run.page();
  EXPECT_EQ(run.log, "");
}

const char kUnread[] =
    "Request body of 3 bytes never read: no cgi_parse nor cgi_drain_body before the answer\n";

TEST(UnreadBody, ToldWhenTheAnswerGoesOut) {
  struct Case {
    const char *name;
    void (*act)(Request &);
    bool told;
  } cases[] = {
      {"page", [](Request &r) { r.page(); }, true},
      {"redirect", [](Request &r) { r.capture([&] { cgi_redirect(r.cgi, "/next"); }); }, true},
      {"parsed", [](Request &r) {
         r.capture([&] { EXPECT_EQ(cgi_parse(r.cgi), nullptr); });
         r.page();
       }, false},
      {"drained by the program", [](Request &r) {
         r.capture([&] { cgi_drain_body(r.cgi); });
         r.page();
       }, false},
      {"refused with 413", [](Request &r) {
         r.set("cgiout.Status", "413 Payload Too Large");
         r.page();
       }, false},
      {"error page", [](Request &r) { r.capture([&] { cgi_error(r.cgi, "failed"); }); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Request run;
    run.post("a=1");
    run.start();
    c.act(run);
    EXPECT_EQ(run.log, c.told ? kUnread : "");
    // The answer drained the body whichever way it went.
    EXPECT_EQ(run.emu.body_pos, 3u);
  }
}

TEST(UnreadBody, OnceForAnAnswerThatFallsBackToTheErrorPage) {
  Request run;
  run.post("a=1");
  run.start();
  // A location with a line break is refused: the 500 page goes out.
  run.capture([&] { cgi_redirect(run.cgi, "/a\nb"); });
  EXPECT_EQ(run.log, kUnread);
}

TEST(UnreadBody, ChunkedAndAbsentBodies) {
  Request chunked;
  chunked.emu.env["REQUEST_METHOD"] = "POST";
  chunked.emu.env["HTTP_TRANSFER_ENCODING"] = "chunked";
  chunked.start();
  chunked.page();
  EXPECT_EQ(chunked.log,
            "Chunked request body never read: no cgi_parse nor cgi_drain_body before the answer\n");

  Request get;
  get.emu.env["HTTP_TRANSFER_ENCODING"] = "chunked";  // a GET carries no body
  get.start();
  get.page();
  EXPECT_EQ(get.log, "");

  Request empty;
  empty.post("");
  empty.start();
  empty.page();
  EXPECT_EQ(empty.log, "");
}

}  // namespace
