// Body dispatch: registered parsers (matching, order, declining, errors),
// the built-in choice by method and content type, and PUT bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/request.h"

using kel_test::Request;

namespace {

// Each registered parser appends its tag to calls and answers as told.
struct Handler {
  std::string tag;
  std::vector<std::string> *calls;
  enum { kOk, kDecline, kFail } answer = kOk;
  std::string seen_type;
};

KELERR *record_cb(CGI *, char *method, char *ctype, void *rock) {
  auto *h = static_cast<Handler *>(rock);
  h->calls->push_back(h->tag + ":" + method);
  h->seen_type = ctype ? ctype : "<null>";
  if (h->answer == Handler::kDecline) return kerr_raisef("cb", "test", 1, CGIParseNotHandled, "no");
  if (h->answer == Handler::kFail) return kerr_raisef("cb", "test", 1, KERR_IO, "handler failed");
  return nullptr;
}

struct MatchCase {
  const char *method;  // request; "" for none
  const char *ctype;   // request; "" for none
  std::vector<std::pair<const char *, const char *>> handlers;  // registered in order
  std::vector<std::string> want;  // calls, in order
};
const MatchCase kMatchCases[] = {
    // No method: GET; handlers for GET and "*" are called.
    {"", "", {{"GET", "*"}, {"*", "*"}, {"POST", "*"}}, {"1:GET", "0:GET"}},
    // "*" as type matches a request without a content type.
    {"POST", "", {{"POST", "*"}}, {"0:POST"}},
    // A named type never matches a request without one, nor one with
    // parameters.
    {"POST", "", {{"*", "text/xml"}}, {}},
    {"POST", "text/xml; charset=utf-8", {{"*", "text/xml"}}, {}},
    {"POST", "TEXT/XML", {{"*", "text/xml"}}, {"0:POST"}},
    // Method and type compare ignoring letter case.
    {"post", "application/x-www-form-urlencoded", {{"POST", "application/X-WWW-form-urlencoded"}},
     {"0:post"}},
    {"PUT", "text/plain", {{"POST", "*"}, {"put", "*"}}, {"1:PUT"}},
    // "**" is no wildcard.
    {"GET", "", {{"**", "*"}}, {}},
};

TEST(RegisteredParsers, MatchingAndOrder) {
  for (const MatchCase &c : kMatchCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.ctype);
    Request r(c.method, c.ctype, "", false);
    ASSERT_TRUE(r.init());
    std::vector<std::string> calls;
    std::vector<Handler> handlers(c.handlers.size());
    for (size_t i = 0; i < c.handlers.size(); i++) {
      handlers[i].tag = std::to_string(i);
      handlers[i].calls = &calls;
      ASSERT_EQ(cgi_register_parse_cb(r.cgi, c.handlers[i].first, c.handlers[i].second,
                                      &handlers[i], record_cb), nullptr);
    }
    EXPECT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(calls, c.want);
  }
}

// Every matching parser runs, the latest first, through successes and
// refusals, and the built-in handling still follows; any other error
// stops everything.
TEST(RegisteredParsers, DeclineSucceedOrFail) {
  for (auto answer : {Handler::kOk, Handler::kDecline, Handler::kFail}) {
    SCOPED_TRACE(answer);
    Request r("POST", "application/x-www-form-urlencoded", "c=3");
    ASSERT_TRUE(r.init());
    std::vector<std::string> calls;
    Handler first{"first", &calls, Handler::kOk, ""};
    Handler second{"second", &calls, answer, ""};
    ASSERT_EQ(cgi_register_parse_cb(r.cgi, "POST", "*", &first, record_cb), nullptr);
    ASSERT_EQ(cgi_register_parse_cb(r.cgi, "*", "application/x-www-form-urlencoded", &second,
                                    record_cb), nullptr);
    KELERR *err = r.parse();
    EXPECT_EQ(second.seen_type, "application/x-www-form-urlencoded");
    if (answer == Handler::kFail) {
      EXPECT_TRUE(kerr_match(err, KERR_IO));
      EXPECT_EQ(r.message(), "handler failed");
      EXPECT_EQ(calls, std::vector<std::string>{"second:POST"});
      EXPECT_FALSE(r.has("Query.c"));
      EXPECT_TRUE(r.emu.read_requests.empty());
    } else {
      EXPECT_EQ(err, nullptr) << r.message();
      EXPECT_EQ(calls, (std::vector<std::string>{"second:POST", "first:POST"}));
      EXPECT_EQ(r.get("Query.c"), "3");
    }
  }
}

TEST(RegisteredParsers, RegistrationErrors) {
  Request r("GET", "", "", false);
  ASSERT_TRUE(r.init());
  KELERR *err = cgi_register_parse_cb(r.cgi, "POST", nullptr, nullptr, record_cb);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  EXPECT_EQ(kel_test::error_text(err), "method and type must not be NULL to register cb");
  kerr_ignore(&err);
  err = cgi_register_parse_cb(r.cgi, nullptr, "*", nullptr, record_cb);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  // Each of the three allocations may fail; nothing stays registered or
  // allocated (the sanitizer build checks for leaks).
  for (long k = 1; k <= 3; k++) {
    kel_alloc_fail_at(k, 0);
    err = cgi_register_parse_cb(r.cgi, "POST", "text/plain", nullptr, record_cb);
    kel_alloc_fail_at(0, 0);
    EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << k;
    EXPECT_EQ(kel_test::error_text(err), "Unable to allocate memory to register parse cb");
    kerr_ignore(&err);
    EXPECT_EQ(r.cgi->parse_handlers, nullptr);
  }
  // The caller's strings are copied.
  char method[] = "POST";
  ASSERT_EQ(cgi_register_parse_cb(r.cgi, method, "*", nullptr, record_cb), nullptr);
  strcpy(method, "XXXX");
  EXPECT_STREQ(r.cgi->parse_handlers->method_pattern, "POST");
}

// The exact method and the media type (before any ";", ignoring letter
// case and surrounding blanks) select a built-in reader.
TEST(BuiltIn, ChoiceByMethodAndType) {
  const std::string multipart = "--B\r\nContent-Disposition: form-data; name=m\r\n\r\n1\r\n--B--\r\n";
  struct Case {
    const char *method;
    const char *ctype;
    std::string body;
    const char *key;  // set when the body was decoded
  };
  const Case cases[] = {
      {"POST", "application/x-www-form-urlencoded", "f=1", "Query.f"},
      {"POST", "multipart/form-data; boundary=B", multipart, "Query.m"},
      {"post", "application/x-www-form-urlencoded", "f=1", nullptr},
      // fetch() with URLSearchParams.
      {"POST", "application/x-www-form-urlencoded;charset=UTF-8", "f=1", "Query.f"},
      {"POST", " Application/X-WWW-Form-URLEncoded ; charset=utf-8", "f=1", "Query.f"},
      {"POST", "Multipart/Form-Data; boundary=B", multipart, "Query.m"},
      {"POST", "multipart/form-data ;boundary=B", multipart, "Query.m"},
      // Equal to the type, not merely beginning with it.
      {"POST", "application/x-www-form-urlencodedx", "f=1", nullptr},
      {"POST", "multipart/form-datax; boundary=B", multipart, nullptr},
      {"POST", "multipart/form-data-x; boundary=B", multipart, nullptr},
      {"POST", "application/x-www-form", "f=1", nullptr},
      {"POST", "text/plain", "f=1", nullptr},
      {"POST", "", "f=1", nullptr},
      {"GET", "application/x-www-form-urlencoded", "f=1", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.ctype);
    Request r(c.method, c.ctype, c.body);
    EXPECT_EQ(r.parse(), nullptr) << r.message();
    if (c.key) {
      EXPECT_EQ(r.get(c.key), "1");
    } else {
      EXPECT_TRUE(r.emu.read_requests.empty());
      EXPECT_EQ(r.cgi->upload_files, nullptr);
    }
  }
}

std::string pattern_body(size_t n) {
  std::string body(n, '\0');
  for (size_t i = 0; i < n; i++) body[i] = static_cast<char>(i * 7 + i / 251);
  return body;
}

TEST(Put, BodyIntoATemporaryFile) {
  for (int unlink_flag : {1, 0}) {
    SCOPED_TRACE(unlink_flag);
    std::string body = pattern_body(10000);
    Request r("PUT", "application/octet-stream", body);
    r.emu.env["PATH_INFO"] = "/docs/a.bin";
    r.unlink_flag = unlink_flag;
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(r.emu.read_requests, (std::vector<int>{4096, 4096, 1808}));
    EXPECT_EQ(r.get("PUT"), "/docs/a.bin");
    EXPECT_EQ(r.get("PUT.Type"), "application/octet-stream");
    EXPECT_EQ(r.get("PUT.FileHandle"), "1");
    EXPECT_TRUE(r.file(nullptr) == body);
    EXPECT_TRUE(r.file("") == body);
    if (unlink_flag) {
      EXPECT_FALSE(r.has("PUT.FileName"));
      EXPECT_EQ(r.dir.count(), 0u);
    } else {
      std::string path = r.get("PUT.FileName");
      EXPECT_EQ(path.rfind(r.dir.path + "/cgi_upload.", 0), 0u) << path;
      EXPECT_EQ(r.dir.count(), 1u);
    }
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

TEST(Put, LengthsAndShortBodies) {
  struct Case {
    const char *length;  // null: no CONTENT_LENGTH
    size_t body_len;
    std::vector<int> pattern;
    int fail_read_at;
    const char *error;   // null: success
    bool published;
    size_t file_len;
  };
  const Case cases[] = {
      // No length, 0, negative, not a number: an empty file, no PUT keys.
      {nullptr, 100, {}, -1, nullptr, false, 0},
      {"0", 100, {}, -1, nullptr, false, 0},
      {"-5", 100, {}, -1, nullptr, false, 0},
      {"abc", 100, {}, -1, nullptr, false, 0},
      // Only the announced bytes are copied.
      {"50", 100, {}, -1, nullptr, true, 50},
      // Short reads are fine as long as the bytes come.
      {"10000", 10000, {1, 1000, 4096}, -1, nullptr, true, 10000},
      // Several of the blocks that go to the file whole, and a rest.
      {"600000", 600000, {1000, 4096}, -1, nullptr, true, 600000},
      // Counted in 64 bits: a length past 2 GiB that the body does not
      // reach is as short as any other (past the long long range, the
      // length is taken as LLONG_MAX).
      {"3000000000", 150000, {}, -1, "Short read on PUT input (150000 < 3000000000)", false, 0},
      {"3", 3, {}, -1, nullptr, true, 3},
      {"99999999999999999999", 5000, {}, -1,
       "Short read on PUT input (5000 < 9223372036854775807)", false, 0},
      // The input ends early, or a read fails.
      {"1000", 300, {}, -1, "Short read on PUT input (300 < 1000)", false, 0},
      {"10000", 10000, {}, 1, "Short read on PUT input (4096 < 10000): read_cb returned -1", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length ? c.length : "none");
    std::string body = pattern_body(c.body_len);
    Request r("PUT", "text/plain", body, false);
    if (c.length) r.emu.env["CONTENT_LENGTH"] = c.length;
    r.emu.read_pattern = c.pattern;
    r.emu.fail_read_at = c.fail_read_at;
    r.unlink_flag = 0;
    KELERR *err = r.parse();
    if (c.error) {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(kerr_match(err, KERR_IO));
      EXPECT_EQ(r.message(), c.error);
    } else {
      EXPECT_EQ(err, nullptr) << r.message();
    }
    EXPECT_EQ(r.has("PUT.FileHandle"), c.published);
    EXPECT_FALSE(r.has("PUT.Type") && !c.published);
    // Without a body there is an empty file, registered; with one, the
    // file is registered only once the whole body is in it.
    bool registered = c.published || !c.length || strtoll(c.length, nullptr, 10) <= 0;
    EXPECT_EQ(r.cgi->upload_files ? uListLength(r.cgi->upload_files) : 0, registered ? 1 : 0);
    EXPECT_EQ(r.dir.count(), registered ? 1u : 0u);
    if (c.published) {
      EXPECT_TRUE(r.file(nullptr) == body.substr(0, c.file_len));
    } else {
      EXPECT_EQ(cgi_filehandle(r.cgi, nullptr), nullptr);
    }
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

// A write that fails (here through a file size limit) is raised where the
// file is written, and the trace names each function it leaves.
TEST(Put, ShortWriteIsTracedFromTheWriter) {
  Request r("PUT", "text/plain", pattern_body(200000));
  KELERR *err = r.parse_with_file_limit(1000);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  EXPECT_EQ(r.message().rfind("Short write on PUT: ", 0), 0u) << r.message();
  EXPECT_EQ(kel_test::error_frames(err),
            (std::vector<std::string>{"cgi/cgi_body:_write_put_block", "cgi/cgi_body:_parse_put",
                                      "cgi/cgi_body:cgi_parse"}));
  EXPECT_FALSE(r.has("PUT.FileHandle"));
}

TEST(Put, FailuresLeaveNoFile) {
  // The upload directory cannot take the file.
  {
    Request r("PUT", "", "abc");
    ASSERT_TRUE(r.init());
    hdf_set_value(r.cgi->hdf, "Config.Upload.TmpDir", "/nonexistent");
    ASSERT_NE(r.parse(), nullptr);
    EXPECT_TRUE(kerr_match(r.err, KERR_SYSTEM));
    EXPECT_TRUE(r.emu.read_requests.empty());
  }
  // Every allocation of a PUT with a kept path may fail.
  long total = 0;
  for (long k = 0; k == 0 || k <= total; k++) {
    Request r("PUT", "text/plain", pattern_body(9000));
    r.emu.env["PATH_INFO"] = "/x";
    r.unlink_flag = 0;
    ASSERT_TRUE(r.init());
    long before = kel_alloc_count();
    kel_alloc_fail_at(k, 0);
    KELERR *err = r.parse();
    kel_alloc_fail_at(0, 0);
    if (k == 0) {
      ASSERT_EQ(err, nullptr);
      total = kel_alloc_count() - before;
    } else if (err) {
      EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << k << " " << r.message();
    }
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u) << k;
  }
  EXPECT_GT(total, 3);
}

// Before the first byte of a response, what is left of the announced body
// is read and dropped, up to Config.Upload.DrainLimit; never past the
// announced length, and nothing of it is stored.
int cancel_at_once(CGI *, int, int) { return 1; }

TEST(Drain, BeforeEveryResponse) {
  const std::string multipart =
      kel_test::Multipart().field("a", "1").file("f", "f", std::string(20000, 'x')).close();
  enum Writer { kOutput, kRedirect, kError, kKelError };
  struct Case {
    const char *what;
    const char *method, *ctype;
    std::string body;
    bool cancel;            // the progress callback cancels at once
    const char *limit;      // Config.Upload.DrainLimit, null: default
    Writer writer;
    size_t want_pos;        // body bytes consumed in the end
  };
  const std::string surplus = "x=1&y=2";
  const Case cases[] = {
      {"cancelled upload", "POST", "multipart/form-data; boundary=B", multipart, true, nullptr,
       kOutput, multipart.size()},
      {"past the drain limit", "POST", "multipart/form-data; boundary=B", multipart, true, "1000",
       kOutput, 0},
      {"drain switched off", "POST", "multipart/form-data; boundary=B", multipart, true, "0",
       kOutput, 0},
      {"a body nobody reads", "POST", "text/plain", surplus, false, nullptr, kRedirect, surplus.size()},
      {"a GET with a body", "GET", "", surplus, false, nullptr, kError, surplus.size()},
      {"an epilogue after the closing line", "POST", "multipart/form-data; boundary=B",
       multipart + "epilogue", false, nullptr, kKelError, multipart.size() + 8},
      {"a form body read whole", "POST", "application/x-www-form-urlencoded", surplus, false,
       nullptr, kOutput, surplus.size()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Request r(c.method, c.ctype, c.body);
    r.emu.body += "beyond the announced length";
    r.emu.max_read = 3000;
    ASSERT_TRUE(r.init());
    if (c.limit) hdf_set_value(r.cgi->hdf, "Config.Upload.DrainLimit", c.limit);
    if (c.cancel) r.cgi->upload_progress_cb = cancel_at_once;
    r.parse();
    EXPECT_EQ(r.emu.out, "");
    switch (c.writer) {
      case kOutput: {
        STRING page;
        string_init(&page);
        string_set(&page, "<p>early</p>");
        EXPECT_EQ(cgi_output(r.cgi, &page), nullptr);
        string_clear(&page);
        break;
      }
      case kRedirect: cgi_redirect(r.cgi, "/next"); break;
      case kError: cgi_error(r.cgi, "early"); break;
      case kKelError: cgi_kel_error(r.cgi, r.err); break;
    }
    EXPECT_EQ(r.emu.body_pos, c.want_pos);
    EXPECT_NE(r.emu.out, "");
    // What was drained is not stored.
    EXPECT_EQ(r.has("Query.x"), strcmp(c.ctype, "application/x-www-form-urlencoded") == 0);
    EXPECT_EQ(r.has("Query.a"), !c.cancel && c.ctype[0] == 'm');
    // A second response drains nothing more.
    size_t reads = r.emu.read_requests.size();
    cgi_drain_body(r.cgi);
    EXPECT_EQ(r.emu.read_requests.size(), reads);
  }
  cgi_drain_body(nullptr);
}

}  // namespace
