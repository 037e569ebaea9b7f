// The JSON writer: documents and escapes against the text they must give,
// misuse refused with the output cut back, the HDF mapping written back,
// random documents read again by an independent parser (simdjson), and
// cgi_output_json's response.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "cgi/cgi.hpp"
#include "cgi/json.h"
#include "support/emu.h"
#include "support/inflate.h"
#include "support/request.h"

using kel_test::Emu;
using kel_test::gunzip;

namespace {

using Steps = std::function<void(CGI_JSON *)>;

// Runs steps on a fresh writer whose output already holds a prefix, and
// returns the output past it; *err gets the finish's error type (0: none).
std::string run(const Steps &steps, int flags = 0, int *err_type = nullptr) {
  // The prefix gives the writer an output that is not empty, so a failed document has to be cut
  // back to where it began, not to length zero.
  STRING out;
  string_init(&out);
  EXPECT_EQ(string_append(&out, "PREFIX"), nullptr);
  CGI_JSON *w = nullptr;
  EXPECT_EQ(cgi_json_init(&w, &out, flags), nullptr);
  steps(w);
  // Finish is called whatever the steps did. A caller that passes no err_type learns of a refused
  // document only from the text that comes back.
  KELERR *err = cgi_json_finish(w);
  if (err_type) *err_type = err ? kerr_type(err) : 0;
  kerr_ignore(&err);
  cgi_json_destroy(&w);
  EXPECT_EQ(w, nullptr);
  // Built from the length and not as a C string, so that a raw NUL byte in the output would show
  // in the comparison instead of ending the text there.
  std::string text(out.buf, out.len);
  string_clear(&out);
  // If the output were shorter than the prefix, this expectation fails first, and then substr(6)
  // throws std::out_of_range, which ends the test as a failure too.
  EXPECT_EQ(text.substr(0, 6), "PREFIX");
  return text.substr(6);
}

// Each call must succeed.
void ok(KELERR *err) {
  // EXPECT goes on after a failure, so the steps that follow still run and the error is still
  // released below. The message is read before that release.
  EXPECT_EQ(err, nullptr) << (err ? kerr_message(err) : "");
  kerr_ignore(&err);
}

// One row is a sequence of calls on a plain writer and the exact text they must give, byte for
// byte.
struct DocCase {
  const char *what;
  Steps steps;
  const char *want;
};

const DocCase kDocCases[] = {
    {"scalar root", [](CGI_JSON *w) { ok(cgi_json_int(w, -42)); }, "-42"},
    {"empty containers",
     [](CGI_JSON *w) {
       ok(cgi_json_array_begin(w));
       ok(cgi_json_object_begin(w));
       ok(cgi_json_object_end(w));
       // The steps never ask for a comma; the writer has to put one here itself, because a value
       // already stands in the array.
       ok(cgi_json_array_begin(w));
       ok(cgi_json_array_end(w));
       ok(cgi_json_array_end(w));
     },
     "[{},[]]"},
    {"every kind of value, commas in their places",
     [](CGI_JSON *w) {
       ok(cgi_json_object_begin(w));
       ok(cgi_json_member(w, "s"));
       ok(cgi_json_string(w, "x"));
       ok(cgi_json_member(w, "n"));
       // Number text goes out in the spelling given, here with its "e+10", whereas a double is
       // formatted by the writer.
       ok(cgi_json_number(w, "-0.5e+10"));
       ok(cgi_json_member(w, "i"));
       // The smallest 64-bit integer has no literal of its own: 9223372036854775808 does not fit a
       // long long before the minus is applied, hence the subtraction.
       ok(cgi_json_int(w, -9223372036854775807LL - 1));
       ok(cgi_json_member(w, "d"));
       ok(cgi_json_double(w, 0.1));
       ok(cgi_json_member(w, "b"));
       // A nonzero int other than 1 counts as true as well, so 7 must come out as true and not as
       // a number.
       ok(cgi_json_bool(w, 7));
       ok(cgi_json_member(w, "f"));
       ok(cgi_json_bool(w, 0));
       ok(cgi_json_member(w, "z"));
       ok(cgi_json_null(w));
       ok(cgi_json_member(w, "a"));
       ok(cgi_json_array_begin(w));
       ok(cgi_json_int(w, 1));
       ok(cgi_json_int(w, 2));
       ok(cgi_json_array_end(w));
       ok(cgi_json_object_end(w));
     },
     R"({"s":"x","n":-0.5e+10,"i":-9223372036854775808,"d":0.1,"b":true,"f":false,"z":null,"a":[1,2]})"},
    {"names with NUL bytes and the empty name",
     [](CGI_JSON *w) {
       ok(cgi_json_object_begin(w));
       // The length of 3 carries the name past its NUL byte; a C string would end after "a".
       ok(cgi_json_membern(w, "a\0b", 3));
       ok(cgi_json_stringn(w, "\0", 1));
       // A null pointer with length 0 is the empty name, and below the empty string. The call
       // without a length is stricter: cgi_json_string refuses null, as kMisuseCases shows.
       ok(cgi_json_membern(w, nullptr, 0));
       ok(cgi_json_stringn(w, nullptr, 0));
       ok(cgi_json_object_end(w));
     },
     R"({"a\u0000b":"\u0000","":""})"},
    {"doubles: shortest text that reads back, negative zero kept",
     [](CGI_JSON *w) {
       ok(cgi_json_array_begin(w));
       ok(cgi_json_double(w, 1e300));
       ok(cgi_json_double(w, -0.0));
       ok(cgi_json_double(w, 2.5));
       // The smallest positive double, a subnormal: one digit is enough to read it back, so no
       // longer text is accepted.
       ok(cgi_json_double(w, 5e-324));
       ok(cgi_json_double(w, 123456789012345.0));
       // This whole number of 16 digits is expected with an exponent, while the 15-digit one
       // before it is written out plainly. Both texts read back as the same double.
       ok(cgi_json_double(w, 1234567890123456.0));
       ok(cgi_json_array_end(w));
     },
     "[1e+300,-0,2.5,5e-324,123456789012345,1.234567890123456e+15]"},
};

TEST(JsonWriter, Documents) {
  // The finish's error type is not asked for here, since a refused document would come back
  // without its text and fail the comparison.
  for (const DocCase &c : kDocCases) EXPECT_EQ(run(c.steps), c.want) << c.what;
}

// One input with the text expected from both kinds of writer. The input is a std::string because
// its size, not a NUL, marks its end.
struct EscapeCase {
  const char *what;
  std::string in;
  const char *want;       // plain writer
  const char *want_html;  // CGI_JSON_HTML_SAFE
};

const EscapeCase kEscapeCases[] = {
    {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
    {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
    {"other control bytes as \\u00XX, DEL as it is", std::string("\x01\x1f\x7f", 3),
     "\"\\u0001\\u001f\x7f\"", "\"\\u0001\\u001f\x7f\""},
    {"markup bytes only in the HTML-safe writer", "</script><!--&amp;",
     R"("</script><!--&amp;")", R"("\u003c/script\u003e\u003c!--\u0026amp;")"},
    {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")",
     R"("a\u2028b\u2029c")"},
    {"other UTF-8 as it is, up to U+10FFFF", "\u00e9\u20ac\U0010FFFF\u2027\u202a",
     "\"\u00e9\u20ac\U0010FFFF\u2027\u202a\"", "\"\u00e9\u20ac\U0010FFFF\u2027\u202a\""},
};

TEST(JsonWriter, StringEscapes) {
  for (const EscapeCase &c : kEscapeCases) {
    // The same steps run under both flags, so a difference between the two texts can come from the
    // flag alone.
    auto steps = [&](CGI_JSON *w) { ok(cgi_json_stringn(w, c.in.data(), c.in.size())); };
    EXPECT_EQ(run(steps), c.want) << c.what;
    EXPECT_EQ(run(steps, CGI_JSON_HTML_SAFE), c.want_html) << c.what;
  }
}

// Byte strings that are not UTF-8, each inside an otherwise good string.
const char *const kBadUtf8[] = {
    "\x80",              // a lone continuation byte
    "\xc0\xaf",          // overlong "/"
    "\xc1\xbf",          // overlong
    "\xe0\x80\xaf",      // overlong, three bytes
    "\xed\xa0\x80",      // a surrogate (U+D800)
    "\xed\xbf\xbf",      // a surrogate (U+DFFF)
    "\xf0\x80\x80\xaf",  // overlong, four bytes
    "\xf4\x90\x80\x80",  // past U+10FFFF
    "\xf5\x80\x80\x80",  // no such lead byte
    "\xff",              // no such byte
    "\xc3",              // cut short at the end
    "\xe2\x80",          // cut short at the end
    "\xe2\x28\xa1",      // a continuation byte missing
};

// Two errors are told apart here: the call that meets the bad bytes gives KERR_PARSE, and the
// finish after it gives KERR_ASSERT, because the writer has already failed.
TEST(JsonWriter, InvalidUtf8Refused) {
  for (const char *bad : kBadUtf8) {
    // The three bytes of "ok " put the bad sequence at offset 3, which is the offset the error
    // message must name.
    std::string in = std::string("ok ") + bad + " ok";
    int type = 0;
    std::string out = run(
        [&](CGI_JSON *w) {
          ok(cgi_json_array_begin(w));
          // A good value goes first, so that the output already holds the bracket and "fine" when
          // the error comes and there is something to cut back.
          ok(cgi_json_string(w, "fine"));
          KELERR *err = cgi_json_stringn(w, in.data(), in.size());
          // A failed ASSERT leaves only this lambda; run still finishes and destroys the writer.
          ASSERT_NE(err, nullptr);
          EXPECT_EQ(kerr_type(err), KERR_PARSE);
          EXPECT_NE(strstr(kerr_message(err), "offset 3"), nullptr) << kerr_message(err);
          kerr_ignore(&err);
        },
        0, &type);
    EXPECT_EQ(out, "") << "the part-written document stays";
    EXPECT_EQ(type, KERR_ASSERT) << "the error sticks to the finish";
  }
  // The same bytes as a member name.
  int type = 0;
  // Member names pass the same check as string values. The object's opening brace is already
  // written here and must go as well.
  std::string out = run(
      [](CGI_JSON *w) {
        ok(cgi_json_object_begin(w));
        KELERR *err = cgi_json_member(w, "\xff");
        EXPECT_TRUE(kerr_match(err, KERR_PARSE));
        kerr_ignore(&err);
      },
      0, &type);
  EXPECT_EQ(out, "");
  EXPECT_EQ(type, KERR_ASSERT);
}

// A row is split in two: before brings the writer into a state by calls that must succeed, and
// wrong makes the one call that state forbids. The error that wrong returns belongs to the test,
// which has to release it.
struct MisuseCase {
  const char *what;
  Steps before;  // succeeds
  std::function<KELERR *(CGI_JSON *)> wrong;
};

const MisuseCase kMisuseCases[] = {
    {"a value in an object without a name", [](CGI_JSON *w) { ok(cgi_json_object_begin(w)); },
     [](CGI_JSON *w) { return cgi_json_int(w, 1); }},
    {"a name in an array", [](CGI_JSON *w) { ok(cgi_json_array_begin(w)); },
     [](CGI_JSON *w) { return cgi_json_member(w, "a"); }},
    {"a name at the root", [](CGI_JSON *) {}, [](CGI_JSON *w) { return cgi_json_member(w, "a"); }},
    {"two names in a row",
     [](CGI_JSON *w) {
       ok(cgi_json_object_begin(w));
       ok(cgi_json_member(w, "a"));
     },
     [](CGI_JSON *w) { return cgi_json_member(w, "b"); }},
    {"an object ending after a name",
     [](CGI_JSON *w) {
       ok(cgi_json_object_begin(w));
       ok(cgi_json_member(w, "a"));
     },
     [](CGI_JSON *w) { return cgi_json_object_end(w); }},
    {"an array end closing an object", [](CGI_JSON *w) { ok(cgi_json_object_begin(w)); },
     [](CGI_JSON *w) { return cgi_json_array_end(w); }},
    {"an end with nothing open", [](CGI_JSON *) {}, [](CGI_JSON *w) { return cgi_json_object_end(w); }},
    {"a second root value", [](CGI_JSON *w) { ok(cgi_json_null(w)); },
     [](CGI_JSON *w) { return cgi_json_null(w); }},
    {"a member name twice",
     [](CGI_JSON *w) {
       ok(cgi_json_object_begin(w));
       ok(cgi_json_member(w, "a"));
       // This value completes the first member, so a name is due again and the repetition is the
       // one thing wrong with the next call.
       ok(cgi_json_null(w));
     },
     [](CGI_JSON *w) { return cgi_json_member(w, "a"); }},
    {"a null string", [](CGI_JSON *) {}, [](CGI_JSON *w) { return cgi_json_string(w, nullptr); }},
    {"NaN", [](CGI_JSON *) {}, [](CGI_JSON *w) { return cgi_json_double(w, NAN); }},
    {"infinity", [](CGI_JSON *) {}, [](CGI_JSON *w) { return cgi_json_double(w, -INFINITY); }},
};

// Texts that are not JSON numbers, though strtod reads most of them.
const char *const kNotNumbers[] = {"",    "-",    "01",   "+1",  "1.",  ".5",  "1e",  "1e+",
                                   "0x1", "NaN",  "1 ",   " 1",  "1..2", "--1", "1E5.", "Infinity"};

TEST(JsonWriter, MisuseRefusedAndSticks) {
  // The table is const, so it is copied into a vector that can also take one row for each text in
  // kNotNumbers.
  std::vector<MisuseCase> cases(std::begin(kMisuseCases), std::end(kMisuseCases));
  // The lambda added for a text copies the pointer, not the characters. That holds after the loop
  // because the pointers lead to string literals, which live as long as the program.
  for (const char *text : kNotNumbers)
    cases.push_back({"not a number", [](CGI_JSON *) {},
                     [text](CGI_JSON *w) { return cgi_json_number(w, text); }});
  for (const MisuseCase &c : cases) {
    int type = 0;
    std::string out = run(
        [&](CGI_JSON *w) {
          c.before(w);
          // The error comes from this call and not from before, whose calls are checked by ok, so
          // a row cannot pass by failing too early.
          KELERR *err = c.wrong(w);
          EXPECT_TRUE(kerr_match(err, KERR_ASSERT)) << c.what;
          kerr_ignore(&err);
          // Later calls, good as they would be, fail too and write nothing.
          err = cgi_json_null(w);
          EXPECT_TRUE(kerr_match(err, KERR_ASSERT)) << c.what;
          kerr_ignore(&err);
        },
        0, &type);
    EXPECT_EQ(out, "") << c.what;
    EXPECT_EQ(type, KERR_ASSERT) << c.what;
  }
}

// No step fails in these two cases, so the finish is the first to object: once to a document
// without a root value, once to an array left open.
TEST(JsonWriter, IncompleteDocumentRefusedAtFinish) {
  int type = 0;
  EXPECT_EQ(run([](CGI_JSON *) {}, 0, &type), "");
  EXPECT_EQ(type, KERR_ASSERT);
  EXPECT_EQ(run([](CGI_JSON *w) { ok(cgi_json_array_begin(w)); }, 0, &type), "");
  EXPECT_EQ(type, KERR_ASSERT);
}

// The limit is inclusive: CGI_JSON_MAX_DEPTH open arrays are accepted and the next one is refused.
// Raising or lowering the constant moves both halves of the test with it.
TEST(JsonWriter, NestingLimit) {
  int type = 0;
  std::string out = run(
      [](CGI_JSON *w) {
        for (int i = 0; i < CGI_JSON_MAX_DEPTH; i++) ok(cgi_json_array_begin(w));
        KELERR *err = cgi_json_array_begin(w);
        EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
        kerr_ignore(&err);
      },
      0, &type);
  EXPECT_EQ(out, "");
  EXPECT_EQ(type, KERR_ASSERT);
  // A fresh writer is needed for the accepted depth, because the one above has failed and would
  // refuse the closing calls.
  std::string deepest =
      run([](CGI_JSON *w) {
        for (int i = 0; i < CGI_JSON_MAX_DEPTH; i++) ok(cgi_json_array_begin(w));
        for (int i = 0; i < CGI_JSON_MAX_DEPTH; i++) ok(cgi_json_array_end(w));
      });
  EXPECT_EQ(deepest, std::string(CGI_JSON_MAX_DEPTH, '[') + std::string(CGI_JSON_MAX_DEPTH, ']'));
}

TEST(JsonWriter, BadArguments) {
  STRING out;
  string_init(&out);
  // The pointer starts out as something other than null and is not meant to be used. That way the
  // check for null after the first init proves that a failing init sets it.
  CGI_JSON *w = reinterpret_cast<CGI_JSON *>(&out);
  KELERR *err = cgi_json_init(&w, nullptr, 0);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  EXPECT_EQ(w, nullptr);
  kerr_ignore(&err);
  // The output is good this time, so the refusal can come only from the flags.
  err = cgi_json_init(&w, &out, 2);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  err = cgi_json_null(nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  // Destroy must put up with a null address, and with a writer pointer left by a failed init.
  cgi_json_destroy(nullptr);
  cgi_json_destroy(&w);
}

// ---- An HDF subtree by the request tree's mapping ----

class JsonHdf : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hdf_init(&hdf), nullptr); }
  void TearDown() override { hdf_destroy(&hdf); }
  // A failed ASSERT returns from this helper only, so the test that called it goes on with the
  // node unset.
  void set(const char *key, const char *value) { ASSERT_EQ(hdf_set_value(hdf, key, value), nullptr); }
  // Writes the node at path with the type tree at types_path (none when
  // null); *err_type gets the error's type, 0 for none.
  std::string write(const char *path, const char *types_path, int *err_type = nullptr) {
    HDF *types = types_path ? hdf_get_obj(hdf, types_path) : nullptr;
    // run is given no err_type: what the caller of write gets is the error of cgi_json_hdf, not
    // that of the finish after it.
    return run(
        [&](CGI_JSON *w) {
          KELERR *err = cgi_json_hdf(w, hdf_get_obj(hdf, path), types);
          if (err_type) *err_type = err ? kerr_type(err) : 0;
          if (!err_type) ok(err);
          kerr_ignore(&err);
        });
  }
  HDF *hdf = nullptr;
};

// Two parallel trees: JSON holds the values, Types holds the type name at the same path. A leaf
// without an entry, such as a.1, is a string. Names are stored escaped, because a dot separates
// levels: "d.t%" becomes "d%2Et%25", the NUL in a name becomes "%00", and the empty name is a lone
// "%".
TEST_F(JsonHdf, TypedTreeWrittenBack) {
  // {"a":[1,"x",true,null,{},[]],"":"e","d.t%":{"k":"v"},"s":"","n\0":-1.5e3}
  // as the reader stores it.
  set("Types", "object");
  set("JSON.a.0", "1");
  set("Types.a", "array");
  set("Types.a.0", "number");
  set("JSON.a.1", "x");
  set("JSON.a.2", "true");
  set("Types.a.2", "boolean");
  set("JSON.a.3", nullptr);
  set("Types.a.3", "null");
  set("JSON.a.4", nullptr);
  set("Types.a.4", "object");
  set("JSON.a.5", nullptr);
  set("Types.a.5", "array");
  set("JSON.%", "e");
  set("JSON.d%2Et%25.k", "v");
  set("Types.d%2Et%25", "object");
  set("JSON.s", "");
  set("JSON.n%00", "-1.5e3");
  set("Types.n%00", "number");
  // Members come out in the order their nodes were set, with names unescaped, and the number keeps
  // its own text, "-1.5e3".
  EXPECT_EQ(write("JSON", "Types"),
            std::string(R"({"a":[1,"x",true,null,{},[]],"":"e","d.t%":{"k":"v"},"s":"","n\u0000":-1.5e3})"));
  // A subtree can be written alone, as long as the type tree passed with it starts at the same
  // node.
  EXPECT_EQ(write("JSON.a", "Types.a"), R"([1,"x",true,null,{},[]])");
}

// A type tree set in another order than the nodes, or with an entry for
// a node that is not there, still types each node by its own entry.
TEST_F(JsonHdf, TypesInAnyOrder) {
  set("Types.z", "null");
  set("Types.y", "boolean");
  set("Types", "object");
  set("Types.x", "number");
  set("JSON.x", "1");
  set("JSON.s", "2");
  set("JSON.y", "true");
  // The node s has no entry and stays the string "2" though it looks like a number, while z has an
  // entry but no node and leaves no trace.
  EXPECT_EQ(write("JSON", "Types"), R"({"x":1,"s":"2","y":true})");
}

// Names that look like indexes do not make an array: without types, list with children 0 and 1 is
// an object. A leaf whose value is null comes out as the empty string.
TEST_F(JsonHdf, UntypedTreeIsObjectsAndStrings) {
  set("Page.title", "T");
  set("Page.list.0", "a");
  set("Page.list.1", "b");
  set("Page.pct", "100%");
  set("Page.empty", nullptr);
  set("Page.list", "value of a node with children is not written");
  // The percent sign in "100%" stays as it is: the escaping belongs to names, not to values.
  EXPECT_EQ(write("Page", nullptr), R"({"title":"T","list":{"0":"a","1":"b"},"pct":"100%","empty":""})");
}

TEST_F(JsonHdf, ValueNotFittingItsTypeRefused) {
  // In turn: a number with text after it, a number with no value, a boolean that is neither true
  // nor false, and a type name the writer does not know.
  const std::pair<const char *, const char *> kCases[] = {
      {"number", "12abc"}, {"number", nullptr}, {"boolean", "yes"}, {"date", "2020"}};
  // The same nodes are set again in each round, so one pair of trees serves the four cases.
  for (auto [type, value] : kCases) {
    set("X.v", value);
    set("T.v", type);
    set("T", "object");
    int err_type = 0;
    // Passing err_type also tells write that an error is expected; without it, write demands
    // success.
    EXPECT_EQ(write("X", "T", &err_type), "") << type;
    EXPECT_EQ(err_type, KERR_ASSERT) << type;
  }
}

// The k-th allocation fails, for every k until none does: the writer
// reports KERR_NOMEM where it meets the failure, no part of the document
// stays in the output, and nothing leaks (the sanitizer build checks).
TEST_F(JsonHdf, FailedAllocationsLeaveNoDocument) {
  set("Types", "object");
  // Forty arrays with a 45-character string in each make a document of more than 2000 bytes, so
  // that allocations also fail with part of it written and not only in init.
  for (int i = 0; i < 40; i++) {
    const std::string key = "JSON.member" + std::to_string(i);
    set((key + ".0").c_str(), "a long enough string value to grow the output");
    set(("Types.member" + std::to_string(i)).c_str(), "array");
  }
  int k = 1;
  for (;; k++) {
    STRING out;
    string_init(&out);
    // The prefix is appended before the failure is armed, so the countdown is not spent on the
    // test's own allocation.
    ASSERT_EQ(string_append(&out, "PREFIX"), nullptr);
    kel_alloc_fail_at(k, 0);
    CGI_JSON *w = nullptr;
    // Each step runs only if the one before it succeeded, so err is the first failure, whichever
    // step it came from.
    KELERR *err = cgi_json_init(&w, &out, 0);
    if (!err) err = cgi_json_hdf(w, hdf_get_obj(hdf, "JSON"), hdf_get_obj(hdf, "Types"));
    if (!err) err = cgi_json_finish(w);
    // Switched off before the expectations, which may allocate themselves and must not meet the
    // failure.
    kel_alloc_fail_at(0, 0);
    // Kept apart because err is released before the loop decides whether to stop.
    const bool done = err == nullptr;
    if (!done) {
      EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << "k=" << k << ": " << kerr_message(err);
      // STREQ compares up to the NUL, so the cut output must also be terminated again right after
      // the prefix.
      EXPECT_STREQ(out.buf, "PREFIX") << "k=" << k;
      // There is no writer if init itself failed. Otherwise the failed writer must refuse a finish
      // with KERR_ASSERT, not report the old KERR_NOMEM again.
      if (w) {
        KELERR *again = cgi_json_finish(w);
        EXPECT_TRUE(kerr_match(again, KERR_ASSERT)) << "k=" << k;
        kerr_ignore(&again);
      }
    }
    kerr_ignore(&err);
    cgi_json_destroy(&w);
    string_clear(&out);
    if (done) break;
    // A bound for the case that the run never succeeds; without it the loop would not end.
    ASSERT_LT(k, 10000);
  }
  // The loop stops at the first k that is not reached, so k - 1 failures were met. More than 5
  // here shows that the failures really took place, at least five of them.
  EXPECT_GT(k, 5);
}

// ---- Random documents read back by simdjson ----

// A random value written with the writer and, beside it, checked against
// what simdjson reads: every type, member order and string kept exactly.
struct Model {
  // The order matters: random_model turns a number from 0 to 6 into a kind and relies on the two
  // containers being 0 and 1.
  enum Kind { kObject, kArray, kString, kInt, kDouble, kBool, kNull } kind;
  std::string text;  // string value or member name
  // Holds the value of a kInt, and 0 or 1 for a kBool.
  long long i = 0;
  double d = 0;
  // Runs parallel to items: names[i] belongs to items[i]. An array leaves it empty.
  std::vector<std::string> names;  // an object's member names
  std::vector<Model> items;
};

// Joins 0 to 5 random pieces, chosen to mix characters that need an escape, those that need one
// only in HTML, and multibyte ones.
std::string random_text(std::mt19937 &rng) {
  static const char *const kPieces[] = {"a", "\"", "\\", "/", "\n", "\x01", "<", "&", "\u00e9",
                                        "\u2028", "\u2029", "\U0001F600", "\xef\xbf\xbf", " ", "\0"};
  std::string s;
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; i++) {
    size_t k = rng() % (sizeof kPieces / sizeof *kPieces);
    // The last piece stands for a NUL byte. As a C string it is empty and += would add nothing, so
    // the byte is pushed by hand.
    if (k == sizeof kPieces / sizeof *kPieces - 1) s.push_back('\0');
    else s += kPieces[k];
  }
  return s;
}

Model random_model(std::mt19937 &rng, int depth) {
  Model m;
  // Down to depth 4 each of the seven kinds can come up; below that, 2 + 0..4 gives only kinds 2
  // to 6, which have no children. This ends the recursion: values lie at depth 5 at most.
  m.kind = static_cast<Model::Kind>(depth > 4 ? 2 + rng() % 5 : rng() % 7);
  switch (m.kind) {
    case Model::kObject:
    case Model::kArray: {
      // From 0 to 4 children, so empty containers come up too.
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; i++) {
        // The index makes the names of one object differ, since no piece of random_text contains a
        // digit. Without it two names could be equal, and the writer would refuse the second.
        if (m.kind == Model::kObject) m.names.push_back(random_text(rng) + std::to_string(i));
        m.items.push_back(random_model(rng, depth + 1));
      }
      break;
    }
    case Model::kString: m.text = random_text(rng); break;
    case Model::kInt: {
      const uint64_t bits = uint64_t(rng()) << 32 | rng();
      // Shifting by 0 to 62 bits gives integers of many sizes, from the full 64 bits down to the
      // range -2 to 1, with the sign kept.
      m.i = static_cast<long long>(bits) >> (rng() % 63);
      break;
    }
    // A number between -2e9 and about 2.3e9 is scaled by a power of two from -100 to 99. The
    // result is always finite, as the writer refuses anything else.
    case Model::kDouble: m.d = std::ldexp(static_cast<double>(rng()) - 2e9, static_cast<int>(rng() % 200) - 100); break;
    case Model::kBool: m.i = rng() % 2; break;
    case Model::kNull: break;
  }
  return m;
}

// Walks the model in the order expect_same checks it later. Names and strings are passed with
// their lengths, because random_text may put NUL bytes into them.
void write_model(CGI_JSON *w, const Model &m) {
  switch (m.kind) {
    case Model::kObject:
      ok(cgi_json_object_begin(w));
      for (size_t i = 0; i < m.items.size(); i++) {
        ok(cgi_json_membern(w, m.names[i].data(), m.names[i].size()));
        write_model(w, m.items[i]);
      }
      ok(cgi_json_object_end(w));
      break;
    case Model::kArray:
      ok(cgi_json_array_begin(w));
      for (const Model &item : m.items) write_model(w, item);
      ok(cgi_json_array_end(w));
      break;
    case Model::kString: ok(cgi_json_stringn(w, m.text.data(), m.text.size())); break;
    case Model::kInt: ok(cgi_json_int(w, m.i)); break;
    case Model::kDouble: ok(cgi_json_double(w, m.d)); break;
    case Model::kBool: ok(cgi_json_bool(w, static_cast<int>(m.i))); break;
    case Model::kNull: ok(cgi_json_null(w)); break;
  }
}

// Compares a model with the parsed element, level by level. The path in where uses positions, such
// as root.2.0, and not names, which may hold control or NUL bytes. An ASSERT that fails gives up
// this level only.
void expect_same(const Model &m, simdjson::dom::element e, const std::string &where) {
  using T = simdjson::dom::element_type;
  switch (m.kind) {
    case Model::kObject: {
      ASSERT_EQ(e.type(), T::OBJECT) << where;
      size_t i = 0;
      // The parser hands out members in document order, so comparing by position checks the order
      // as well as the names.
      for (auto field : simdjson::dom::object(e)) {
        // Has to stop here if there are too many members, since the next lines index the model by
        // i. Too few are caught by the comparison after the loop.
        ASSERT_LT(i, m.items.size()) << where;
        EXPECT_EQ(std::string(field.key), m.names[i]) << where;
        expect_same(m.items[i], field.value, where + "." + std::to_string(i));
        i++;
      }
      EXPECT_EQ(i, m.items.size()) << where;
      break;
    }
    case Model::kArray: {
      ASSERT_EQ(e.type(), T::ARRAY) << where;
      size_t i = 0;
      for (auto item : simdjson::dom::array(e)) {
        ASSERT_LT(i, m.items.size()) << where;
        expect_same(m.items[i], item, where + "." + std::to_string(i));
        i++;
      }
      EXPECT_EQ(i, m.items.size()) << where;
      break;
    }
    case Model::kString:
      ASSERT_EQ(e.type(), T::STRING) << where;
      EXPECT_EQ(std::string(std::string_view(e)), m.text) << where;
      break;
    case Model::kInt:
      // The parser reports an integer as INT64 when it fits a signed 64-bit value, which the
      // model's integers do by their type.
      ASSERT_EQ(e.type(), T::INT64) << where;
      EXPECT_EQ(int64_t(e), m.i) << where;
      break;
    case Model::kDouble: {
      double got = 0;
      // The element's type is not checked: a double with a whole value can be written without a
      // point or exponent and is then parsed as an integer, which get still converts to double.
      ASSERT_EQ(e.get(got), simdjson::SUCCESS) << where;
      // Compared exactly, without a tolerance, because the shortest text must still read back as
      // the same double.
      EXPECT_EQ(got, m.d) << where;
      break;
    }
    case Model::kBool:
      ASSERT_EQ(e.type(), T::BOOL) << where;
      EXPECT_EQ(bool(e), m.i != 0) << where;
      break;
    case Model::kNull: EXPECT_EQ(e.type(), T::NULL_VALUE) << where; break;
  }
}

// Strings longer than the piece the writer grows its output by, with
// escapes and multibyte sequences at every offset around the piece's end.
TEST(JsonWriter, LongStringsReadBackExactly) {
  // The parser owns what it parsed, and a new parse replaces it, so results must be compared
  // before the next round.
  simdjson::dom::parser parser;
  const std::string tails[] = {"\u2028", "\U0001F600", "\n", "<", "\u00e9\u00e9"};
  // Eleven starting offsets, so that the bytes of the first tail fall before, on and after the
  // point where a piece ends.
  for (size_t at = 4090; at <= 4100; at++) {
    for (const std::string &tail : tails) {
      // Each of the 9000 control bytes grows to six characters, 54000 in all, so the output far
      // outgrows the input. The second tail shows that nothing is lost at the end.
      std::string text = std::string(at, 'a') + tail + std::string(9000, '\x01') + tail;
      for (int flags : {0, CGI_JSON_HTML_SAFE}) {
        std::string json = run([&](CGI_JSON *w) { ok(cgi_json_stringn(w, text.data(), text.size())); }, flags);
        std::string_view got;
        ASSERT_EQ(parser.parse(json).get(got), simdjson::SUCCESS) << at;
        EXPECT_EQ(got, text) << at;
      }
    }
  }
}

TEST(JsonWriter, RandomDocumentsReadBackExactly) {
  // A fixed seed gives the same documents in each run, so a failure can be repeated.
  std::mt19937 rng(2112);
  simdjson::dom::parser parser;
  for (int round = 0; round < 400; round++) {
    Model m = random_model(rng, 0);
    for (int flags : {0, CGI_JSON_HTML_SAFE}) {
      std::string text = run([&](CGI_JSON *w) { write_model(w, m); }, flags);
      simdjson::dom::element root;
      auto error = parser.parse(text).get(root);
      ASSERT_EQ(error, simdjson::SUCCESS) << text;
      expect_same(m, root, "root");
      if (flags) {
        // Names are covered as well as values, and JSON's own punctuation uses none of these three
        // characters, so the whole text can be searched.
        EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
      }
      // Checked with both flags: the line separator is escaped in the plain writer as well.
      EXPECT_EQ(text.find("\u2028"), std::string::npos) << text;
    }
  }
}

// Random documents (tests/json_roundtrip.py) read into the tree and
// written back from it: Python's json module must read the same value
// from both texts, members in order, every type, the exact number text.
TEST(JsonWriter, ReadAndWrittenBackAgainstPython) {
  // A fixed seed, so that a failure comes back; KEL_JSON_SEED tries others.
  const char *seed = getenv("KEL_JSON_SEED");
  // A directory of its own: two builds may run this test at once.
  kel_test::TmpDir tmp;
  const std::string &dir = tmp.path;
  const std::string gen = "python3 " + std::string(KEL_SOURCE_DIR) + "/tests/json_roundtrip.py " +
                          dir + " 300 " + (seed ? seed : "22");
  // Must stop the test here: without documents the loop below would end at once and compare
  // nothing.
  ASSERT_EQ(system(gen.c_str()), 0) << gen;
  for (int i = 0;; i++) {
    const std::string stem = dir + "/" + std::to_string(i);
    std::ifstream doc_in(stem + ".json", std::ios::binary);
    // The documents are numbered from 0 without gaps, so the first file that cannot be opened ends
    // the loop.
    if (!doc_in) break;
    std::stringstream doc;
    doc << doc_in.rdbuf();
    kel_test::Request r("POST", "application/json", doc.str());
    ASSERT_TRUE(r.init());
    // The JSON reader has to be registered before the body is parsed, or there would be no tree to
    // write back.
    ASSERT_EQ(cgi_register_json(r.cgi), nullptr);
    ASSERT_EQ(r.parse(), nullptr) << "document " << i << ": " << r.message();
    std::string out = run([&](CGI_JSON *w) {
      // No type tree is passed, yet the types must come back, so they have to come from what the
      // request's own parse left with the tree.
      ok(cgi_json_hdf(w, hdf_get_obj(r.cgi->hdf, "JSON"), nullptr));
    });
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the Python script reads it.
    std::ofstream(stem + ".out", std::ios::binary) << out;
  }
  const std::string check =
      "python3 " + std::string(KEL_SOURCE_DIR) + "/tests/json_writeback.py " + dir;
  EXPECT_EQ(system(check.c_str()), 0) << check;
}

// ---- cgi_output_json ----

class OutputJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulation goes in before cgi_init and comes out after cgi_destroy, so the CGI spends its
    // whole life inside it and what it sends ends up in emu.out.
    emu.install();
    ASSERT_EQ(cgi_init(&cgi, nullptr), nullptr);
    string_init(&doc);
  }
  void TearDown() override {
    string_clear(&doc);
    cgi_destroy(&cgi);
    Emu::uninstall();
  }
  void set(const char *key, const char *value) { ASSERT_EQ(hdf_set_value(cgi->hdf, key, value), nullptr); }
  KELERR *send(const std::string &text) {
    // Cleared first so that a test can send more than once; otherwise the second document would
    // follow the first in the buffer.
    string_clear(&doc);
    if (KELERR *err = string_appendn(&doc, text.data(), static_cast<int>(text.size()))) return err;
    return cgi_output_json(cgi, &doc);
  }
  Emu emu;
  CGI *cgi = nullptr;
  STRING doc;
};

TEST_F(OutputJson, HeadersAndBodyAsGiven) {
  // Settings that change a page leave the document alone; the "cgiout"
  // lines go out, its type and charset do not.
  set("cgiout.Status", "201 Created");
  set("cgiout.other.x", "X-Request: 1");
  set("cgiout.ContentType", "text/html");
  set("cgiout.charset", "latin1");
  const std::string text = "{\"a\" :  [1,\n  2]}\n";
  ok(send(text));
  // The spacing and line breaks of the document must survive: it is sent as given and not
  // formatted anew.
  EXPECT_EQ(emu.out, "Status: 201 Created\r\nX-Request: 1\r\nContent-Type: application/json\r\n\r\n" + text);
  EXPECT_TRUE(cgi->response_sent);
}

TEST_F(OutputJson, NoCgioutNode) {
  ok(send("[]"));
  EXPECT_EQ(emu.out, "Content-Type: application/json\r\n\r\n[]");
}

TEST_F(OutputJson, CompressedAsAPage) {
  set("Config.CompressionEnabled", "1");
  set("HTTP.AcceptEncoding", "gzip");
  set("HTTP.UserAgent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0");
  std::string text = "[";
  for (int i = 0; i < 200; i++) text += "{\"n\":" + std::to_string(i) + "},";
  // The loop leaves a comma after its last object, so a final 0 closes the array as valid JSON.
  text += "0]";
  ok(send(text));
  const std::string head =
      "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Type: application/json\r\n\r\n";
  // The header is compared as text, but the compressed bytes depend on the zlib build, so the body
  // is unpacked first and then compared.
  ASSERT_EQ(emu.out.substr(0, head.size()), head);
  EXPECT_EQ(gunzip(emu.out.substr(head.size())), text);
}

TEST_F(OutputJson, VaryWithoutCompressionWhenTheClientTakesNone) {
  set("Config.CompressionEnabled", "1");
  // No accepted encoding is set, so the body goes out plain. Vary is still needed: a cache must
  // know that another client could get a compressed answer from the same address.
  ok(send("1"));
  EXPECT_EQ(emu.out, "Vary: Accept-Encoding\r\nContent-Type: application/json\r\n\r\n1");
}

TEST_F(OutputJson, OneResponse) {
  ok(send("1"));
  const std::string first = emu.out;
  KELERR *err = send("2");
  ASSERT_TRUE(kerr_match(err, KERR_ASSERT));
  EXPECT_STREQ(kerr_message(err), "The response has already been sent");
  kerr_ignore(&err);
  // Pages and JSON documents share the one response: after cgi_output_json, cgi_output is refused
  // as well.
  err = cgi_output(cgi, &doc);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  EXPECT_EQ(emu.out, first);
}

TEST_F(OutputJson, EmptyDocumentRefused) {
  KELERR *err = send("");
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  EXPECT_EQ(emu.out, "");
  // A refused document does not count as a response, so the flag stays clear.
  EXPECT_FALSE(cgi->response_sent);
}

}  // namespace

// ---- The C++ face ----

namespace cxx {

TEST(JsonWriterCxx, ChainsAndThrowsWithTheType) {
  kel::JsonWriter w;
  // Calls can be chained, and number takes an int, a long long and a double, each of which must
  // reach the right overload.
  w.begin_object().member("a").begin_array().number(1).number(2LL).number(0.5);
  w.number_text("-1e3").string("s").boolean(false).null().end_array().end_object();
  EXPECT_EQ(w.text(), R"({"a":[1,2,0.5,-1e3,"s",false,null]})");

  kel::JsonWriter open;
  open.begin_array();
  EXPECT_THROW(open.text(), kel::Error) << "not whole yet";

  kel::JsonWriter bad;
  bad.begin_object();
  // A try block and not EXPECT_THROW, because the type inside the exception matters: the C error's
  // type has to survive the change into a C++ exception.
  try {
    bad.string("value before its name");
    FAIL() << "no throw";
  } catch (const kel::Error &e) {
    EXPECT_EQ(e.type(), KERR_ASSERT);
  }
  try {
    // This must be a new writer: the one above has already failed and would report KERR_ASSERT
    // whatever string it got.
    kel::JsonWriter utf8;
    utf8.string("\xc0\xaf");
    FAIL() << "no throw";
  } catch (const kel::Error &e) {
    EXPECT_EQ(e.type(), KERR_PARSE);
  }
  // The constructor's true chooses the HTML-safe writer, as CGI_JSON_HTML_SAFE does in C.
  kel::JsonWriter safe(true);
  EXPECT_EQ(safe.string("</script>").text(), R"("\u003c/script\u003e")");
}

// A tree the program built itself has no types of its own: a node with
// children reads and writes as an object, a leaf as a string.
TEST_F(OutputJson, RequestReadsTypesAndAnswers) {
  set("JSON.a.0", "1");
  set("JSON.s", "text");
  // Borrowed, not owned: the fixture still destroys the CGI in TearDown.
  kel::Request req = kel::Request::borrow(cgi);
  EXPECT_EQ(req.json_type(), "object");
  EXPECT_EQ(req.json_type("a"), "object");
  EXPECT_EQ(req.json_type("a.0"), "string");
  EXPECT_EQ(req.json_type("s"), "string");
  // A path with no node gives an empty optional rather than an exception.
  EXPECT_EQ(req.json_type("missing"), std::nullopt);
  kel::JsonWriter w;
  w.tree(req.json());
  req.output_json(w);
  EXPECT_EQ(emu.out, "Content-Type: application/json\r\n\r\n" R"({"a":{"0":"1"},"s":"text"})");
  EXPECT_THROW(req.output_json("1"), kel::Error) << "one response per request";
}

// A JSON body read and answered through the C++ face alone.
TEST(JsonRequestCxx, ReadAndAnswered) {
  kel_test::Request r("POST", "application/json", R"({"a.b": [1, "x", {"n": null}]})");
  ASSERT_TRUE(r.init());
  kel::Request req = kel::Request::borrow(r.cgi);
  // As in C, registering has to come before parsing.
  req.register_json();
  req.parse();
  // The member is named "a.b", but a dot in a path separates levels, so the lookup needs the
  // escaped form "a%2Eb".
  EXPECT_EQ(req.json_type("a%2Eb"), "array");
  EXPECT_EQ(req.json_type("a%2Eb.2.n"), "null");
  kel::JsonWriter w;
  // A tree may stand wherever a value may, here as the value of a member inside a larger document.
  w.begin_object().member("got").tree(req.json()).end_object();
  req.output_json(w);
  EXPECT_EQ(r.emu.out, "Content-Type: application/json\r\n\r\n" R"({"got":{"a.b":[1,"x",{"n":null}]}})");
}

}  // namespace cxx

// ---- The template function "json" ----

struct FilterCase {
  const char *what;
  // Rendered with X set to kFilterValue. Missing, used in some rows, is never set.
  const char *tpl;
  const char *want;
};

// X holds what could end a script or an attribute, and a line separator.
const char kFilterValue[] = "</script><!--\"&'\u2028";
const char kFilterJson[] = R"("\u003c/script\u003e\u003c!--\"\u0026'\u2028")";

const FilterCase kFilterCases[] = {
    {"JSON data block: as it is",
     R"(<script type="application/json">{"x":{{ X | json }}}</script>)",
     R"(<script type="application/json">{"x":"\u003c/script\u003e\u003c!--\"\u0026'\u2028"}</script>)"},
    {"script code: as it is", "<script>var x = {{ X | json }};</script>",
     R"(<script>var x = "\u003c/script\u003e\u003c!--\"\u0026'\u2028";</script>)"},
    {"a missing value in code is still an expression", "<script>var x = {{ Missing | json }};</script>",
     R"(<script>var x = "";</script>)"},
    {"attribute value: HTML-escaped", R"(<div data-x="{{ X | json }}"></div>)",
     R"(<div data-x="&quot;\u003c/script\u003e\u003c!--\&quot;\u0026&#39;\u2028&quot;"></div>)"},
    {"event handler code: HTML-escaped", R"x(<a onclick="f({{ X | json }}, {{ Missing | json }})">)x",
     R"x(<a onclick="f(&quot;\u003c/script\u003e\u003c!--\&quot;\u0026&#39;\u2028&quot;, &quot;&quot;)">)x"},
    {"element text: HTML-escaped", "<p>{{ X | json }}</p>",
     R"(<p>&quot;\u003c/script\u003e\u003c!--\&quot;\u0026&#39;\u2028&quot;</p>)"},
    {"inside an escaping region: still for its place",
     R"({{#escape html_escape}}<p title="{{ X | json }}"></p>{{/escape}})",
     R"(<p title="&quot;\u003c/script\u003e\u003c!--\&quot;\u0026&#39;\u2028&quot;"></p>)"},
};

// Parses and renders in one go. *err keeps the first failure and later steps are skipped, so after
// an error the returned text may be empty or only part of the page.
std::string render_template(CGI *cgi, const std::string &text, KELERR **err) {
  TPLPARSE *tpl = nullptr;
  *err = cgi_tpl_init(cgi, &tpl);
  if (!*err) *err = tpl_parse_string(tpl, "json", text.data(), text.size());
  STRING page;
  string_init(&page);
  if (!*err)
    *err = tpl_render(tpl, &page, [](void *ctx, const char *t) {
      // Called with pieces of the page; ctx is the STRING passed to tpl_render, and an append
      // error goes back through it.
      return string_append(static_cast<STRING *>(ctx), t);
    });
  // The buffer is null when nothing was rendered, and a std::string cannot be built from a null
  // pointer.
  std::string out(page.buf ? page.buf : "");
  string_clear(&page);
  tpl_destroy(&tpl);
  return out;
}

TEST_F(OutputJson, TemplateFilterByContext) {
  set("X", kFilterValue);
  for (const FilterCase &c : kFilterCases) {
    KELERR *err = nullptr;
    EXPECT_EQ(render_template(cgi, c.tpl, &err), c.want) << c.what;
    EXPECT_EQ(err, nullptr) << c.what << ": " << (err ? kerr_message(err) : "");
    kerr_ignore(&err);
  }
  // The filter's text is the writer's HTML-safe string.
  kel::JsonWriter w(true);
  // Ties the table to the writer: if the writer's escapes change, this fails too, showing that the
  // expected texts above need changing.
  EXPECT_EQ(w.string(kFilterValue).text(), kFilterJson);
}

TEST_F(OutputJson, TemplateFilterRefusals) {
  set("Bad", "\xff");
  KELERR *err = nullptr;
  // The page is ignored; what counts is that the writer's refusal of the bytes reaches the caller
  // with its type kept.
  render_template(cgi, "<script>var x = {{ Bad | json }};</script>", &err);
  EXPECT_TRUE(kerr_match(err, KERR_PARSE)) << "not UTF-8";
  kerr_ignore(&err);
  // The error before this had to be released first, as render_template overwrites *err without
  // looking at it.
  render_template(cgi, "{{#escape json}}{{ X }}{{/escape}}", &err);
  EXPECT_TRUE(kerr_match(err, KERR_PARSE)) << "json is no escaping region";
  kerr_ignore(&err);
}
