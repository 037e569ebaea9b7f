// Signed cookies: what cgi_cookie_set_signed writes reads back through
// cgi_cookie_verified, and nothing else does; the key files and rotation.
#include <gtest/gtest.h>
#include <sodium.h>

#include <climits>
#include <ctime>
#include <string>

#include "cgi/cgi.h"
#include "support/errors.h"
#include "support/key_file.h"

namespace {

using kel_test::KeyDir;
using kel_test::OneRequest;

const std::string kKeyA(32, 'a');
const std::string kKeyB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";

class SignedCookieTest : public ::testing::Test {
 protected:
  // The text that cgi_cookie_set_signed writes for name and value under
  // the configuration given.
  std::string sign(const std::map<std::string, std::string> &config, const char *name,
                   const char *value, const CGI_COOKIE_ATTRS *attrs = nullptr) {
    OneRequest r({}, config);
    KELERR *err = cgi_cookie_set_signed(r.cgi(), name, value, attrs);
    EXPECT_EQ(kel_test::error_message(err), "");
    kerr_ignore(&err);
    return r.set_cookie_value(name);
  }
  // What cgi_cookie_verified reads of the cookie header given.
  std::string verified(const std::map<std::string, std::string> &config,
                       const std::string &cookie_header, const char *name) {
    OneRequest r({{"HTTP_COOKIE", cookie_header}}, config);
    const char *v = cgi_cookie_verified(r.cgi(), name);
    return v ? v : "<null>";
  }
  std::map<std::string, std::string> only(const std::string &key_file) {
    return {{"Config.SecretFile", key_file}};
  }

  KeyDir keys_;
};

TEST_F(SignedCookieTest, ReadsBackWhatItSigned) {
  auto config = only(keys_.write("a", kKeyA));
  for (const char *value : {"u42", "a.b.c", "x%3Bv", "="}) {
    SCOPED_TRACE(value);
    std::string text = sign(config, "sess", value);
    EXPECT_EQ(verified(config, "sess=" + text, "sess"), value);
  }
}

// Anything but the text as signed, for its name and under a key the
// request knows, reads as null.
TEST_F(SignedCookieTest, TamperedOrMovedCookieIsNull) {
  auto config = only(keys_.write("a", kKeyA));
  const std::string good = sign(config, "sess", "u42");
  ASSERT_EQ(verified(config, "sess=" + good, "sess"), "u42");
  std::string flipped_mac = good;
  flipped_mac.back() = flipped_mac.back() == 'A' ? 'B' : 'A';
  std::string other_value = good;
  other_value[2] = '3';  // u43
  const size_t dot = good.find('.');
  struct Case {
    const char *what;
    std::string header;
  } cases[] = {
      {"value changed", "sess=" + other_value},
      {"MAC changed", "sess=" + flipped_mac},
      {"expiry changed", "sess=" + good.substr(0, dot) + ".1" + good.substr(dot + 2)},
      {"expiry with a sign", "sess=" + good.substr(0, dot) + ".-0" + good.substr(dot + 2)},
      {"MAC cut", "sess=" + good.substr(0, good.size() - 1)},
      {"MAC longer", "sess=" + good + "A"},
      {"value alone", "sess=u42"},
      {"no expiry", "sess=u42." + good.substr(good.rfind('.') + 1)},
      {"moved to another name", "other=" + good + "; sess=" + other_value},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verified(config, c.header, "sess"), "<null>");
  }
  EXPECT_EQ(verified(config, "other=" + good, "other"), "<null>");
  // Signed under another key.
  EXPECT_EQ(verified(only(keys_.write("b", kKeyB)), "sess=" + good, "sess"), "<null>");
}

// The format, as docs/security.md gives it, rebuilt here from the key
// file: another program can check these cookies, and a cookie past its
// expiry reads as null even with a correct MAC.
std::string reference_mac(const std::string &file, const std::string &name,
                          const std::string &expiry, const std::string &value) {
  unsigned char key[32], mac[32];
  crypto_auth_hmacsha256_state st;
  const std::string label = "kelcgi cookie signing key";
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char *>(file.data()), file.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char *>(label.data()), label.size());
  crypto_auth_hmacsha256_final(&st, key);
  const std::string msg = std::string("kelcgi signed cookie 1") + '\0' + name + '\0' + expiry + '\0' + value;
  crypto_auth_hmacsha256(mac, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), key);
  char text[64];
  sodium_bin2base64(text, sizeof text, mac, sizeof mac, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

TEST_F(SignedCookieTest, FormatAndExpiry) {
  ASSERT_GE(sodium_init(), 0);
  auto config = only(keys_.write("b", kKeyB));
  EXPECT_EQ(sign(config, "sess", "u42"), "u42.0." + reference_mac(kKeyB, "sess", "0", "u42"));

  CGI_COOKIE_ATTRS attrs = {};
  attrs.max_age = 3600;
  const long long before = time(nullptr);
  std::string text = sign(config, "sess", "u42", &attrs);
  const long long after = time(nullptr);
  const std::string expiry = text.substr(4, text.rfind('.') - 4);
  EXPECT_GE(std::stoll(expiry), before + 3600);
  EXPECT_LE(std::stoll(expiry), after + 3600);
  EXPECT_EQ(verified(config, "sess=" + text, "sess"), "u42");

  // The longest max_age gives the longest expiry the format holds.
  attrs.max_age = LLONG_MAX;
  text = sign(config, "sess", "u42", &attrs);
  EXPECT_EQ(text.substr(0, 23), "u42.999999999999999999.");
  EXPECT_EQ(verified(config, "sess=" + text, "sess"), "u42");

  const std::string past = std::to_string(before - 1);
  EXPECT_EQ(verified(config, "sess=u42." + past + "." + reference_mac(kKeyB, "sess", past, "u42"), "sess"),
            "<null>");
  const std::string future = std::to_string(after + 100);
  EXPECT_EQ(verified(config, "sess=u42." + future + "." + reference_mac(kKeyB, "sess", future, "u42"),
                     "sess"),
            "u42");
}

// After a rotation the new key signs and both verify; once the previous
// file is dropped from the configuration, its cookies read as null.
TEST_F(SignedCookieTest, RotationKeepsPreviousCookies) {
  const std::string a = keys_.write("a", kKeyA), b = keys_.write("b", kKeyB);
  const std::string old_text = sign(only(a), "sess", "u1");
  const std::map<std::string, std::string> rotated = {{"Config.SecretFile", b},
                                                      {"Config.SecretFile.Previous", a}};
  EXPECT_EQ(verified(rotated, "sess=" + old_text, "sess"), "u1");
  const std::string new_text = sign(rotated, "sess", "u2");
  EXPECT_EQ(verified(only(b), "sess=" + new_text, "sess"), "u2");
  EXPECT_EQ(verified(only(a), "sess=" + new_text, "sess"), "<null>");
  EXPECT_EQ(verified(only(b), "sess=" + old_text, "sess"), "<null>");
}

// A key file that is not a private file of a key's size is refused with
// a message that names it, and no byte of it in the message.
TEST_F(SignedCookieTest, KeyFileFaults) {
  const std::string secret = "SECRET-bytes-of-the-key-file-SECRET";
  const std::string big(4097, 'k');
  struct Case {
    const char *what;
    std::map<std::string, std::string> config;
    int type;
    const char *message_part;
  } cases[] = {
      {"not configured", {}, KERR_ASSERT, "Config.SecretFile is not set"},
      {"missing", only(keys_.path() + "/none"), KERR_IO, "Unable to open Config.SecretFile file"},
      {"short", only(keys_.write("short", secret.substr(0, 31))), KERR_ASSERT, "holds 31 bytes"},
      {"too large", only(keys_.write("big", big)), KERR_ASSERT, "more than 4096 bytes"},
      {"group-readable", only(keys_.write("g", secret, 0640)), KERR_ASSERT, "(mode 640): chmod 600"},
      {"world-readable", only(keys_.write("o", secret, 0604)), KERR_ASSERT, "(mode 604)"},
      {"group-writable", only(keys_.write("w", secret, 0620)), KERR_ASSERT, "(mode 620)"},
      {"a directory", only(keys_.path()), KERR_ASSERT, "is not a regular file"},
      {"previous missing",
       {{"Config.SecretFile", keys_.write("good", secret)},
        {"Config.SecretFile.Previous", keys_.path() + "/none"}},
       KERR_IO,
       "Unable to open Config.SecretFile.Previous file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OneRequest r({}, c.config);
    KELERR *err = cgi_cookie_set_signed(r.cgi(), "sess", "u1", nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(kerr_type(err), c.type);
    const std::string message = kel_test::error_message(err);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    kerr_ignore(&err);
    EXPECT_EQ(r.out(), "");
  }
}

// cgi_cookie_verified cannot return the error: it logs it once per
// request and answers null.
TEST_F(SignedCookieTest, VerifiedLogsAKeyErrorOnce) {
  OneRequest r({{"HTTP_COOKIE", "sess=u1.0.x"}}, only(keys_.path() + "/none"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cgi_cookie_verified(r.cgi(), "sess"), nullptr);
  EXPECT_EQ(cgi_cookie_verified(r.cgi(), "sess"), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  size_t first = log.find("Unable to open Config.SecretFile file");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Unable to open", first + 1), std::string::npos) << log;
}

// The key lives outside the tree: neither a dump of it nor the debug view
// shows the file's bytes after signing and verifying.
TEST_F(SignedCookieTest, KeyNeverInTheTreeNorTheDebugView) {
  const std::string secret = "SECRET-bytes-of-the-key-file-SECRET";
  auto config = only(keys_.write("s", secret));
  const std::string text = sign(config, "sess", "u1");
  config["Config.DebugEnabled"] = "1";
  config["Config.DebugPassword"] = "pw";
  OneRequest r({{"HTTP_COOKIE", "sess=" + text}, {"QUERY_STRING", "debug=pw"}}, config);
  ASSERT_STREQ(cgi_cookie_verified(r.cgi(), "sess"), "u1");
  STRING dump;
  string_init(&dump);
  ASSERT_EQ(hdf_dump_str(r.cgi()->hdf, nullptr, 0, &dump), nullptr);
  ASSERT_GT(dump.len, 0);
  EXPECT_EQ(std::string(dump.buf, dump.len).find("SECRET"), std::string::npos);
  string_clear(&dump);

  STRING page;
  string_init(&page);
  ASSERT_EQ(string_append(&page, "<p>x</p>"), nullptr);
  ASSERT_EQ(cgi_output(r.cgi(), &page), nullptr);
  string_clear(&page);
  EXPECT_NE(r.out().find("Config.SecretFile = "), std::string::npos) << "no debug view:\n" << r.out();
  EXPECT_EQ(r.out().find("SECRET"), std::string::npos) << r.out();
}

// The k-th allocation fails, for every k the call reaches: KERR_NOMEM
// and nothing written, until a run meets no fault and writes the line.
TEST_F(SignedCookieTest, AllocationFaultsWriteNothing) {
  auto config = only(keys_.write("a", kKeyA));
  bool reached_end = false;
  for (long k = 1; k < 100 && !reached_end; k++) {
    SCOPED_TRACE(k);
    OneRequest r({}, config);
    const long before = kel_alloc_count();
    kel_alloc_fail_at(k, 0);
    KELERR *err = cgi_cookie_set_signed(r.cgi(), "sess", "u1", nullptr);
    reached_end = kel_alloc_count() - before < k;
    kel_alloc_fail_at(0, 0);
    if (reached_end) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(r.set_cookie_value("sess").rfind("u1.0.", 0), 0u) << r.out();
    } else {
      EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << kel_test::error_message(err);
      EXPECT_EQ(r.out(), "");
    }
    kerr_ignore(&err);
  }
  EXPECT_TRUE(reached_end);
}

TEST_F(SignedCookieTest, RefusesWhatCookiesRefuse) {
  auto config = only(keys_.write("a", kKeyA));
  OneRequest r({}, config);
  for (const char *value : {"a;b", "a\r\nSet-Cookie: x=y"}) {
    KELERR *err = cgi_cookie_set_signed(r.cgi(), "sess", value, nullptr);
    EXPECT_TRUE(kerr_match(err, KERR_ASSERT)) << value;
    kerr_ignore(&err);
  }
  KELERR *err = cgi_cookie_set_signed(r.cgi(), "sess", nullptr, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
  EXPECT_EQ(r.out(), "");
  EXPECT_EQ(cgi_cookie_verified(nullptr, "sess"), nullptr);
  EXPECT_EQ(cgi_cookie_verified(r.cgi(), nullptr), nullptr);
}

}  // namespace
