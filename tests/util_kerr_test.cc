// Errors: trace order, registered type names, errno text, and the
// preallocated error handed out when memory runs out.
#define KERR_SOURCE "tests/util_kerr"
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "util/kel_util.h"

namespace {

// Follows errors through their life: a raise creates one with a type, a message and a first trace
// entry, each pass adds an entry for the caller, and handling or ignoring it releases it and nulls
// the pointer. A chain of three small functions with fixed file names and line numbers makes the
// full trace text comparable. The later tests register types of their own and make allocations
// fail, to reach the shared error that needs no memory.
std::string traceback(const KELERR *err) {
  STRING str;
  string_init(&str);
  kerr_error_traceback(err, &str);
  std::string text = str.buf ? str.buf : "";
  string_clear(&str);
  return text;
}

// Calls the function behind the raise with a made-up location, so the expected trace does not
// change when lines move in this source.
KELERR *inner() { return kerr_raisef("inner", "util/a", 10, KERR_PARSE, "bad %s at %d", "token", 7); }
KELERR *middle() { return kerr_passf("middle", "util/b", 20, inner()); }
KELERR *outer() { return kerr_passf("outer", "cgi/c", 30, middle()); }

TEST(Kerr, TraceIsInnermostFirstThenTypeAndMessage) {
  KELERR *err = outer();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(kerr_type(err), KERR_PARSE);
  EXPECT_STREQ(kerr_message(err), "bad token at 7");
  EXPECT_EQ(traceback(err),
            "Traceback (innermost first):\n"
            "  File \"util/a\", line 10, in inner\n"
            "  File \"util/b\", line 20, in middle\n"
            "  File \"cgi/c\", line 30, in outer\n"
            "ParseError: bad token at 7\n");
  STRING str;
  string_init(&str);
  kerr_error_string(err, &str);
  EXPECT_STREQ(str.buf, "bad token at 7");
  string_clear(&str);
  kerr_ignore(&err);
  EXPECT_EQ(err, nullptr);
}

// In the log a message that quotes request text stays on its line: control
// bytes and backslash are escaped there (the trace of a page is not).
TEST(Kerr, LoggedMessageCannotForgeALogLine) {
  KELERR *err = KERR_RAISE(KERR_PARSE, "bad name %s", "x\r\nPOST /admin\t\\\x01");
  testing::internal::CaptureStderr();
  kerr_log_error(err);
  std::string log = testing::internal::GetCapturedStderr();
  // The log ends in a line feed, so the search starts one byte before it and finds the end of the
  // previous line. With a single line rfind gives npos, and npos + 1 wraps to 0, which takes the
  // whole log.
  std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  // The three backslashes before x01 are the doubled backslash of the input followed by the escape
  // of the byte 0x01.
  EXPECT_EQ(last, "ParseError: bad name x\\r\\nPOST /admin\\t\\\\\\x01\n");
  EXPECT_NE(traceback(err).find("x\r\nPOST"), std::string::npos);
  kerr_ignore(&err);
}

TEST(Kerr, LongTraceGrowsBeyondTheInlineEntries) {
  KELERR *err = KERR_RAISE(KERR_IO, "deep");
  // One entry from the raise and 40 from the passes make the 41 counted below. The result must be
  // assigned back at each step.
  for (int i = 0; i < 40; ++i) err = KERR_PASS(err);
  std::string text = traceback(err);
  size_t entries = 0;
  for (size_t at = 0; (at = text.find("  File ", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, 41u);
  kerr_ignore(&err);
}

TEST(Kerr, RegisteredTypesHaveDistinctNumbersAndNames) {
  const int builtin[] = {KERR_NOMEM, KERR_IO, KERR_PARSE, KERR_SYSTEM, KERR_ASSERT};
  int a = 0, b = 0;
  ASSERT_EQ(kerr_register(&a, "FirstError"), nullptr);
  ASSERT_EQ(kerr_register(&b, "SecondError"), nullptr);
  EXPECT_NE(a, b);
  for (int t : builtin) {
    EXPECT_NE(a, t);
    EXPECT_NE(b, t);
  }
  EXPECT_STREQ(kerr_type_name(a), "FirstError");
  EXPECT_STREQ(kerr_type_name(b), "SecondError");
  EXPECT_STREQ(kerr_type_name(KERR_NOMEM), "NoMemoryError");
  EXPECT_STREQ(kerr_type_name(KERR_ASSERT), "AssertError");
  // Numbers below and above the registered range must give a name too, not an access outside the
  // table.
  EXPECT_STREQ(kerr_type_name(-1), "Unknown");
  EXPECT_STREQ(kerr_type_name(b + 1000), "Unknown");

  KELERR *err = KERR_RAISE(b, "x");
  EXPECT_NE(traceback(err).find("SecondError: x\n"), std::string::npos);
  EXPECT_FALSE(kerr_match(err, a));
  // A handle call for another type leaves the error with the caller, so types can be tried one
  // after another.
  EXPECT_FALSE(kerr_handle(&err, a));
  EXPECT_NE(err, nullptr);
  EXPECT_TRUE(kerr_handle(&err, b));
  EXPECT_EQ(err, nullptr);
  // Null means success: it matches no type and passes through as null, so a call can be wrapped
  // without testing its result first.
  EXPECT_FALSE(kerr_match(nullptr, b));
  EXPECT_EQ(KERR_PASS(nullptr), nullptr);
}

TEST(Kerr, RaiseErrnoAppendsTheSystemText) {
  // Set directly before the raise, as a library call in between could change errno.
  errno = ENOENT;
  KELERR *err = KERR_RAISE_ERRNO(KERR_IO, "cannot open %s", "x.txt");
  EXPECT_EQ(std::string(kerr_message(err)), std::string("cannot open x.txt: ") + strerror(ENOENT));
  kerr_ignore(&err);
}

// When no error can be allocated a shared one stands in; it survives
// passing, ignoring and handling while allocations keep failing.
TEST(Kerr, OutOfMemoryStillGivesAUsableError) {
  // k picks the allocation that fails and sticky whether the later ones fail too, six runs in all.
  // Either the real error or the shared one may come out, and both are accepted.
  for (int sticky = 0; sticky <= 1; ++sticky) {
    for (long k = 1; k <= 3; ++k) {
      kel_alloc_fail_at(k, sticky);
      KELERR *err = KERR_RAISE(KERR_PARSE, "message %d", 1);
      for (int i = 0; i < 20; ++i) err = KERR_PASS(err);
      ASSERT_NE(err, nullptr);
      if (kerr_type(err) == KERR_NOMEM) {
        EXPECT_STREQ(kerr_message(err), "out of memory");
        STRING str;
        string_init(&str);
        kerr_error_traceback(err, &str);  // may fail to append: no crash
        string_clear(&str);
        kerr_log_error(err);
      } else {
        EXPECT_STREQ(kerr_message(err), "message 1");
      }
      kerr_ignore(&err);
      EXPECT_EQ(err, nullptr);
      kel_alloc_fail_at(0, 0);
    }
  }
  kel_alloc_fail_at(1, 1);
  KELERR *first = KERR_RAISE(KERR_IO, "a");
  KELERR *second = KERR_RAISE_ERRNO(KERR_IO, "b");
  EXPECT_TRUE(kerr_match(first, KERR_NOMEM));
  // Both pointers may name the shared error, so releasing the second must leave the first usable
  // for the ignore that follows.
  EXPECT_TRUE(kerr_handle(&second, KERR_NOMEM));
  kerr_ignore(&first);
  kel_alloc_fail_at(0, 0);
}

}  // namespace
