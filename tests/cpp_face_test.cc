// The C++ face: getters and tree views over a real request, uploads as
// objects, errors carried across as kel::Error, and serve() running a
// handler as plain CGI with nothing of the request left afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "cgi/cgi.hpp"
#include "support/emu.h"
#include "support/key_file.h"
#include "support/request.h"

using kel_test::Emu;
using kel_test::TmpDir;

namespace {

// An emulated gateway installed for the life of the fixture.
struct Gateway {
  Emu emu;
  explicit Gateway(std::map<std::string, std::string> env, std::string body = "") {
    emu.env = std::move(env);
    emu.body = std::move(body);
    emu.install();
  }
  ~Gateway() { Emu::uninstall(); }
};

const char kBoundary[] = "multipart/form-data; boundary=B";

std::string file_part(const std::string &name, const std::string &file, const std::string &type,
                      const std::string &data) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}

// A multipart POST of body through the emulated gateway, its uploads in a
// directory of its own; length, when given, is announced instead of the
// body's size.
struct PostedForm {
  TmpDir dir;
  Gateway gw;
  kel::Request req;
  explicit PostedForm(const std::string &body, long long length = -1)
      : gw({{"REQUEST_METHOD", "POST"},
            {"CONTENT_TYPE", kBoundary},
            {"CONTENT_LENGTH", std::to_string(length < 0 ? static_cast<long long>(body.size()) : length)}},
           body) {
    req.set("Config.Upload.TmpDir", dir.path.c_str());
  }
};

TEST(CppFace, GettersReadTheRequestsNameSpaces) {
  Gateway gw({{"REQUEST_METHOD", "GET"},
              {"QUERY_STRING", "a=1&a=2&e="},
              {"HTTP_COOKIE", "s=abc; t=x%20y"},
              {"HTTP_HOST", "example.org"}});
  kel::Request req;
  struct Case {
    std::optional<std::string_view> got;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {req.query("a"), "2"},
      {req.query("e"), ""},  // present and empty is not missing
      {req.query("nope"), std::nullopt},
      {req.cookie("s"), "abc"},
      {req.cookie("t"), "x%20y"},  // cookie values are not URL-decoded
      {req.cgi("RequestMethod"), "GET"},
      {req.http("Host"), "example.org"},
      {req.value("Query.a.0"), "1"},
      {req.http("Referer"), std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want);

  std::vector<std::pair<std::string, std::string>> children;
  for (kel::Node child : req.children("Query.a")) {
    children.emplace_back(child.name(), child.value().value_or("<none>"));
  }
  EXPECT_EQ(children, (std::vector<std::pair<std::string, std::string>>{{"0", "1"}, {"1", "2"}}));
  EXPECT_TRUE(req.children("Query.missing").empty());
  EXPECT_FALSE(req.node("Query.missing"));

  req.set("Page.Title", std::string_view("T"));
  req.set("Page.Count", 3);
  EXPECT_EQ(req.value("Page.Title"), "T");
  EXPECT_EQ(req.node("Page").int_value("Count", 0), 3);
}

TEST(CppFace, UploadsAreObjectsWithTheirBytes) {
  std::string binary("\0\x01\xff\r\nend", 8);
  PostedForm form("--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHi\r\n" +
                  file_part("doc", "a.txt", "text/plain", "line\r\n") +
                  file_part("bin", "b.bin", "application/octet-stream", binary) + "--B--\r\n");
  kel::Request &req = form.req;
  req.parse();
  EXPECT_EQ(req.query("title"), "Hi");

  std::vector<kel::Upload> uploads = req.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].field(), "doc");
  EXPECT_EQ(uploads[0].file_name(), "a.txt");
  EXPECT_EQ(uploads[0].type(), "text/plain");
  EXPECT_EQ(uploads[0].size(), 6);
  EXPECT_EQ(uploads[0].contents(), "line\r\n");
  EXPECT_EQ(uploads[1].field(), "bin");
  EXPECT_EQ(uploads[1].size(), static_cast<long long>(binary.size()));
  kel::UploadStream in = uploads[1].stream();
  std::string streamed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(streamed, binary);
  // A second stream starts again at the first byte.
  EXPECT_EQ(uploads[1].contents(), binary);

  ASSERT_TRUE(req.upload("doc"));
  EXPECT_EQ(req.upload("doc")->contents(), "line\r\n");
  EXPECT_FALSE(req.upload("title"));  // a plain field is no upload
  EXPECT_FALSE(req.put_body());
}

// Several files under one field name: each once, under its numbered name.
TEST(CppFace, SeveralUploadsUnderOneName) {
  PostedForm form(file_part("docs", "1.txt", "text/plain", "one") +
                  file_part("docs", "2.txt", "text/plain", "two") +
                  file_part("docs", "3.txt", "text/plain", "three") + "--B--\r\n");
  kel::Request &req = form.req;
  req.parse();
  std::vector<std::string> got;
  for (const kel::Upload &u : req.uploads()) got.push_back(u.field() + "=" + u.file_name() + ":" + u.contents());
  EXPECT_EQ(got, (std::vector<std::string>{"docs.0=1.txt:one", "docs.1=2.txt:two", "docs.2=3.txt:three"}));
  ASSERT_TRUE(req.upload("docs"));
  EXPECT_EQ(req.upload("docs")->contents(), "three");  // the name itself holds the latest
  // The uploads of one name: the same three, each once, with their sizes.
  got.clear();
  for (const kel::Upload &u : req.uploads("docs"))
    got.push_back(u.field() + "=" + u.file_name() + ":" + std::to_string(u.size()));
  EXPECT_EQ(got, (std::vector<std::string>{"docs.0=1.txt:3", "docs.1=2.txt:3", "docs.2=3.txt:5"}));
  EXPECT_TRUE(req.uploads("nothing").empty());
}

// uploads(field) of a single file names it by the field; a kept file
// shows its path, an unnamed one none.
TEST(CppFace, UploadsOfOneFieldAndTheirPaths) {
  for (int unlink_flag : {1, 0}) {
    SCOPED_TRACE(unlink_flag);
    PostedForm form("--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHi\r\n" +
                    file_part("doc", "a.txt", "text/plain", "line") + "--B--\r\n");
    kel::Request &req = form.req;
    req.set("Config.Upload.Unlink", unlink_flag);
    req.parse();
    std::vector<kel::Upload> doc = req.uploads("doc");
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0].field(), "doc");
    EXPECT_EQ(doc[0].contents(), "line");
    EXPECT_EQ(doc[0].path().empty(), unlink_flag != 0);
    if (unlink_flag == 0) {
      EXPECT_EQ(doc[0].path().rfind(form.dir.path, 0), 0u) << doc[0].path();
      EXPECT_EQ(req.upload("doc")->path(), doc[0].path());
    }
    EXPECT_TRUE(req.uploads("title").empty());  // a plain field
  }
}

TEST(CppFace, PutBodyIsAnUpload) {
  TmpDir dir;
  Gateway gw({{"REQUEST_METHOD", "PUT"},
              {"CONTENT_TYPE", "application/x-test"},
              {"CONTENT_LENGTH", "5"},
              {"PATH_INFO", "/res/1"}},
             "hello");
  kel::Request req;
  req.set("Config.Upload.TmpDir", dir.path.c_str());
  req.parse();
  std::optional<kel::Upload> put = req.put_body();
  ASSERT_TRUE(put);
  EXPECT_EQ(put->file_name(), "/res/1");
  EXPECT_EQ(put->type(), "application/x-test");
  EXPECT_EQ(put->contents(), "hello");
  EXPECT_TRUE(req.uploads().empty());
}

TEST(CppFace, ErrorCarriesTypeMessageAndTrace) {
  std::string body = file_part("doc", "a.txt", "text/plain", "cut");
  PostedForm form(body, static_cast<long long>(body.size()) + 100);
  try {
    form.req.parse();
    FAIL() << "parse of a short body did not throw";
  } catch (const kel::Error &e) {
    EXPECT_EQ(e.type(), KERR_IO);
    std::string want = "Short read on multipart input (" + std::to_string(body.size()) + " < " +
                       std::to_string(body.size() + 100) + ")";
    EXPECT_EQ(e.message(), want);
    EXPECT_STREQ(e.what(), want.c_str());
    EXPECT_NE(e.trace().find("parse_rfc2388"), std::string::npos) << e.trace();
    EXPECT_NE(e.trace().find(want), std::string::npos);

    // The first release hands on the original error, trace and all; a copy
    // released later makes a new one of the same type and message.
    kel::Error copy = e;
    KELERR *original = e.release();
    EXPECT_EQ(copy.raw(), nullptr);
    KELERR *again = copy.release();
    EXPECT_EQ(kerr_type(original), KERR_IO);
    EXPECT_EQ(kerr_type(again), KERR_IO);
    EXPECT_EQ(std::string(kerr_message(again)), want);
    kerr_ignore(&original);
    kerr_ignore(&again);
  }
}

// serve() as plain CGI: one request, the configuration copied into its
// tree, and its record gone (upload files deleted) when serve returns.
TEST(CppFace, ServeRunsOneRequestAsCgi) {
  ASSERT_EQ(fcgi_is_fastcgi(), 0) << "standard input of the test is a listening socket";
  TmpDir dir;
  std::string body = file_part("doc", "a.txt", "text/plain", "data") + "--B--\r\n";
  Gateway gw({{"REQUEST_METHOD", "POST"},
              {"CONTENT_TYPE", kBoundary},
              {"CONTENT_LENGTH", std::to_string(body.size())},
              {"QUERY_STRING", "who=Ada"}},
             body);
  kel::Tree config;
  config.set("Config.Upload.TmpDir", dir.path.c_str());
  config.set("Config.Upload.Unlink", 0);
  config.set("Config.TimeFooter", 0);
  config.set("Site.Name", "kel");

  std::string kept_path;
  int calls = 0;
  int status = kel::serve(
      [&](kel::Request &req) {
        calls++;
        req.parse();
        kept_path = std::string(req.value("Query.doc.FileName").value_or(""));
        EXPECT_EQ(dir.count(), 1u);
        req.set("Site.Name", "changed");
        req.output("<p>" + std::string(req.value("Site.Name").value_or("")) + " " +
                   std::string(req.query("who").value_or("")) + "</p>");
      },
      &config);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(gw.emu.out.find("<p>changed Ada</p>"), std::string::npos) << gw.emu.out;
  EXPECT_FALSE(kept_path.empty());
  EXPECT_NE(access(kept_path.c_str(), F_OK), 0) << kept_path << " is still there";
  EXPECT_EQ(dir.count(), 0u);
  // The handler changed its request's copy, never the configuration.
  EXPECT_EQ(config.value("Site.Name"), "kel");
}

// What a handler throws stays on the C++ side of serve(): serve returns
// normally, logs it and, as plain CGI too, answers with the visitor page.
TEST(CppFace, ServeCatchesWhatTheHandlerThrows) {
  struct Case {
    const char *name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"kel::Error", [] { kel::check(kerr_raisef("f", "x", 1, KERR_IO, "io %d", 5)); }},
      {"std::runtime_error", [] { throw std::runtime_error("boom"); }},
      {"int", [] { throw 42; }},
  };
  for (const Case &c : cases) {
    Gateway gw(std::map<std::string, std::string>{{"REQUEST_METHOD", "GET"}});
    testing::internal::CaptureStderr();
    int status = kel::serve([&](kel::Request &) { c.fail(); });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(gw.emu.out.rfind("Status: 500 Internal Server Error\r\n", 0), 0u)
        << c.name << ": " << gw.emu.out;
    EXPECT_FALSE(log.empty()) << c.name << ": nothing logged";
  }
}

// Redirects take a status; after the one response of a request every
// response call throws and writes nothing.
TEST(CppFace, RedirectWithStatusThenEveryResponseCallThrows) {
  Gateway gw(std::map<std::string, std::string>{{"REQUEST_METHOD", "POST"}, {"HTTP_HOST", "h.example"}});
  kel::Request req;
  try {
    req.redirect("/x", 200);
    ADD_FAILURE() << "status 200 was taken";
  } catch (const kel::Error &e) {
    EXPECT_EQ(e.type(), KERR_ASSERT);
  }
  EXPECT_EQ(gw.emu.out, "");
  req.redirect("/board", 303);
  EXPECT_EQ(gw.emu.out.rfind("Status: 303 See Other\r\n", 0), 0u) << gw.emu.out;
  EXPECT_NE(gw.emu.out.find("Location: http://h.example/board\r\n"), std::string::npos);
  const std::string answer = gw.emu.out;

  kel::Error io(kerr_raisef("f", "x", 1, KERR_IO, "late"));
  const std::pair<const char *, std::function<void()>> calls[] = {
      {"output", [&] { req.output("<p>x</p>"); }},
      {"display", [&] { req.display("no-such.tpl"); }},
      {"redirect", [&] { req.redirect("/again"); }},
      {"redirect_uri", [&] { req.redirect_uri("https://o.example/", 308); }},
      {"error_page(message)", [&] { req.error_page("oops"); }},
      {"error_page(Error)", [&] { req.error_page(io); }},
      {"set_cookie", [&] { req.set_cookie("n", "v"); }},
      {"clear_cookie", [&] { req.clear_cookie("n"); }},
      {"write", [&] { req.write("more"); }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const kel::Error &e) {
      EXPECT_EQ(e.type(), KERR_ASSERT);
      EXPECT_EQ(e.message(), "The response has already been sent");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(gw.emu.out, answer);
  }
}

// A response of one's own through write() counts as the response.
TEST(CppFace, WriteIsTheResponse) {
  Gateway gw(std::map<std::string, std::string>{{"REQUEST_METHOD", "GET"}});
  kel::Request req;
  req.write("Status: 204 No Content\r\n\r\n");
  req.write("");
  EXPECT_THROW(req.output("x"), kel::Error);
  EXPECT_EQ(gw.emu.out, "Status: 204 No Content\r\n\r\n");
}

// Cookie attributes reach the line; what the C call refuses throws, with
// nothing written.
TEST(CppFace, CookiesWithAttributes) {
  struct Case {
    const char *name;
    kel::CookieOptions options;
    const char *want;  // null: refused
  };
  kel::CookieOptions strict;
  strict.http_only = true;
  strict.same_site = kel::SameSite::Strict;
  strict.max_age = 3600;
  kel::CookieOptions none_insecure;
  none_insecure.same_site = kel::SameSite::None;
  kel::CookieOptions none_secure = none_insecure;
  none_secure.secure = true;
  none_secure.domain = "example.org";
  kel::CookieOptions bad_path;
  bad_path.path = "/a;b";
  const Case cases[] = {
      {"defaults", {}, "Set-Cookie: s=v; path=/\r\n"},
      {"strict", strict, "Set-Cookie: s=v; path=/; Max-Age=3600; HttpOnly; SameSite=Strict\r\n"},
      {"none, secure", none_secure, "Set-Cookie: s=v; path=/; domain=example.org; secure; SameSite=None\r\n"},
      {"none without secure", none_insecure, nullptr},
      {"semicolon in the path", bad_path, nullptr},
  };
  for (const Case &c : cases) {
    Gateway gw(std::map<std::string, std::string>{{"REQUEST_METHOD", "GET"}});
    kel::Request req;
    if (c.want) {
      req.set_cookie("s", "v", c.options);
      EXPECT_EQ(gw.emu.out, c.want) << c.name;
    } else {
      try {
        req.set_cookie("s", "v", c.options);
        ADD_FAILURE() << c.name << ": not refused";
      } catch (const kel::Error &e) {
        EXPECT_EQ(e.type(), KERR_ASSERT) << c.name;
      }
      EXPECT_EQ(gw.emu.out, "") << c.name;
    }
  }
}

// A signed cookie reads back through verified_cookie and a changed one
// does not; the token of csrf_token passes csrf_check, and a cross-site
// post throws CGIForbidden.
TEST(CppFace, SignedCookiesAndCrossSiteCheck) {
  kel_test::KeyDir keys;
  const std::string key = keys.write("k", std::string(40, 'k'));
  std::string signed_text, token, token_cookie;
  {
    Gateway gw(std::map<std::string, std::string>{{"REQUEST_METHOD", "GET"}, {"HTTP_HOST", "h.example"}});
    kel::Request req;
    req.set("Config.SecretFile", key);
    req.set_signed_cookie("who", "ann");
    token = std::string(req.csrf_token());
    EXPECT_EQ(req.csrf_token(), token);
    auto value = [&gw](const std::string &name) {
      size_t at = gw.emu.out.find("Set-Cookie: " + name + "=") + name.size() + 13;
      return gw.emu.out.substr(at, gw.emu.out.find(';', at) - at);
    };
    signed_text = value("who");
    token_cookie = value("kel_csrf");
  }
  {
    Gateway gw(std::map<std::string, std::string>{
        {"REQUEST_METHOD", "POST"},
        {"HTTP_HOST", "h.example"},
        {"HTTP_COOKIE", "who=" + signed_text + "; forged=ann.0." + std::string(43, 'A') +
                            "; kel_csrf=" + token_cookie},
        {"QUERY_STRING", "csrf_token=" + token}});
    kel::Request req;
    req.set("Config.SecretFile", key);
    EXPECT_EQ(req.verified_cookie("who"), "ann");
    EXPECT_EQ(req.verified_cookie("forged"), std::nullopt);
    EXPECT_NO_THROW(req.csrf_check());
  }
  Gateway gw(std::map<std::string, std::string>{
      {"REQUEST_METHOD", "POST"}, {"HTTP_HOST", "h.example"}, {"HTTP_ORIGIN", "http://evil.example"}});
  kel::Request req;
  try {
    req.csrf_check();
    ADD_FAILURE() << "a cross-site post passed";
  } catch (const kel::Error &e) {
    EXPECT_EQ(e.type(), CGIForbidden);
    testing::internal::CaptureStderr();
    req.error_page(e);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(gw.emu.out.rfind("Status: 403 Forbidden\r\n", 0), 0u) << gw.emu.out;
  // Without a key there is no token.
  testing::internal::CaptureStderr();
  EXPECT_THROW(req.csrf_token(), kel::Error);
  testing::internal::GetCapturedStderr();
}

TEST(CppFace, Escapes) {
  EXPECT_EQ(kel::html_escape("<a href=\"x\">&</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(kel::url_escape("a b&c"), "a+b%26c");
  // A text too long for the C call's int length throws; it is never read.
  const char one = 'x';
  try {
    kel::html_escape(std::string_view(&one, static_cast<size_t>(INT_MAX) + 1));
    ADD_FAILURE() << "no throw";
  } catch (const kel::Error &e) {
    EXPECT_EQ(e.type(), KERR_ASSERT);
  }
}

}  // namespace
