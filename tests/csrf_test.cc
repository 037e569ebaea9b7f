// Cross-site checks: the browser's Sec-Fetch-Site and Origin headers
// against the request's own origin, and the token of a signed cookie when
// a client sends neither.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cgi/cgi.h"
#include "support/errors.h"
#include "support/key_file.h"

namespace {

using kel_test::KeyDir;
using kel_test::OneRequest;
using Env = std::map<std::string, std::string>;

// "pass", "forbidden" or another error's message.
std::string outcome(KELERR *err) {
  // The null test comes first, so kerr_match only ever sees a real error. The text is copied into
  // r before kerr_ignore releases err, so the caller hands err over and must not use it again.
  std::string r = !err ? "pass" : kerr_match(err, CGIForbidden) ? "forbidden" : kel_test::error_message(err);
  kerr_ignore(&err);
  return r;
}

// Takes env by value, so the caller's map stays as it was, and an entry in more replaces one of
// the same name: with(kPlain, {{"REQUEST_METHOD", "GET"}}) turns POST into GET and keeps host and
// port. It cannot remove a variable, which is why the rows without a Host spell out their whole
// map.
Env with(Env env, const Env &more) {
  for (const auto &[k, v] : more) env[k] = v;
  return env;
}

const Env kPlain = {{"REQUEST_METHOD", "POST"}, {"HTTP_HOST", "example.com"}, {"SERVER_PORT", "80"}};

struct HeaderCase {
  const char *what;
  Env env;
  const char *want;
};

// No key is configured: a request the headers decide needs none.
const HeaderCase kHeaderCases[] = {
    {"GET is not checked", with(kPlain, {{"REQUEST_METHOD", "GET"}, {"HTTP_SEC_FETCH_SITE", "cross-site"}}), "pass"},
    {"HEAD is not checked", with(kPlain, {{"REQUEST_METHOD", "HEAD"}, {"HTTP_ORIGIN", "http://evil.com"}}), "pass"},
    {"OPTIONS is not checked", with(kPlain, {{"REQUEST_METHOD", "OPTIONS"}, {"HTTP_ORIGIN", "null"}}), "pass"},
    {"a lower-case method is checked", with(kPlain, {{"REQUEST_METHOD", "post"}, {"HTTP_SEC_FETCH_SITE", "cross-site"}}), "forbidden"},
    {"DELETE is checked", with(kPlain, {{"REQUEST_METHOD", "DELETE"}, {"HTTP_ORIGIN", "http://evil.com"}}), "forbidden"},

    {"same-origin", with(kPlain, {{"HTTP_SEC_FETCH_SITE", "same-origin"}}), "pass"},
    {"none (typed by the user)", with(kPlain, {{"HTTP_SEC_FETCH_SITE", "none"}}), "pass"},
    {"same-site", with(kPlain, {{"HTTP_SEC_FETCH_SITE", "same-site"}}), "forbidden"},
    {"cross-site", with(kPlain, {{"HTTP_SEC_FETCH_SITE", "cross-site"}}), "forbidden"},
    {"same-origin but another Origin",
     with(kPlain, {{"HTTP_SEC_FETCH_SITE", "same-origin"}, {"HTTP_ORIGIN", "http://evil.com"}}), "forbidden"},

    {"own origin", with(kPlain, {{"HTTP_ORIGIN", "http://example.com"}}), "pass"},
    {"host in another case", with(kPlain, {{"HTTP_ORIGIN", "http://EXAMPLE.com"}}), "pass"},
    {"default port written", with(kPlain, {{"HTTP_ORIGIN", "http://example.com:80"}}), "pass"},
    {"another host", with(kPlain, {{"HTTP_ORIGIN", "http://evil.com"}}), "forbidden"},
    {"host as a prefix", with(kPlain, {{"HTTP_ORIGIN", "http://example.com.evil.com"}}), "forbidden"},
    {"host as a suffix", with(kPlain, {{"HTTP_ORIGIN", "http://evilexample.com"}}), "forbidden"},
    {"another scheme", with(kPlain, {{"HTTP_ORIGIN", "https://example.com"}}), "forbidden"},
    {"another port", with(kPlain, {{"HTTP_ORIGIN", "http://example.com:8080"}}), "forbidden"},
    {"null", with(kPlain, {{"HTTP_ORIGIN", "null"}}), "forbidden"},
    {"empty", with(kPlain, {{"HTTP_ORIGIN", ""}}), "forbidden"},
    {"with a path", with(kPlain, {{"HTTP_ORIGIN", "http://example.com/"}}), "forbidden"},
    {"with user info", with(kPlain, {{"HTTP_ORIGIN", "http://evil.com@example.com"}}), "forbidden"},
    {"port out of range", with(kPlain, {{"HTTP_ORIGIN", "http://example.com:65616"}}), "forbidden"},

    {"Host with a port",
     with(kPlain, {{"HTTP_HOST", "example.com:8080"}, {"HTTP_ORIGIN", "http://example.com:8080"}}), "pass"},
    {"Host with a port, Origin without",
     with(kPlain, {{"HTTP_HOST", "example.com:8080"}, {"HTTP_ORIGIN", "http://example.com"}}), "forbidden"},
    {"HTTPS", with(kPlain, {{"HTTPS", "on"}, {"HTTP_ORIGIN", "https://example.com"}}), "pass"},
    {"HTTPS, Origin over http", with(kPlain, {{"HTTPS", "on"}, {"HTTP_ORIGIN", "http://example.com"}}), "forbidden"},
    {"IPv6 host", with(kPlain, {{"HTTP_HOST", "[::1]:8080"}, {"HTTP_ORIGIN", "http://[::1]:8080"}}), "pass"},
    {"IPv6 host, another port", with(kPlain, {{"HTTP_HOST", "[::1]:8080"}, {"HTTP_ORIGIN", "http://[::1]:8081"}}), "forbidden"},
    {"no Host: the server's name and port",
     {{"REQUEST_METHOD", "POST"}, {"SERVER_NAME", "example.com"}, {"SERVER_PORT", "8080"},
      {"HTTP_ORIGIN", "http://example.com:8080"}}, "pass"},
    {"no Host nor server name", {{"REQUEST_METHOD", "POST"}, {"HTTP_ORIGIN", "http://example.com"}}, "forbidden"},
};

// The config is empty, so no row can pass by means of a signed cookie. A failure that is neither a
// pass nor a refusal shows up as its own message and matches neither expected word.
TEST(CsrfCheck, HeadersDecide) {
  for (const HeaderCase &c : kHeaderCases) {
    SCOPED_TRACE(c.what);
    OneRequest r(c.env, {});
    EXPECT_EQ(outcome(cgi_csrf_check(r.cgi())), c.want);
  }
}

// The usual path is first_visit, which fills token_, cookie_ and out_, then post, which sends them
// back in a new request. The three strings are empty until first_visit has run. Both requests use
// the same config_, and so the same key file, which lets the second one verify the cookie signed
// by the first.
class CsrfTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { config_ = {{"Config.SecretFile", keys_.write("k", std::string(32, 'k'))}}; }

  // The token and cookie a GET hands out.
  void first_visit(const Env &env = kPlain) {
    // Only the method is overridden, so an HTTPS entry in env still decides which cookie is set.
    OneRequest r(with(env, {{"REQUEST_METHOD", "GET"}}), config_);
    const char *token = cgi_csrf_token(r.cgi());
    // A failed ASSERT leaves only this helper. The calling test goes on, with token_ still empty.
    ASSERT_NE(token, nullptr);
    // Copied, because r is destroyed when the helper returns while the tests need the token in
    // later requests.
    token_ = token;
    // Both sides are const char pointers, so this compares addresses: the second call must return
    // the very same string, not just equal text.
    EXPECT_EQ(cgi_csrf_token(r.cgi()), token) << "one token per request";
    // Read after the token was asked for, since that call is what writes the Set-Cookie header.
    out_ = r.out();
    cookie_ = r.set_cookie_value(cookie_name(env));
  }
  // The presence of HTTPS picks the name, not its value.
  static std::string cookie_name(const Env &env) {
    return env.count("HTTPS") ? "__Host-kel_csrf" : "kel_csrf";
  }
  // A POST without Origin or Sec-Fetch-Site, as an old browser or a
  // script sends it.
  std::string post(const Env &more, const std::string &body = "") {
    Env env = with(kPlain, more);
    // A request without a body gets no content type, so the header case carries no form at all.
    if (!body.empty()) env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    OneRequest r(env, config_, body);
    // The body has to be parsed before the check, as that is how a csrf_token form field gets to
    // it.
    KELERR *err = cgi_parse(r.cgi());
    // A parse error comes back as its message, so a broken request is not taken for a verdict of
    // the check.
    if (err) return outcome(err);
    return outcome(cgi_csrf_check(r.cgi()));
  }

  KeyDir keys_;
  Env config_;
  std::string token_, cookie_, out_;
};

TEST_F(CsrfTokenTest, TokenComesBackWithItsCookie) {
  first_visit();
  // The "another token" row sends 43 letters, so it is refused for its content and not its length.
  // Stopping here also keeps substr(1) below from throwing on an empty token.
  ASSERT_EQ(token_.size(), 43u);
  // The match runs through to the line end, so an added attribute such as secure would make it
  // fail.
  EXPECT_NE(out_.find("Set-Cookie: kel_csrf=" + cookie_ + "; path=/; HttpOnly; SameSite=Lax\r\n"),
            std::string::npos)
      << out_;
  const std::string cookie = "kel_csrf=" + cookie_;
  struct Case {
    const char *what;
    Env env;
    std::string body;
    const char *want;
  } cases[] = {
      {"form field", {{"HTTP_COOKIE", cookie}}, "text=hi&csrf_token=" + token_, "pass"},
      {"header", {{"HTTP_COOKIE", cookie}, {"HTTP_X_CSRF_TOKEN", token_}}, "", "pass"},
      {"no token", {{"HTTP_COOKIE", cookie}}, "text=hi", "forbidden"},
      {"another token", {{"HTTP_COOKIE", cookie}}, "csrf_token=" + std::string(43, 'A'), "forbidden"},
      {"token cut", {{"HTTP_COOKIE", cookie}}, "csrf_token=" + token_.substr(1), "forbidden"},
      {"no cookie", {}, "csrf_token=" + token_, "forbidden"},
      {"cookie of the token alone, unsigned", {{"HTTP_COOKIE", "kel_csrf=" + token_}}, "csrf_token=" + token_,
       "forbidden"},
      {"cookie under another name", {{"HTTP_COOKIE", "other=" + cookie_}}, "csrf_token=" + token_, "forbidden"},
  };
  // Each row is a new request with the same cookie and token, so one visit serves the whole table
  // and the order of rows does not matter.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(c.env, c.body), c.want);
  }
}

// A request that brings a valid cookie gets its token again, and no new
// cookie, so that pages open in several tabs all keep working.
TEST_F(CsrfTokenTest, CookieSentKeepsItsToken) {
  first_visit();
  OneRequest r(with(kPlain, {{"REQUEST_METHOD", "GET"}, {"HTTP_COOKIE", "kel_csrf=" + cookie_}}), config_);
  const char *token = cgi_csrf_token(r.cgi());
  ASSERT_NE(token, nullptr);
  // token_ is a std::string, so this compares text, unlike the pointer comparison in first_visit.
  EXPECT_EQ(token, token_);
  EXPECT_EQ(r.out(), "");
}

TEST_F(CsrfTokenTest, HttpsCookieIsSecureAndHostOnly) {
  const Env https = with(kPlain, {{"HTTPS", "on"}});
  first_visit(https);
  // Browsers accept a cookie with the __Host- prefix only if it is secure, has path=/ and names no
  // domain, so these attributes belong to the name.
  EXPECT_NE(out_.find("Set-Cookie: __Host-kel_csrf=" + cookie_ + "; path=/; secure; HttpOnly; SameSite=Lax\r\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(post({{"HTTPS", "on"}, {"HTTP_COOKIE", "__Host-kel_csrf=" + cookie_}}, "csrf_token=" + token_), "pass");
  // The plain cookie name does not stand in for the prefixed one.
  EXPECT_EQ(post({{"HTTPS", "on"}, {"HTTP_COOKIE", "kel_csrf=" + cookie_}}, "csrf_token=" + token_), "forbidden");
}

// A missing key is a fault of the server's setup, so it must be told apart from a forged request:
// outcome returns the message here, not "forbidden".
TEST_F(CsrfTokenTest, NoKeyIsAnErrorNotARefusal) {
  config_.clear();
  EXPECT_EQ(post({}, "csrf_token=x"), "Config.SecretFile is not set: signed cookies need a key file");
  OneRequest r(kPlain, config_);
  // cgi_csrf_token returns a string and no KELERR, so the reason for its null can only be read
  // from stderr.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cgi_csrf_token(r.cgi()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Config.SecretFile is not set"), std::string::npos);
}

TEST_F(CsrfTokenTest, NoTokenOnceTheResponseIsOut) {
  OneRequest r(with(kPlain, {{"REQUEST_METHOD", "GET"}}), config_);
  // The cookie travels in a header, so a token asked for after this point could never be matched
  // by a cookie. The call must give null and write nothing.
  cgi_mark_response_sent(r.cgi());
  testing::internal::CaptureStderr();
  EXPECT_EQ(cgi_csrf_token(r.cgi()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("already been sent"), std::string::npos);
  EXPECT_EQ(r.out(), "");
}

// The k-th allocation of the check and of the token fails, for every k
// they reach: each run ends in KERR_NOMEM (a null token), never in a
// refusal or a pass it should not give, and leaks nothing (the sanitizer
// run checks).
TEST_F(CsrfTokenTest, AllocationFaults) {
  first_visit();
  // Cookie and token match, so a run without a fault has to pass. The token is sent as a header,
  // so no cgi_parse is needed.
  const Env env = with(kPlain, {{"HTTP_COOKIE", "kel_csrf=" + cookie_}, {"HTTP_X_CSRF_TOKEN", token_}});
  bool reached_end = false;
  for (long k = 1; k < 100 && !reached_end; k++) {
    SCOPED_TRACE(k);
    // Built before the fault is armed, so that k counts only allocations made from the check
    // onwards.
    OneRequest r(env, config_);
    const long before = kel_alloc_count();
    kel_alloc_fail_at(k, 0);
    KELERR *err = cgi_csrf_check(r.cgi());
    testing::internal::CaptureStderr();
    // One k runs through both calls: low values hit the check, higher ones the token. After a
    // failed check the token is not asked for.
    const char *token = err ? nullptr : cgi_csrf_token(r.cgi());
    testing::internal::GetCapturedStderr();
    // Fewer allocations than k: no fault was met, and all must be well.
    reached_end = kel_alloc_count() - before < k;
    // Disarmed before the expectations, which allocate too.
    kel_alloc_fail_at(0, 0);
    if (reached_end) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(token ? token : "", token_);
    } else {
      // Two results are right: the check failed with KERR_NOMEM, or it passed and the token is
      // null. A refusal matches neither.
      EXPECT_TRUE(err == nullptr ? token == nullptr : kerr_match(err, KERR_NOMEM))
          << kel_test::error_message(err);
    }
    kerr_ignore(&err);
  }
  // Without this, the limit of 100 could end the loop before the last allocation was tried, and
  // the test would still pass.
  EXPECT_TRUE(reached_end);
}

TEST(CsrfCheck, RefusalIsA403) {
  OneRequest r(with(kPlain, {{"HTTP_SEC_FETCH_SITE", "cross-site"}}), {});
  KELERR *err = cgi_csrf_check(r.cgi());
  ASSERT_TRUE(kerr_match(err, CGIForbidden));
  testing::internal::CaptureStderr();
  cgi_error_response(r.cgi(), err);
  const std::string log = testing::internal::GetCapturedStderr();
  // The error still belongs to the test after cgi_error_response, so it is released here.
  kerr_ignore(&err);
  // Searching backwards from position 0 can only match at the start, so this tests a prefix and
  // leaves the page body open.
  EXPECT_EQ(r.out().rfind("Status: 403 Forbidden\r\nContent-Type: text/html\r\n\r\n", 0), 0u) << r.out();
  EXPECT_NE(log.find("Sec-Fetch-Site is \"cross-site\""), std::string::npos) << log;
  EXPECT_STREQ(kerr_type_name(CGIForbidden), "CGIForbidden");
}

}  // namespace
