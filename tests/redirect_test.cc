// Redirects, error pages and the debug environment file, checked byte for
// byte through the emulated gateway.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "cgi/cgi.h"
#include "support/bare_request.h"
#include "support/emu.h"

#define KERR_SOURCE "tests/redirect"

namespace {

using kel_test::Emu;

// Holds the header lines up to, but not including, Location. RedirectWithStatus cuts the first
// line off and puts its own in front, so "Status: 302\r\n" must stay first and keep exactly that
// spelling.
const char kRedirectHead[] =
    "Status: 302\r\n"
    "Content-Type: text/html\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Fri, 01 Jan 1999 00:00:00 GMT\r\n"
    "Cache-control: no-cache, no-cache=\"Set-Cookie\", private\r\n";
// The first CRLF ends the Location line and the second is the empty line that closes the header
// block, so an expected location goes directly between kRedirectHead and this text with nothing
// added.
const char kRedirectTail[] =
    "\r\n\r\n"
    "Redirect page<br><br>\n"
    "There is nothing to see here, please move along...";

// Puts the message in unchanged, so a test must pass it already escaped. Unlike the redirect head,
// these header lines end in a bare LF, and the comparisons are exact down to that byte.
std::string error_page(const std::string &message) {
  return "Status: 500\n"
         "Content-Type: text/html\n\n"
         "<html><body>\nAn error occured:<pre>" +
         message + "</pre></body></html>\n";
}

// The tests put tree keys such as CGI.HTTPS straight into cgi_ through set(), without cgi_init,
// and read the response from emu_.out.
class RedirectPageTest : public kel_test::BareRequest {};

// The response is spelled out in full instead of through kRedirectHead and kRedirectTail, which
// ties those two constants to one literal copy. Port 443 is the default for https, so no port
// shows in the location.
TEST_F(RedirectPageTest, RedirectWholeResponse) {
  set("CGI.HTTPS", "on");
  set("CGI.ServerName", "www.example.com");
  set("CGI.ServerPort", "443");
  cgi_redirect(&cgi_, "/%s?id=%d", "page", 7);
  EXPECT_EQ(emu_.out,
            "Status: 302\r\n"
            "Content-Type: text/html\r\n"
            "Pragma: no-cache\r\n"
            "Expires: Fri, 01 Jan 1999 00:00:00 GMT\r\n"
            "Cache-control: no-cache, no-cache=\"Set-Cookie\", private\r\n"
            "Location: https://www.example.com/page?id=7\r\n\r\n"
            "Redirect page<br><br>\n"
            "There is nothing to see here, please move along...");
}

struct LocationCase {
  const char *name;
  // Keys set before the redirect. One that is left out stays missing from the tree, which is how
  // the default host and port are reached.
  std::map<std::string, std::string> tree;
  const char *location;  // what follows "Location: "
};

const LocationCase kLocationCases[] = {
    {"https_443_no_port",
     {{"CGI.HTTPS", "on"}, {"CGI.ServerName", "srv"}, {"CGI.ServerPort", "443"}},
     "https://srv/p"},
    {"https_port_defaults_to_80",
     {{"CGI.HTTPS", "on"}, {"CGI.ServerName", "srv"}},
     "https://srv:80/p"},
    {"https_other_port",
     {{"CGI.HTTPS", "on"}, {"CGI.ServerName", "srv"}, {"CGI.ServerPort", "8443"}},
     "https://srv:8443/p"},
    {"capital_On_is_plain",
     {{"CGI.HTTPS", "On"}, {"CGI.ServerName", "srv"}, {"CGI.ServerPort", "80"}},
     "http://srv/p"},
    {"plain_on_443_keeps_port",
     {{"CGI.ServerName", "srv"}, {"CGI.ServerPort", "443"}},
     "http://srv:443/p"},
    {"plain_80_no_port",
     {{"CGI.HTTPS", "off"}, {"CGI.ServerName", "srv"}, {"CGI.ServerPort", "80"}},
     "http://srv/p"},
    {"localhost_default", {}, "http://localhost/p"},
    {"host_header_wins",
     {{"HTTP.Host", "h.example"}, {"CGI.ServerName", "srv"},
      {"CGI.ServerPort", "8080"}},
     "http://h.example:8080/p"},
    {"host_with_port_gets_no_port",
     {{"HTTP.Host", "h.example:81"}, {"CGI.ServerPort", "8080"}},
     "http://h.example:81/p"},
};

TEST_F(RedirectPageTest, RedirectLocations) {
  for (const auto &c : kLocationCases) {
    SCOPED_TRACE(c.name);
    // Starts each case on an empty tree. Otherwise CGI.HTTPS from an earlier row would still be
    // set and localhost_default would come out as https.
    hdf_destroy(&cgi_.hdf);
    ASSERT_EQ(hdf_init(&cgi_.hdf), nullptr);
    for (const auto &[key, value] : c.tree) set(key.c_str(), value.c_str());
    new_response();
    cgi_redirect(&cgi_, "/%c", 'p');
    EXPECT_EQ(emu_.out, std::string(kRedirectHead) + "Location: " +
                            c.location + kRedirectTail);
  }
}

// The same keys as cgi_init fills them from the CGI variables.
TEST(RedirectFromEnvironment, UsesImportedVariables) {
  Emu emu;
  emu.env = {{"HTTPS", "on"}, {"SERVER_NAME", "srv.example"},
             {"SERVER_PORT", "8443"}, {"REQUEST_METHOD", "GET"}};
  // Has to come before cgi_init, which takes the CGI variables from the emulated environment.
  // SERVER_PORT 8443 is not the https default, so it must appear in the location.
  emu.install();
  CGI *cgi = nullptr;
  ASSERT_EQ(cgi_init(&cgi, nullptr), nullptr);
  cgi_redirect(cgi, "/next");
  EXPECT_EQ(emu.out, std::string(kRedirectHead) +
                         "Location: https://srv.example:8443/next" +
                         kRedirectTail);
  emu.out.clear();
  // A changed variable only counts for a CGI created afterwards, hence the destroy and second
  // cgi_init below. The line break in the imported host must lead to the error page, just as one
  // set directly in the tree does.
  emu.env["HTTP_HOST"] = "h.example\r\nSet-Cookie: a=b";
  cgi_destroy(&cgi);
  ASSERT_EQ(cgi_init(&cgi, nullptr), nullptr);
  cgi_redirect(cgi, "/next");
  EXPECT_EQ(emu.out, error_page("Invalid redirect location"));
  cgi_destroy(&cgi);
  // The emulator is a local variable, so it is uninstalled before it goes out of scope, and after
  // the last CGI that used it is destroyed.
  Emu::uninstall();
}

TEST_F(RedirectPageTest, RedirectUriTakesTextAsWholeLocation) {
  set("CGI.HTTPS", "on");
  set("HTTP.Host", "h.example");
  set("CGI.ServerPort", "8443");
  cgi_redirect_uri(&cgi_, "%s/%d", "ftp://elsewhere", 5);
  EXPECT_EQ(emu_.out, std::string(kRedirectHead) +
                          "Location: ftp://elsewhere/5" + kRedirectTail);
}

// A CR, LF or other control byte anywhere in the location must not reach
// the header block.
TEST_F(RedirectPageTest, RedirectWithLineBreakWritesErrorPage) {
  struct Case {
    const char *name;
    // Nonzero sends the target through cgi_redirect_uri, zero through cgi_redirect, which puts
    // scheme and host in front of it.
    int uri;
    const char *host;
    const char *server_name;
    // Passed as the argument of a "%s" format, so the check has to look at the formatted result
    // and not at the format string.
    const char *target;
  };
  // The escape in "/x\x0bY" ends before the Y because Y is no hex digit; a letter from A to F in
  // its place would become part of the escape and change the tested byte.
  const Case cases[] = {
      {"path_crlf", 0, nullptr, nullptr, "/x\r\nSet-Cookie: a=b"},
      {"path_lf", 0, nullptr, nullptr, "/x\nSet-Cookie: a=b"},
      {"path_cr", 0, nullptr, nullptr, "/x\rSet-Cookie: a=b"},
      {"host_crlf", 0, "h\r\nSet-Cookie: a=b", nullptr, "/x"},
      {"server_name_lf", 0, nullptr, "s\nSet-Cookie: a=b", "/x"},
      {"uri_crlf", 1, nullptr, nullptr, "http://a/\r\nSet-Cookie: a=b"},
      {"path_other_control", 0, nullptr, nullptr, "/x\x0bY"},
      // A path that does not begin with "/" would change the host.
      {"path_user_info", 0, "h.example", nullptr, "@evil.example/"},
      {"path_subdomain", 0, "h.example", nullptr, ".evil.example/"},
      {"path_port", 0, "h.example", nullptr, ":8080/x"},
      {"path_relative", 0, nullptr, nullptr, "next"},
      {"path_empty", 0, nullptr, nullptr, ""},
      {"uri_del", 1, nullptr, nullptr, "http://a/\x7f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hdf_destroy(&cgi_.hdf);
    ASSERT_EQ(hdf_init(&cgi_.hdf), nullptr);
    if (c.host) set("HTTP.Host", c.host);
    if (c.server_name) set("CGI.ServerName", c.server_name);
    new_response();
    if (c.uri)
      cgi_redirect_uri(&cgi_, "%s", c.target);
    else
      cgi_redirect(&cgi_, "%s", c.target);
    // Comparing the whole output also proves that no redirect header was written before the
    // location was refused.
    EXPECT_EQ(emu_.out, error_page("Invalid redirect location"));
  }
  // The host header only matters in the absolute form, and so does the
  // leading "/"; "//" still begins a path on this host.
  set("HTTP.Host", "h\r\nX: y");
  new_response();
  cgi_redirect_uri(&cgi_, "/fine");
  EXPECT_EQ(emu_.out,
            std::string(kRedirectHead) + "Location: /fine" + kRedirectTail);
  new_response();
  cgi_redirect_uri(&cgi_, "relative");
  EXPECT_EQ(emu_.out, std::string(kRedirectHead) + "Location: relative" + kRedirectTail);
  set("HTTP.Host", "h.example");
  new_response();
  cgi_redirect(&cgi_, "//x");
  EXPECT_EQ(emu_.out,
            std::string(kRedirectHead) + "Location: http://h.example//x" + kRedirectTail);
}

// A redirect with a status writes the status with its reason phrase and
// otherwise the same response; any other status, and a location that the
// header check refuses, writes nothing and is an error to the caller.
TEST_F(RedirectPageTest, RedirectWithStatus) {
  // Drops the 13 bytes of the status line and keeps the headers that both kinds of redirect share.
  const std::string rest = std::string(kRedirectHead).substr(strlen("Status: 302\r\n"));
  struct Case {
    int status;
    const char *line;  // null: refused
  };
  // With an explicit 302 the line reads "302 Found", whereas cgi_redirect writes the bare number.
  // The refused values include the direct neighbours of the accepted ones, such as 300, 306 and
  // 309, and -303 to show that the sign counts.
  const Case cases[] = {{301, "301 Moved Permanently"}, {302, "302 Found"},
                        {303, "303 See Other"},         {307, "307 Temporary Redirect"},
                        {308, "308 Permanent Redirect"}, {0, nullptr},
                        {200, nullptr},                  {300, nullptr},
                        {304, nullptr},                  {305, nullptr},
                        {306, nullptr},                  {309, nullptr},
                        {-303, nullptr}};
  set("HTTP.Host", "h.example");
  for (const Case &c : cases) {
    for (bool uri : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.status << (uri ? " uri" : " path"));
      new_response();
      KELERR *err = uri ? cgi_redirect_uri_status(&cgi_, c.status, "https://o.example/%d", 1)
                        : cgi_redirect_status(&cgi_, c.status, "/x?%d", 1);
      // A refused status must leave the output empty, so that the caller can still send a response
      // of its own.
      if (c.line == nullptr) {
        EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
        EXPECT_EQ(std::string(kerr_message(err)),
                  "Redirect status " + std::to_string(c.status) +
                      " is not 301, 302, 303, 307 or 308");
        EXPECT_EQ(emu_.out, "");
      } else {
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(emu_.out, std::string("Status: ") + c.line + "\r\n" + rest + "Location: " +
                                (uri ? "https://o.example/1" : "http://h.example/x?1") +
                                kRedirectTail);
      }
      kerr_ignore(&err);
    }
  }

  // Holds the result of a call already made. The error belongs to the test until the loop below
  // releases it.
  struct Refused {
    const char *name;
    KELERR *err;
    const char *message;
  };
  new_response();
  // All five calls run while this array is being filled, before the loop starts. The null argument
  // messages name the function that was called, so those two rows expect different texts.
  const Refused refused[] = {
      {"path_crlf", cgi_redirect_status(&cgi_, 303, "/x\r\nSet-Cookie: a=b"),
       "Invalid redirect location"},
      {"uri_lf", cgi_redirect_uri_status(&cgi_, 303, "http://a/\nX: y"),
       "Invalid redirect location"},
      {"path_user_info", cgi_redirect_status(&cgi_, 303, "@evil.example/"),
       "Invalid redirect location"},
      {"null_cgi", cgi_redirect_status(nullptr, 303, "/x"),
       "cgi_redirect_status: null argument"},
      {"null_fmt_uri", cgi_redirect_uri_status(&cgi_, 303, nullptr),
       "cgi_redirect_uri_status: null argument"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name);
    // A copy is needed because the array is const and kerr_ignore takes the address of a pointer
    // it may change.
    KELERR *err = r.err;
    EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
    EXPECT_EQ(std::string(kerr_message(err)), r.message);
    kerr_ignore(&err);
  }
  // No new_response() comes between the five calls, so this single check covers them all.
  EXPECT_EQ(emu_.out, "");
  // The host belongs to the location too.
  set("HTTP.Host", "h\r\nX: y");
  KELERR *err = cgi_redirect_status(&cgi_, 301, "/x");
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  EXPECT_EQ(emu_.out, "");
}

TEST_F(RedirectPageTest, RedirectOutOfMemoryWritesErrorPage) {
  // Makes the first allocation that follows fail, so the location cannot be built. The error page
  // must come out all the same.
  kel_alloc_fail_at(1, 1);
  cgi_redirect(&cgi_, "/%s", "x");
  // Switched off at once, so that the failure is limited to the redirect.
  kel_alloc_fail_at(0, 0);
  EXPECT_EQ(emu_.out, error_page("Unable to allocate redirect location"));
}

// Write failures are not reported (and their errors not leaked).
TEST_F(RedirectPageTest, WriteFailuresAreIgnored) {
  // From here on the emulated writes fail. The four calls below cover an accepted redirect, a
  // refused one that tries to write an error page instead, and both error writers.
  emu_.writef_result = 5;
  emu_.write_short = true;
  cgi_redirect(&cgi_, "/x");
  cgi_redirect(&cgi_, "/x\r\n");
  cgi_error(&cgi_, "boom");
  // cgi_kel_error does not take the error over, even when its writes fail, so the test releases it
  // afterwards.
  KELERR *err = KERR_RAISE(KERR_IO, "boom");
  cgi_kel_error(&cgi_, err);
  kerr_ignore(&err);
  EXPECT_EQ(emu_.out, "");
}

// The message often holds request text, so the page shows it as text.
struct ErrorTextCase {
  const char *what;
  const char *message;
  const char *shown;
};

// Only "<", ">" and "&" are replaced. Quotes and line breaks stay, since the message stands as
// text inside a pre element and not in an attribute.
const ErrorTextCase kErrorTextCases[] = {
    {"markup", "<b>bad <i>thing</i></b> & 3\nnext",
     "&lt;b&gt;bad &lt;i&gt;thing&lt;/i&gt;&lt;/b&gt; &amp; 3\nnext"},
    {"a field name that carries script", "Unable to set <img src=x onerror=alert(1)>.",
     "Unable to set &lt;img src=x onerror=alert(1)&gt;."},
    {"quotes need no escape in element text", "file \"a'b\"", "file \"a'b\""},
    {"the end of the pre element", "</pre><script>x()</script>",
     "&lt;/pre&gt;&lt;script&gt;x()&lt;/script&gt;"},
    {"plain text stays", "nothing special", "nothing special"},
};

TEST_F(RedirectPageTest, ErrorPageEscapesTheMessage) {
  for (const ErrorTextCase &c : kErrorTextCases) {
    SCOPED_TRACE(c.what);
    new_response();
    cgi_error(&cgi_, "%s", c.message);
    EXPECT_EQ(emu_.out, error_page(c.shown));

    KELERR *err = kerr_raisef("fn", "cgi/test", 1, KERR_IO, "%s", c.message);
    new_response();
    cgi_kel_error(&cgi_, err);
    kerr_ignore(&err);
    // A search instead of a comparison, because cgi_kel_error writes the whole traceback around
    // the message.
    EXPECT_NE(emu_.out.find(c.shown), std::string::npos) << emu_.out;
    // Where nothing needs escaping the raw and the shown text are equal, and looking for the raw
    // one would find the correct output.
    if (strcmp(c.message, c.shown) != 0) {
      EXPECT_EQ(emu_.out.find(c.message), std::string::npos) << emu_.out;
    }
  }
  // A message longer than the stack buffer is escaped whole as well.
  std::string long_text(3000, 'a');
  new_response();
  // The markup comes after 3000 plain bytes, so a message cut short on the way would lose it and
  // fail the comparison.
  cgi_error(&cgi_, "%s<b>", long_text.c_str());
  EXPECT_EQ(emu_.out, error_page(long_text + "&lt;b&gt;"));
}

// The expected trace comes from kerr_error_traceback itself, so its layout may change without
// breaking this test. Only the two function names and the message are required to be in it.
TEST_F(RedirectPageTest, KelErrorWritesTraceback) {
  KELERR *err = kerr_raisef("inner_fn", "cgi/test", 10, KERR_PARSE,
                            "broken <%s>", "tag");
  // Adds the outer_fn frame to the error, so the page has to show more than the place where it was
  // raised.
  err = kerr_passf("outer_fn", "cgi/test", 20, err);
  STRING want;
  string_init(&want);
  kerr_error_traceback(err, &want);
  // Must stop the test here, since building a std::string from a null buffer is undefined.
  ASSERT_NE(want.buf, nullptr);
  std::string trace(want.buf, want.len);
  string_clear(&want);
  EXPECT_NE(trace.find("inner_fn"), std::string::npos);
  EXPECT_NE(trace.find("outer_fn"), std::string::npos);
  EXPECT_NE(trace.find("broken <tag>"), std::string::npos);

  cgi_kel_error(&cgi_, err);
  std::string escaped = trace;
  // Replaces this one tag and nothing else, so the comparison holds only while the rest of the
  // trace contains no "<", ">" or "&".
  escaped.replace(escaped.find("<tag>"), 5, "&lt;tag&gt;");
  EXPECT_EQ(emu_.out, error_page(escaped));
  // The error stays the caller's and unchanged.
  EXPECT_STREQ(kerr_message(err), "broken <tag>");
  kerr_ignore(&err);
}

// The page for visitors: the status and a short text, never the trace or a
// message from inside the program, which go to the log. An over-limit
// form, straight from cgi_parse, is a 413.
TEST(ErrorResponse, TellsTheVisitorTheStatusAndTheLogTheTrace) {
  // Builds the complete expected page. The status is used twice, in the header and in the title,
  // and trace_html goes in unescaped, so the caller prepares it. The header lines end in CRLF
  // here, unlike those of error_page.
  auto page = [](const char *status, const char *title, const char *text,
                 const std::string &trace_html) {
    return std::string("Status: ") + status +
           "\r\n"
           "Content-Type: text/html\r\n\r\n"
           "<!DOCTYPE html>\n<html><head><title>" +
           status + "</title></head><body>\n<h1>" + title + "</h1>\n<p>" + text + "</p>\n" +
           trace_html + "</body></html>\n";
  };
  const char *kServer = "The server could not answer this request. The error has been logged.";
  const char *kLarge = "The request is larger than this server accepts.";
  struct Case {
    const char *name;
    bool over_limit;  // the error of cgi_parse for a form past Config.MaxFormSize
    bool debug;
    bool null_err;
  };
  const Case cases[] = {{"io error", false, false, false}, {"form too large", true, false, false},
                        {"io error, debug", false, true, false},
                        {"form too large, debug", true, true, false},
                        {"no error at all", false, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Emu emu;
    // The body below is exactly 20 bytes long, which is over the limit of 10 and under the limit
    // of 100 that the cases choose between.
    emu.env = {{"REQUEST_METHOD", "POST"},
               {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
               {"CONTENT_LENGTH", "20"}};
    emu.body = "a=<secret>&b=1234567";
    emu.install();
    HDF *config = nullptr;
    ASSERT_EQ(hdf_init(&config), nullptr);
    ASSERT_EQ(hdf_set_value(config, "Config.MaxFormSize", c.over_limit ? "10" : "100"), nullptr);
    ASSERT_EQ(hdf_set_value(config, "Config.DebugEnabled", c.debug ? "1" : "0"), nullptr);
    CGI *cgi = nullptr;
    ASSERT_EQ(cgi_init(&cgi, config), nullptr);
    // Only the over-limit cases run cgi_parse and use the error it returns. The others raise one
    // by hand whose message holds a server path and markup, neither of which may reach the plain
    // page.
    KELERR *err = c.over_limit ? cgi_parse(cgi)
                               : kerr_raisef("read_secret", "app/secret", 7, KERR_IO,
                                             "Unable to read /srv/<secret>");
    // The branches on err further down rely on the pointer being null after this call.
    if (c.null_err) kerr_ignore(&err);
    // Confirms that the setup produced the intended kind of error before the page is judged; a
    // null error must not match either.
    ASSERT_EQ(c.over_limit, kerr_match(err, CGIRequestTooLarge));
    std::string trace;
    if (err) {
      STRING t;
      string_init(&t);
      kerr_error_traceback(err, &t);
      trace.assign(t.buf, t.len);
      string_clear(&t);
    }
    // The page is compared whole, so anything written up to now is removed. Standard error is
    // captured only around the one call that logs.
    emu.out.clear();
    testing::internal::CaptureStderr();
    cgi_error_response(cgi, err);
    std::string log = testing::internal::GetCapturedStderr();

    std::string shown;
    if (c.debug) {
      shown = trace;
      // The search resumes at the same position, which ends because "&lt;" contains no "<" itself.
      // Ampersands are not handled, so the traces used here must not contain one.
      for (size_t at = shown.find('<'); at != std::string::npos; at = shown.find('<', at))
        shown.replace(at, 1, "&lt;");
      for (size_t at = shown.find('>'); at != std::string::npos; at = shown.find('>', at))
        shown.replace(at, 1, "&gt;");
      shown = "<pre>" + shown + "</pre>\n";
    }
    EXPECT_EQ(emu.out, c.over_limit ? page("413 Payload Too Large", "Payload Too Large", kLarge, shown)
                                    : page("500 Internal Server Error", "Internal Server Error",
                                           kServer, shown));
    if (err) {
      EXPECT_NE(log.find(c.over_limit ? "exceeds Config.MaxFormSize" : "/srv/"), std::string::npos)
          << log;
      // The error is still the caller's, unchanged.
      EXPECT_EQ(kerr_match(err, CGIRequestTooLarge), c.over_limit);
    } else {
      // Without an error there is nothing to log, yet the visitor still gets the 500 page.
      EXPECT_EQ(log, "");
    }
    kerr_ignore(&err);
    cgi_destroy(&cgi);
    Emu::uninstall();
  }
  // Without a record the page is the same, and never shows the trace.
  Emu emu;
  emu.install();
  KELERR *err = KERR_RAISE(KERR_IO, "inner <detail>");
  testing::internal::CaptureStderr();
  // With a null CGI there is no tree to read Config.DebugEnabled from, so the page is expected
  // without a trace, while the error still reaches the log.
  cgi_error_response(nullptr, err);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("inner <detail>"), std::string::npos);
  EXPECT_EQ(emu.out, page("500 Internal Server Error", "Internal Server Error", kServer, ""));
  kerr_ignore(&err);
  Emu::uninstall();
}

// Debug environment file: a real temporary file, read through fopen.
class DebugInitTest : public ::testing::Test {
 protected:
  void SetUp() override { emu_.install(); }
  // An empty path_ means that there is no file to remove.
  void TearDown() override {
    Emu::uninstall();
    if (!path_.empty()) unlink(path_.c_str());
  }
  // A failed ASSERT leaves only this helper and not the test that called it, and such macros need
  // a function returning void.
  void write_file(const std::string &bytes) {
    // mkstemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char name[] = "/tmp/kel_debug_env.XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Stored before the write, so that TearDown removes the file even if writing it fails.
    path_ = name;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  // The path is in argv whatever argc says, so run(1) shows that only the count decides whether it
  // is used.
  void run(int argc) {
    char prog[] = "prog";
    char *argv[] = {prog, path_.data(), nullptr};
    cgi_debug_init(argc, argv);
  }

  Emu emu_;
  std::string path_;
};

// A line splits at its first "=", so QUERY_STRING keeps "a=1&b=2" as its value. Blanks and the
// line end are trimmed on both sides, an empty value is still set, and a last line without a line
// end counts. Comparing the whole map also catches a variable set for the line without "=".
TEST_F(DebugInitTest, SetsTrimmedPairs) {
  write_file(
      "   REQUEST_METHOD   =   POST  \r\n"
      "a line without an equals sign\n"
      "QUERY_STRING=a=1&b=2\n"
      "\tEMPTY =\n"
      "\n"
      "LAST\t=\tno line end");
  run(2);
  const std::map<std::string, std::string> want = {
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "a=1&b=2"},
      {"EMPTY", ""},
      {"LAST", "no line end"},
  };
  EXPECT_EQ(emu_.putenv_log, want);
}

// A line longer than the 4096-byte buffer is read as pieces, and a piece
// with "=" counts as a line of its own.
TEST_F(DebugInitTest, LongLineIsReadInPieces) {
  // "LONG=" and 4090 letters make 4095 bytes, which with the closing NUL fill the buffer exactly.
  // No line break follows, so the next read starts at "NEXT=1" and yields a second variable.
  std::string first = "LONG=" + std::string(4090, 'v');  // 4095 bytes
  write_file(first + "NEXT=1\n");
  run(2);
  const std::map<std::string, std::string> want = {
      {"LONG", std::string(4090, 'v')}, {"NEXT", "1"}};
  EXPECT_EQ(emu_.putenv_log, want);
}

TEST_F(DebugInitTest, DoesNothingWithoutUsableFile) {
  write_file("A=1\n");
  run(1);  // only the program name
  EXPECT_TRUE(emu_.putenv_log.empty());
  // Under a web server the arguments may be the client's query string.
  emu_.env["GATEWAY_INTERFACE"] = "CGI/1.1";
  // The file exists and argc is 2, so GATEWAY_INTERFACE alone must keep it from being read.
  run(2);
  EXPECT_TRUE(emu_.putenv_log.empty());
  // Removed again so that the last case depends on the missing file alone.
  emu_.env.erase("GATEWAY_INTERFACE");
  // The real file has to go now, because path_ is about to be overwritten and TearDown would no
  // longer know its name.
  unlink(path_.c_str());
  path_ = "/nonexistent/kel_debug_env";
  run(2);
  EXPECT_TRUE(emu_.putenv_log.empty());
  // Keeps TearDown from trying to delete a path that the test never created.
  path_.clear();
}

}  // namespace
