// One response per request: once a header block has gone out, every call
// that would write another (or a cookie line after it) writes nothing and
// says so, by its result or in the log.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "cgi/cgi.h"
#include "support/bare_request.h"
#include "support/request.h"

// Checks that a request answers at most once. A fixture builds two lists of calls as named
// lambdas, the ones that open a response and those plus the cookie calls, and one test runs each
// opening call followed by each call of the second list on a new response. Between the two it
// keeps a copy of the emulated output, so a single stray byte from the second call shows up as a
// difference. A second test covers the opposite side: cookie lines and refused calls before the
// header block leave the error page still possible.
#define KERR_SOURCE "tests/one_response"

namespace {

const char kSent[] = "The response has already been sent";

// A response call. Those that return nothing give null.
struct Call {
  // Shown in the trace of a failing pair, as in "cgi_output then cgi_redirect".
  const char *name;
  std::function<KELERR *(CGI *)> run;
  // Selects how a refusal is checked: true means the returned error must carry kSent, false means
  // the log must.
  bool returns_error;
};

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An absent text gives 0.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class OneResponse : public kel_test::BareRequest {
 protected:
  void SetUp() override {
    BareRequest::SetUp();
    tpl_ = dir_.path + "/page.tpl";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before cgi_display reads it.
    std::ofstream(tpl_) << "<p>page</p>";
    set("Config.TimeFooter", "0");
  }

  // The cgi_display entry captures this to reach tpl_, so the returned calls must not outlive the
  // fixture.
  std::vector<Call> first_calls() {
    return {
        {"cgi_output",
         [](CGI *cgi) {
           STRING page;
           string_init(&page);
           KELERR *err = string_set(&page, "<p>x</p>");
           if (!err) err = cgi_output(cgi, &page);
           string_clear(&page);
           return err;
         },
         true},
        {"cgi_display", [this](CGI *cgi) { return cgi_display(cgi, tpl_.c_str()); }, true},
        {"cgi_redirect",
         [](CGI *cgi) -> KELERR * {
           cgi_redirect(cgi, "/next");
           return nullptr;
         },
         false},
        {"cgi_redirect_uri",
         [](CGI *cgi) -> KELERR * {
           cgi_redirect_uri(cgi, "https://o.example/");
           return nullptr;
         },
         false},
        {"cgi_redirect_status", [](CGI *cgi) { return cgi_redirect_status(cgi, 303, "/next"); },
         true},
        {"cgi_redirect_uri_status",
         [](CGI *cgi) { return cgi_redirect_uri_status(cgi, 307, "https://o.example/"); }, true},
        {"cgi_error",
         [](CGI *cgi) -> KELERR * {
           cgi_error(cgi, "problem %d", 1);
           return nullptr;
         },
         false},
        {"cgi_kel_error",
         [](CGI *cgi) -> KELERR * {
           // The error is raised only to have something to report. It is still the lambda's own
           // after the call, so kerr_ignore has to release it here.
           KELERR *err = KERR_RAISE(KERR_IO, "earlier failure");
           cgi_kel_error(cgi, err);
           kerr_ignore(&err);
           return nullptr;
         },
         false},
        {"cgi_error_response",
         [](CGI *cgi) -> KELERR * {
           KELERR *err = KERR_RAISE(KERR_IO, "earlier failure");
           cgi_error_response(cgi, err);
           kerr_ignore(&err);
           return nullptr;
         },
         false},
    };
  }

  // The cookie calls appear only here: they write a line but do not end a header block, so they
  // could not serve as a first call.
  std::vector<Call> second_calls() {
    std::vector<Call> calls = first_calls();
    calls.push_back({"cgi_cookie_set",
                     [](CGI *cgi) {
                       return cgi_cookie_set(cgi, "n", "v", nullptr, nullptr, nullptr, 0, 0);
                     },
                     true});
    calls.push_back({"cgi_cookie_set_attrs",
                     [](CGI *cgi) { return cgi_cookie_set_attrs(cgi, "n", "v", nullptr); }, true});
    calls.push_back({"cgi_cookie_clear",
                     [](CGI *cgi) { return cgi_cookie_clear(cgi, "n", ".example.org", nullptr); },
                     true});
    return calls;
  }

  kel_test::TmpDir dir_;
  std::string tpl_;
};

TEST_F(OneResponse, EverySecondCallWritesNothing) {
  // Nine opening calls and the program's own answer make ten firsts, against twelve seconds: 120
  // pairs.
  std::vector<Call> firsts = first_calls();
  firsts.push_back({"cgi_mark_response_sent",
                    [](CGI *cgi) -> KELERR * {
                      // The program's own answer, as it would write it.
                      KELERR *err = cgiwrap_write("Status: 204\r\n\r\n", 15);
                      // The raw write bypasses the response calls, so the record learns of the
                      // answer only through this mark.
                      cgi_mark_response_sent(cgi);
                      return err;
                    },
                    true});
  for (const Call &first : firsts) {
    for (const Call &second : second_calls()) {
      SCOPED_TRACE(std::string(first.name) + " then " + second.name);
      new_response();
      testing::internal::CaptureStderr();
      KELERR *err = first.run(&cgi_);
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(err, nullptr) << kerr_message(err);
      // A copy, not a reference: it has to stay as it was while the second call runs.
      const std::string answer = emu_.out;
      // Guards the premise of the pair: without a finished header block the second call would
      // rightly be allowed to write.
      ASSERT_TRUE(answer.find("\r\n\r\n") != std::string::npos ||
                  answer.find("\n\n") != std::string::npos)
          << "no header block: " << answer;

      testing::internal::CaptureStderr();
      err = second.run(&cgi_);
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(emu_.out, answer) << "the second call wrote";
      if (second.returns_error) {
        EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
        // The guard keeps kerr_message from being called on null when the call wrongly succeeded.
        EXPECT_STREQ(err ? kerr_message(err) : "", kSent);
      } else {
        EXPECT_EQ(err, nullptr);
        // Exactly one: silence and a repeated message both fail.
        EXPECT_EQ(count_of(log, kSent), 1u) << log;
      }
      kerr_ignore(&err);
    }
  }
}

// Cookie lines before the page belong to its header block; a call that
// refuses before writing anything (a bad cgiout value, a bad redirect
// status) has not sent a response, so the error page may still follow.
TEST_F(OneResponse, WhatComesBeforeTheHeaderBlockStaysAllowed) {
  ASSERT_EQ(cgi_cookie_set(&cgi_, "a", "1", nullptr, nullptr, nullptr, 0, 0), nullptr);
  ASSERT_EQ(cgi_cookie_clear(&cgi_, "b", nullptr, nullptr), nullptr);
  // 200 is not a redirect status, so the call is refused and the response stays open for the next
  // ones.
  KELERR *err = cgi_redirect_status(&cgi_, 200, "/x");
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  set("cgiout.Status", "200\r\nX-Evil: 1");
  STRING page;
  string_init(&page);
  ASSERT_EQ(string_set(&page, "x"), nullptr);
  err = cgi_output(&cgi_, &page);
  string_clear(&page);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  // The same error type also reports a second response, so the message has to differ to prove that
  // the header value was the reason.
  EXPECT_STRNE(kerr_message(err), kSent);
  EXPECT_EQ(emu_.out.find("Status:"), std::string::npos) << emu_.out;

  testing::internal::CaptureStderr();
  // Answers with the error that cgi_output just returned, which is why it was not released
  // earlier.
  cgi_error_response(&cgi_, err);
  testing::internal::GetCapturedStderr();
  kerr_ignore(&err);
  // Position 0 pins both cookie lines to the very start of the output, in the order they were set.
  EXPECT_EQ(emu_.out.find("Set-Cookie: a=1; path=/\r\nSet-Cookie: b=; path=/; "), 0u) << emu_.out;
  EXPECT_NE(emu_.out.find("\r\nStatus: 500 Internal Server Error\r\n"), std::string::npos)
      << emu_.out;
}

}  // namespace
