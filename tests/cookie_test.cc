// Cookie lines and the cookie authority, through the emulated gateway.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cgi/cgi.h"
#include "support/bare_request.h"
#include "support/emu.h"

namespace {

using kel_test::Emu;

// Checks the exact bytes that the cookie calls write and the entry that cgi_cookie_authority
// picks. The fixture adds nothing of its own: each test calls the library on the base's cgi_ and
// reads what the emulated gateway gathered in emu_.out. That text piles up across calls, so a test
// clears it between rounds, or leaves it standing to prove that a run of refused calls wrote
// nothing. The formats, refusals and domain matches sit in tables that loops walk, while
// out-of-memory and failed-write tests switch the failure on around the calls they check.
class CookieLineTest : public kel_test::BareRequest {};

// One cgi_cookie_set call, whose name and value are fixed in the test, and the full output
// expected of it. A null path, domain or expiry stands for an argument the caller left out.
struct SetCase {
  const char *name;
  const char *path, *domain, *expiry;
  // Flags passed straight on; without persistent, a given expiry is left out of the line.
  int persistent, secure;
  const char *line;
};

// Attributes come out as path, expires, domain, secure, whichever of them are present. A null path
// still gives "path=/", while a null domain leaves its attribute out. The "soon" row shows that an
// expiry text is copied as it stands and need not be a date.
const SetCase kSetCases[] = {
    {"only_name_value", nullptr, nullptr, nullptr, 0, 0,
     "Set-Cookie: id=a%20b; path=/\r\n"},
    {"all_options_in_order", "/app", ".example.com",
     "Friday, 01-Jan-2027 23:59:59 GMT", 1, 1,
     "Set-Cookie: id=a%20b; path=/app; expires=Friday, 01-Jan-2027 23:59:59 "
     "GMT; domain=.example.com; secure\r\n"},
    {"expiry_ignored_when_not_persistent", "/", nullptr,
     "Friday, 01-Jan-2027 23:59:59 GMT", 0, 0,
     "Set-Cookie: id=a%20b; path=/\r\n"},
    {"domain_only", nullptr, "example.com", nullptr, 0, 0,
     "Set-Cookie: id=a%20b; path=/; domain=example.com\r\n"},
    {"secure_only", "/s", nullptr, nullptr, 0, 1,
     "Set-Cookie: id=a%20b; path=/s; secure\r\n"},
    {"given_expiry", nullptr, nullptr, "soon", 1, 0,
     "Set-Cookie: id=a%20b; path=/; expires=soon\r\n"},
};

TEST_F(CookieLineTest, SetLineFormats) {
  for (const auto &c : kSetCases) {
    SCOPED_TRACE(c.name);
    // The comparison below is for the whole output, so the line of the round before must go first.
    emu_.out.clear();
    // The value "a%20b" is expected back unchanged: the call neither decodes it nor escapes its
    // "%" again.
    EXPECT_EQ(cgi_cookie_set(&cgi_, "id", "a%20b", c.path, c.domain, c.expiry,
                             c.persistent, c.secure),
              nullptr);
    EXPECT_EQ(emu_.out, c.line);
  }
}

// Builds the line expected for cookie "id" with value "1" if the call had run at the time now.
// Only the UTC date depends on now; the time of day is fixed text.
std::string expiry_at(time_t now) {
  // A year here is 365 days, so across a leap day the date falls one short: 10 January 2028 gives
  // 9 January 2029.
  time_t later = now + 365 * 24 * 3600;
  struct tm utc;
  gmtime_r(&later, &utc);
  char buf[64];
  // %A and %b give English names in the C locale, which a program keeps until it calls setlocale.
  strftime(buf, sizeof buf, "%A, %d-%b-%Y", &utc);
  return std::string("Set-Cookie: id=1; path=/; expires=") + buf +
         " 23:59:59 GMT\r\n";
}

// The default expiry is the UTC date one year ahead at 23:59:59; the clock
// may tick over between the call and the reference dates.
TEST_F(CookieLineTest, DefaultExpiryIsOneYearAhead) {
  // Taken on both sides of the call, so that the library's own clock reading lies between the two.
  time_t before = time(nullptr);
  ASSERT_EQ(cgi_cookie_set(&cgi_, "id", "1", nullptr, nullptr, nullptr, 1, 0),
            nullptr);
  time_t after = time(nullptr);
  // The two references differ only if midnight UTC passed in between; then the date after the call
  // is accepted too. Comparing in this order reports a real mismatch once, against the later date.
  if (emu_.out != expiry_at(before)) {
    EXPECT_EQ(emu_.out, expiry_at(after));
  }
}

TEST_F(CookieLineTest, SetOutOfMemoryWritesNothing) {
  kel_alloc_fail_at(1, 1);
  KELERR *err =
      cgi_cookie_set(&cgi_, "id", "1", nullptr, nullptr, nullptr, 0, 0);
  // Switched off before the checks, so that only the cookie call runs with the failure armed.
  kel_alloc_fail_at(0, 0);
  EXPECT_TRUE(kerr_match(err, KERR_NOMEM));
  EXPECT_EQ(emu_.out, "");
  kerr_ignore(&err);
}

// Write failures are not reported (and their errors not leaked).
TEST_F(CookieLineTest, WriteFailuresAreIgnored) {
  emu_.writef_result = 5;
  emu_.write_short = true;
  EXPECT_EQ(cgi_cookie_set(&cgi_, "n", "v", nullptr, nullptr, nullptr, 0, 0),
            nullptr);
  // With a leading dot in the domain there are three lines to write, so the call has to pass over
  // a failure at each of them and still return null.
  EXPECT_EQ(cgi_cookie_clear(&cgi_, "n", ".example.com", nullptr), nullptr);
  EXPECT_EQ(emu_.out, "");
}

// One cgi_cookie_clear call for the cookie "id". The call takes the domain before the path, the
// other way round from cgi_cookie_set.
struct ClearCase {
  const char *name;
  const char *domain, *path;
  const char *lines;
};

// A browser keeps cookies of one name apart by domain and path, so clearing has to name each form
// the cookie may have been set in. No domain gives one line, "example.com" gives two (with the
// domain and without), and ".example.com" gives three: without its dot, as given, and with no
// domain. The date in 1970 is long past, which makes the browser drop the cookie.
const ClearCase kClearCases[] = {
    {"no_domain", nullptr, nullptr,
     "Set-Cookie: id=; path=/; expires=Thursday, 01-Jan-1970 00:00:00 GMT\r\n"},
    {"domain", "example.com", "/app",
     "Set-Cookie: id=; path=/app; domain=example.com;expires=Thursday, "
     "01-Jan-1970 00:00:00 GMT\r\n"
     "Set-Cookie: id=; path=/app; expires=Thursday, 01-Jan-1970 00:00:00 "
     "GMT\r\n"},
    {"leading_dot_three_lines", ".example.com", nullptr,
     "Set-Cookie: id=; path=/; domain=example.com;expires=Thursday, "
     "01-Jan-1970 00:00:00 GMT\r\n"
     "Set-Cookie: id=; path=/; domain=.example.com;expires=Thursday, "
     "01-Jan-1970 00:00:00 GMT\r\n"
     "Set-Cookie: id=; path=/; expires=Thursday, 01-Jan-1970 00:00:00 "
     "GMT\r\n"},
};

TEST_F(CookieLineTest, ClearLineFormats) {
  for (const auto &c : kClearCases) {
    SCOPED_TRACE(c.name);
    emu_.out.clear();
    EXPECT_EQ(cgi_cookie_clear(&cgi_, "id", c.domain, c.path), nullptr);
    EXPECT_EQ(emu_.out, c.lines);
  }
}

// A control byte or ";" in any text that would reach a Set-Cookie line, and
// a null name or value, are refused and nothing at all is written: a ";"
// would let a value add attributes of its own.
TEST_F(CookieLineTest, UnsafeTextsAreRefused) {
  // Each text starts with a harmless "x", so a refusal as a name cannot be due to the name being
  // empty.
  const char *bad[] = {"x\r\nSet-Cookie: evil=1", "x\nX: y", "x\r",
                       "x; Domain=evil.example", "x;SameSite=None", "x\ty",
                       "x\x01", "x\x7f"};
  for (const char *b : bad) {
    SCOPED_TRACE(b);
    // The fields are filled by position: path, domain, expires, max_age, secure, http_only,
    // same_site. Each struct carries the bad text in just one of them.
    CGI_COOKIE_ATTRS path{b, nullptr, nullptr, 0, 0, 0, 0};
    CGI_COOKIE_ATTRS domain{nullptr, b, nullptr, 0, 0, 0, 0};
    CGI_COOKIE_ATTRS expires{nullptr, nullptr, b, 0, 0, 0, 0};
    // Every text argument of the three calls gets the bad text once, with the others valid. The
    // expiry row passes persistent as 1, since the expiry is not looked at otherwise. The last row
    // has a dotted domain, which would give three lines, so the path must be refused before the
    // first is written.
    std::vector<KELERR *> errs = {
        cgi_cookie_set(&cgi_, b, "v", nullptr, nullptr, nullptr, 0, 0),
        cgi_cookie_set(&cgi_, "n", b, nullptr, nullptr, nullptr, 0, 0),
        cgi_cookie_set(&cgi_, "n", "v", b, nullptr, nullptr, 0, 0),
        cgi_cookie_set(&cgi_, "n", "v", nullptr, b, nullptr, 0, 0),
        cgi_cookie_set(&cgi_, "n", "v", nullptr, nullptr, b, 1, 0),
        cgi_cookie_set_attrs(&cgi_, b, "v", nullptr),
        cgi_cookie_set_attrs(&cgi_, "n", b, nullptr),
        cgi_cookie_set_attrs(&cgi_, "n", "v", &path),
        cgi_cookie_set_attrs(&cgi_, "n", "v", &domain),
        cgi_cookie_set_attrs(&cgi_, "n", "v", &expires),
        cgi_cookie_clear(&cgi_, b, nullptr, nullptr),
        cgi_cookie_clear(&cgi_, "n", b, nullptr),
        cgi_cookie_clear(&cgi_, "n", ".ok.example", b),
    };
    for (KELERR *&err : errs) {
      EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
      kerr_ignore(&err);
    }
    EXPECT_EQ(emu_.out, "");
  }
  // A name holding "=" would come back as another cookie ("a=b" holding
  // "c" is read as "a" holding "b=c"); in a value "=" is plain data.
  for (KELERR *err : {cgi_cookie_set(&cgi_, "a=b", "c", nullptr, nullptr, nullptr, 0, 0),
                      cgi_cookie_set_attrs(&cgi_, "a=b", "c", nullptr),
                      cgi_cookie_clear(&cgi_, "a=b", nullptr, nullptr)}) {
    ASSERT_TRUE(kerr_match(err, KERR_ASSERT));
    EXPECT_STREQ(kerr_message(err), "Cookie name holds \"=\"");
    kerr_ignore(&err);
  }
  EXPECT_EQ(emu_.out, "");
  // A name is an RFC 6265 token: not empty, and without a space, a
  // separator or a byte past ASCII.
  struct NameCase {
    const char *name;
    // The message text that follows "Cookie name ".
    const char *why;  // null: accepted
  };
  // The last name holds all the punctuation a token may have, plus both ends of the digit and
  // letter ranges.
  const NameCase names[] = {
      {"", "is empty"},
      {"a b", "holds a space, a separator or a byte past ASCII"},
      {"\xc3\xa9", "holds a space, a separator or a byte past ASCII"},
      {"__Host-id", nullptr},
      {"!#$%&'*+-.^_`|~09AZaz", nullptr},
  };
  for (const NameCase &c : names) {
    SCOPED_TRACE(c.name);
    CGI_COOKIE_ATTRS none{};
    for (KELERR *err : {cgi_cookie_set(&cgi_, c.name, "v", nullptr, nullptr, nullptr, 0, 0),
                        cgi_cookie_set_attrs(&cgi_, c.name, "v", &none),
                        cgi_cookie_clear(&cgi_, c.name, nullptr, nullptr)}) {
      if (c.why) {
        ASSERT_TRUE(kerr_match(err, KERR_ASSERT));
        EXPECT_EQ(std::string(kerr_message(err)), std::string("Cookie name ") + c.why);
        kerr_ignore(&err);
      } else {
        EXPECT_EQ(err, nullptr);
      }
    }
    // Output must be empty exactly when the name is refused. For an accepted name the three calls
    // above have written lines, whose wording other tests check.
    EXPECT_EQ(emu_.out.empty(), c.why != nullptr) << emu_.out;
    emu_.out.clear();
  }
  // The separators still untried: ";", "=" and the tab were covered above.
  for (const char *separator : {"(", ")", "<", ">", "@", ",", ":", "\\", "\"", "/", "[", "]",
                                "?", "{", "}", " "}) {
    const std::string name = std::string("a") + separator + "b";
    SCOPED_TRACE(name);
    KELERR *err = cgi_cookie_set(&cgi_, name.c_str(), "v", nullptr, nullptr, nullptr, 0, 0);
    EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
    kerr_ignore(&err);
  }
  EXPECT_EQ(emu_.out, "");
  // The counterpart of the refused name "a=b": the line reads "a=b=c", and a reader that splits at
  // the first "=" gets back "a" holding "b=c".
  ASSERT_EQ(cgi_cookie_set(&cgi_, "a", "b=c", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_NE(emu_.out.find("Set-Cookie: a=b=c; path=/"), std::string::npos) << emu_.out;
  emu_.out.clear();
  // A null name or value is refused instead of writing "(null)".
  std::vector<KELERR *> errs = {
      cgi_cookie_set(&cgi_, nullptr, "v", nullptr, nullptr, nullptr, 0, 0),
      cgi_cookie_set(&cgi_, "n", nullptr, nullptr, nullptr, nullptr, 0, 0),
      cgi_cookie_set_attrs(&cgi_, nullptr, "v", nullptr),
      cgi_cookie_set_attrs(&cgi_, "n", nullptr, nullptr),
      cgi_cookie_clear(&cgi_, nullptr, nullptr, nullptr),
  };
  for (KELERR *&err : errs) {
    ASSERT_TRUE(kerr_match(err, KERR_ASSERT));
    EXPECT_NE(std::string(kerr_message(err)).find("is null"), std::string::npos)
        << kerr_message(err);
    kerr_ignore(&err);
  }
  EXPECT_EQ(emu_.out, "");
  // An expiry text that is not written (persistent flag 0) is not checked.
  EXPECT_EQ(cgi_cookie_set(&cgi_, "n", "v", nullptr, nullptr, "x\r\n", 0, 0),
            nullptr);
  EXPECT_EQ(emu_.out, "Set-Cookie: n=v; path=/\r\n");
}

// ---- cgi_cookie_set_attrs ----

struct AttrsCase {
  const char *name;
  CGI_COOKIE_ATTRS attrs;
  const char *line;
};

// The line's order is not the struct's: Max-Age comes after secure although max_age stands before
// it. A zero max_age or same_site writes no attribute at all.
const AttrsCase kAttrsCases[] = {
    {"all zeros: a session cookie for /", {nullptr, nullptr, nullptr, 0, 0, 0, 0},
     "Set-Cookie: id=v1; path=/\r\n"},
    {"http only and lax", {nullptr, nullptr, nullptr, 0, 0, 1, CGI_SAMESITE_LAX},
     "Set-Cookie: id=v1; path=/; HttpOnly; SameSite=Lax\r\n"},
    {"strict with max age", {"/app", nullptr, nullptr, 86400, 0, 0, CGI_SAMESITE_STRICT},
     "Set-Cookie: id=v1; path=/app; Max-Age=86400; SameSite=Strict\r\n"},
    {"none with secure", {nullptr, nullptr, nullptr, 0, 1, 1, CGI_SAMESITE_NONE},
     "Set-Cookie: id=v1; path=/; secure; HttpOnly; SameSite=None\r\n"},
    {"every attribute in order",
     {"/p", "example.com", "Friday, 01-Jan-2027 23:59:59 GMT", 60, 1, 1, CGI_SAMESITE_LAX},
     "Set-Cookie: id=v1; path=/p; expires=Friday, 01-Jan-2027 23:59:59 GMT; "
     "domain=example.com; secure; Max-Age=60; HttpOnly; SameSite=Lax\r\n"},
};

TEST_F(CookieLineTest, SetAttrsLineFormats) {
  for (const auto &c : kAttrsCases) {
    SCOPED_TRACE(c.name);
    emu_.out.clear();
    EXPECT_EQ(cgi_cookie_set_attrs(&cgi_, "id", "v1", &c.attrs), nullptr);
    EXPECT_EQ(emu_.out, c.line);
  }
  emu_.out.clear();
  // Null attributes must give the same line as a struct of zeros.
  EXPECT_EQ(cgi_cookie_set_attrs(&cgi_, "id", "v1", nullptr), nullptr);
  EXPECT_EQ(emu_.out, "Set-Cookie: id=v1; path=/\r\n");
}

struct AttrsRefusal {
  const char *name;
  CGI_COOKIE_ATTRS attrs;
  const char *message;  // a part of the error message
};

// In the first row http_only is set, which does not stand in for Secure. The second row sets
// secure, so that only the value 7 can be the reason for refusal.
const AttrsRefusal kAttrsRefusals[] = {
    {"SameSite=None without Secure", {nullptr, nullptr, nullptr, 0, 0, 1, CGI_SAMESITE_NONE},
     "SameSite=None is refused without Secure"},
    {"unknown SameSite value", {nullptr, nullptr, nullptr, 0, 1, 0, 7}, "same_site 7"},
    {"negative max age", {nullptr, nullptr, nullptr, -1, 0, 0, 0}, "max_age -1"},
};

TEST_F(CookieLineTest, SetAttrsRefusals) {
  for (const auto &c : kAttrsRefusals) {
    SCOPED_TRACE(c.name);
    KELERR *err = cgi_cookie_set_attrs(&cgi_, "id", "v1", &c.attrs);
    ASSERT_TRUE(kerr_match(err, KERR_ASSERT));
    EXPECT_NE(std::string(kerr_message(err)).find(c.message), std::string::npos)
        << kerr_message(err);
    kerr_ignore(&err);
    // The output is never cleared in this loop, so a line written by an earlier refusal would show
    // here as well.
    EXPECT_EQ(emu_.out, "");
  }
}

TEST_F(CookieLineTest, SetAttrsOutOfMemoryWritesNothing) {
  // Every attribute is set, so that the loop below also reaches any allocation made for an
  // optional one.
  const CGI_COOKIE_ATTRS attrs{"/", "example.com", "soon", 5, 1, 1, CGI_SAMESITE_STRICT};
  // Moves the failure one allocation further each round until the call gets through, which covers
  // each point where it can run out of memory.
  for (long k = 1;; k++) {
    kel_alloc_fail_at(k, 1);
    KELERR *err = cgi_cookie_set_attrs(&cgi_, "id", "v1", &attrs);
    kel_alloc_fail_at(0, 0);
    if (err == nullptr) break;
    EXPECT_TRUE(kerr_match(err, KERR_NOMEM));
    kerr_ignore(&err);
    EXPECT_EQ(emu_.out, "") << "k=" << k;
    // Stops the loop should the call go on failing however late the failure is placed.
    ASSERT_LT(k, 100);
  }
  // The failed rounds left nothing behind, so the output is exactly the one line of the round that
  // succeeded.
  EXPECT_EQ(emu_.out,
            "Set-Cookie: id=v1; path=/; expires=soon; domain=example.com; secure; "
            "Max-Age=5; HttpOnly; SameSite=Strict\r\n");
}

// A list of allowed domains, a host, and the entry that should be picked for it.
struct AuthorityCase {
  const char *name;
  std::vector<const char *> domains;  // CookieAuthority children, in order
  const char *host;                   // null: taken from HTTP.Host
  // An empty string is a match on an empty entry, which is not the same as null.
  const char *want;                   // null: no match
};

const AuthorityCase kAuthorityCases[] = {
    {"port_ignored", {"example.com"}, "www.example.com:8080", "example.com"},
    {"case_insensitive", {"Example.COM"}, "WWW.example.com", "Example.COM"},
    {"whole_host", {"www.example.com"}, "www.example.com", "www.example.com"},
    {"longer_than_host", {"www.example.com"}, "example.com", nullptr},
    {"plain_suffix_without_dot", {"example.com"}, "badexample.com",
     "example.com"},
    {"no_match", {"example.org", "other.com"}, "www.example.com", nullptr},
    {"empty_matches_all", {"nope.org", ""}, "www.example.com", ""},
    {"first_match_wins", {"example.com", "www.example.com"},
     "www.example.com", "example.com"},
    {"host_from_tree", {"example.com"}, nullptr, "example.com"},
    {"port_not_part_of_match", {"com:80"}, "example.com:80", nullptr},
};

TEST_F(CookieLineTest, Authority) {
  for (const auto &c : kAuthorityCases) {
    SCOPED_TRACE(c.name);
    // A fresh list each round; child names run backwards to show that only
    // the order of creation counts.
    hdf_destroy(&cgi_.hdf);
    ASSERT_EQ(hdf_init(&cgi_.hdf), nullptr);
    set("HTTP.Host", "tree.example.com:81");
    int i = 0;
    for (const char *d : c.domains) {
      // The first domain becomes z9 and the second z8, so a lookup going by name order would pick
      // the wrong one.
      std::string key = "CookieAuthority.z" + std::to_string(9 - i++);
      set(key.c_str(), d);
    }
    const char *got = cgi_cookie_authority(&cgi_, c.host);
    // A null want needs its own branch, as EXPECT_STREQ below is for comparing two texts.
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    }
  }
}

TEST_F(CookieLineTest, AuthorityWithoutHostOrList) {
  EXPECT_EQ(cgi_cookie_authority(&cgi_, nullptr), nullptr);  // no HTTP.Host
  EXPECT_EQ(cgi_cookie_authority(&cgi_, "example.com"), nullptr);  // no list
  // A child that only has children of its own is skipped.
  set("CookieAuthority.group.inner", "example.com");
  set("CookieAuthority.real", "example.com");
  // "group" was created first and has no value. Were it read as an empty entry, it would match
  // every host and be returned in place of "real".
  const char *got = cgi_cookie_authority(&cgi_, "www.example.com");
  // This compares pointers, not texts: the result is the string held in the tree, not a copy, so a
  // caller may use it only as long as that node keeps its value.
  EXPECT_EQ(got, hdf_get_value(cgi_.hdf, "CookieAuthority.real", nullptr));
}

}  // namespace
