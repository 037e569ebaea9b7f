// The response writer: header block, encoding choice, gzip and deflate
// bodies checked with zlib's own readers, time footer, debug view, and the
// failure paths (write errors, a body that does not fit the work buffer,
// a body too big to compress).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

#include "cgi/cgi.h"
#include "support/emu.h"

using kel_test::Emu;

namespace {

// Drives the response writer through an emulated gateway and compares the exact bytes that come
// out. The Output fixture holds the emulator, one request record and one page; tests set keys in
// the record's tree, pass text to send, then split the collected output into header block and
// body. Compressed bodies are inflated again and compared with the page, which after a send holds
// the body as it was before compression. Output gathers across sends, and each init makes a new
// record, so loops clear the one and destroy the other. DebugView adds an environment and
// passwords to the same fixture.
const char kPage[] =
    "<html>\n  <body>\n\n    <p>Hello   world</p>   \n"
    "<pre>\n  keep   this\n\n</pre>\n  </body>\n</html>";
// kPage after the stripper at level 1.
const char kStrippedPage[] =
    "<html>\n  <body>\n  <p>Hello world</p>\n"
    "<pre>\n  keep   this\n\n</pre>\n  </body>\n</html>";

struct Response {
  std::string headers;  // up to and including the empty line
  std::string body;
};

// With no empty line in the output everything counts as headers and the body is empty, so a
// missing header end shows up in the header comparison.
Response split(const std::string &out) {
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 4), out.substr(end + 4)};
}

// Inflates body with the given window bits (31: gzip member, -15: raw).
std::string inflate_all(const std::string &body, int window_bits) {
  z_stream s;
  // Zeroed allocator fields make zlib use its own malloc and free.
  memset(&s, 0, sizeof s);
  EXPECT_EQ(inflateInit2(&s, window_bits), Z_OK);
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
  s.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char chunk[16384];
  int rc;
  // Each round empties the chunk into out until inflate returns something other than Z_OK. A
  // stream that was cut short ends with Z_BUF_ERROR, which leaves the loop and fails the check
  // below it.
  do {
    s.next_out = reinterpret_cast<Bytef *>(chunk);
    s.avail_out = sizeof chunk;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << "stream did not end cleanly";
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&s);
  return out;
}

// Reads four bytes, lowest first, by starting from the highest: bytes 01 02 00 00 give 0x0201,
// which is 513. The cast keeps bytes from 0x80 up from being sign-extended. The caller must make
// sure that at + 3 lies inside s.
uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

const char kFirefox[] = "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Firefox/115.0";

class Output : public ::testing::Test {
 protected:
  void SetUp() override { emu.install(); }
  // Also runs after a failed ASSERT, so it switches off an allocation failure that a test may have
  // left armed. The record is destroyed while the emulator is still installed.
  void TearDown() override {
    string_clear(&page);
    cgi_destroy(&cgi);
    kel_alloc_fail_at(0, 0);
    Emu::uninstall();
  }
  // With a null tree the record starts from the emulated environment alone, so a test that needs
  // variables fills emu.env before this call. The set helper needs the record made here.
  void init() {
    ASSERT_EQ(cgi_init(&cgi, nullptr), nullptr);
    ASSERT_NE(cgi, nullptr);
  }
  void set(const char *key, const char *value) {
    ASSERT_EQ(hdf_set_value(cgi->hdf, key, value), nullptr);
  }
  // A request from a browser that takes gzip, compression on; bare leaves
  // the page as sent (no footer, no stripping).
  void init_gzip(bool bare) {
    // Makes a new record without destroying an earlier one: a loop has to call cgi_destroy before
    // it comes round again.
    init();
    set("Config.CompressionEnabled", "1");
    if (bare) {
      set("Config.TimeFooter", "0");
      set("Config.WhiteSpaceStrip", "0");
    }
    set("HTTP.AcceptEncoding", "gzip");
    set("HTTP.UserAgent", kFirefox);
  }
  // Sends text through cgi_output and returns its result. Each send is
  // the answer of a request of its own: the record forgets that an
  // earlier one went out.
  KELERR *send(const std::string &text) {
    cgi->response_sent = 0;
    string_clear(&page);
    // The explicit length lets a body hold NUL bytes.
    if (KELERR *err = string_appendn(&page, text.data(), static_cast<int>(text.size())))
      return err;
    return cgi_output(cgi, &page);
  }
  Emu emu;
  CGI *cgi = nullptr;
  // Left filled after a send so that tests can look at what the writer did to it; the next send or
  // TearDown clears it.
  STRING page{nullptr, 0, 0};
};

// The last digit tells whether the body was compressed: 0 for plain, 1 for gzip or deflate. The
// seconds vary from run to run, hence a pattern and not a fixed text.
const std::regex kFooter0(R"(\n<!-- \d+\.\d{3}:0 -->\n$)");
const std::regex kFooter1(R"(\n<!-- \d+\.\d{3}:1 -->\n$)");

// ---- Header block ----

struct HeaderCase {
  const char *what;
  std::vector<std::pair<const char *, const char *>> tree;
  const char *want;
};

// Read together, the rows fix the order of the block: cache lines, Status, Location, the lines
// under cgiout.other, and Content-Type last with the empty line. The keys of a row are set from
// left to right, which matters for the row on child order.
const HeaderCase kHeaderCases[] = {
    {"no cgiout node", {}, "Content-Type: text/html\r\n\r\n"},
    {"cache lines first",
     {{"Config.NoCache", "1"}},
     "Pragma: no-cache\r\nExpires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
     "Cache-control: no-cache, must-revalidate, no-cache=\"Set-Cookie\", private\r\n"
     "Content-Type: text/html\r\n\r\n"},
    {"charset alone",
     {{"cgiout.charset", "utf-8"}},
     "Content-Type: text/html; charset=utf-8\r\n\r\n"},
    {"status before location whatever the order they were set in",
     {{"cgiout.Location", "/next"}, {"cgiout.Status", "302 Found"}},
     "Status: 302 Found\r\nLocation: /next\r\nContent-Type: text/html\r\n\r\n"},
    {"other lines in child order, names never written, valueless child skipped",
     {{"cgiout.other.zz", "X-First: 1"},
      {"cgiout.other.holder.inner", "X-Ignored: 1"},
      {"cgiout.other.aa", "X-Second: 2"}},
     "X-First: 1\r\nX-Second: 2\r\nContent-Type: text/html\r\n\r\n"},
    {"content type with charset, values verbatim",
     {{"cgiout.ContentType", "application/json"}, {"cgiout.charset", "x y"}},
     "Content-Type: application/json; charset=x y\r\n\r\n"},
    {"no cache with cgiout",
     {{"Config.NoCache", "1"}, {"cgiout.Status", "404"}},
     "Pragma: no-cache\r\nExpires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
     "Cache-control: no-cache, must-revalidate, no-cache=\"Set-Cookie\", private\r\n"
     "Status: 404\r\nContent-Type: text/html\r\n\r\n"},
};

TEST_F(Output, HeaderBlock) {
  for (const HeaderCase &c : kHeaderCases) {
    SCOPED_TRACE(c.what);
    init();
    for (auto &[k, v] : c.tree) set(k, v);
    // Drops whatever earlier rows wrote, so that the comparison sees this response alone.
    emu.out.clear();
    ASSERT_EQ(send("x"), nullptr);
    EXPECT_EQ(split(emu.out).headers, c.want);
    cgi_destroy(&cgi);
  }
}

// A value that could end its header line or bend the block is refused
// before a byte is written, and the page is left as it was sent.
struct BadHeaderCase {
  const char *key;
  const char *value;
  const char *named;  // the key the error names
};

// The rows cover each key that feeds the block, with CR, LF, other control bytes and DEL. Under
// cgiout.other the value is a whole header line, so an empty one would end the block early and a
// leading blank or tab would continue the line before it.
const BadHeaderCase kBadHeaderCases[] = {
    {"cgiout.Location", "/next\r\nSet-Cookie: session=evil", "cgiout.Location"},
    {"cgiout.Status", "200\nX-Evil: 1", "cgiout.Status"},
    {"cgiout.ContentType", "text/plain\rX: 1", "cgiout.ContentType"},
    {"cgiout.charset", "utf-8\x01", "cgiout.charset"},
    {"cgiout.other.a", "X-A: 1\r\n\r\n<script>", "cgiout.other.a"},
    {"cgiout.other.del", "X-A: \x7f", "cgiout.other.del"},
    {"cgiout.other.empty", "", "cgiout.other.empty"},
    {"cgiout.other.fold", " continues the line before", "cgiout.other.fold"},
    {"cgiout.other.tabfold", "\tcontinues too", "cgiout.other.tabfold"},
};

TEST_F(Output, HeaderValuesWithControlBytesAreRefusedBeforeAnythingIsWritten) {
  for (const BadHeaderCase &c : kBadHeaderCases) {
    SCOPED_TRACE(c.key);
    init();
    set("cgiout.other.fine", "X-Fine: 1");
    set(c.key, c.value);
    emu.out.clear();
    KELERR *err = send("<p>page</p>");
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
    EXPECT_NE(std::string(kerr_message(err)).find(c.named), std::string::npos)
        << kerr_message(err);
    kerr_ignore(&err);
    // The valid X-Fine line was set first, yet it must be missing too: the values are all checked
    // before the first one is written.
    EXPECT_EQ(emu.out, "");
    // No footer and no stripping either, so the same page could still be sent another way.
    EXPECT_EQ(std::string(page.buf, page.len), "<p>page</p>");
    cgi_destroy(&cgi);
  }
  // A tab is a blank that header values may hold.
  init();
  set("cgiout.other.tab", "X-Tab: a\tb");
  emu.out.clear();
  ASSERT_EQ(send("x"), nullptr);
  EXPECT_EQ(split(emu.out).headers, "X-Tab: a\tb\r\nContent-Type: text/html\r\n\r\n");
}

TEST_F(Output, HeaderWriteFailureIsPassedOnAndNothingElseIsWritten) {
  init();
  // Makes the formatted writes fail, the ones that carry the header lines.
  emu.writef_result = 1;
  KELERR *err = send("<p>x</p>");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  kerr_ignore(&err);
  EXPECT_EQ(emu.out, "");
}

TEST_F(Output, BodyWriteFailureIsPassedOn) {
  init();
  // Cuts only the plain writes short. The header lines take the formatted path and still go out,
  // which is why the expected output is a complete header block with no body.
  emu.write_short = true;
  KELERR *err = send("<p>x</p>");
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_IO));
  kerr_ignore(&err);
  EXPECT_EQ(emu.out, "Content-Type: text/html\r\n\r\n");
}

// ---- Post-processing ----

TEST_F(Output, DefaultsAddTheFooterAndStripAtLevelOne) {
  init();
  ASSERT_EQ(send(kPage), nullptr);
  Response r = split(emu.out);
  EXPECT_EQ(r.headers, "Content-Type: text/html\r\n\r\n");
  // The footer holds a time, so the body is checked in two parts: a fixed prefix, then the
  // remainder against the pattern.
  ASSERT_EQ(r.body.compare(0, strlen(kStrippedPage), kStrippedPage), 0) << r.body;
  EXPECT_TRUE(std::regex_match(r.body.substr(strlen(kStrippedPage)), kFooter0)) << r.body;
  EXPECT_EQ(std::string(page.buf, page.len), r.body) << "page keeps the sent body";
}

TEST_F(Output, StripLevelAndFooterFollowTheConfiguration) {
  init();
  set("Config.TimeFooter", "0");
  set("Config.WhiteSpaceStrip", "2");
  // Level 2 removes the four blanks before x altogether, while kStrippedPage shows level 1 keeping
  // some indentation.
  ASSERT_EQ(send("<b>\n    x  y\n</b>"), nullptr);
  EXPECT_EQ(split(emu.out).body, "<b>\nx y\n</b>");

  emu.out.clear();
  set("Config.WhiteSpaceStrip", "0");
  ASSERT_EQ(send("  a  \n\n"), nullptr);
  EXPECT_EQ(split(emu.out).body, "  a  \n\n");
}

TEST_F(Output, NonHtmlBodyGoesOutUntouched) {
  // The switches and request headers for compression and for the debug view are all set, so only
  // the media type can hold them back. Vary must be absent as well.
  init();
  set("cgiout.ContentType", "text/plain");
  set("Config.CompressionEnabled", "1");
  set("Config.DebugEnabled", "1");
  set("Config.DebugPassword", "pw");
  set("Query.debug", "pw");
  set("HTTP.AcceptEncoding", "gzip");
  set("HTTP.UserAgent", "Mozilla/5.0");
  // The count of 13 includes the NUL before d; without it the string would end at c.
  const std::string body("a   b\n\n\n  c\0d", 13);
  ASSERT_EQ(send(body), nullptr);
  Response r = split(emu.out);
  EXPECT_EQ(r.headers, "Content-Type: text/plain\r\n\r\n");
  EXPECT_EQ(r.body, body);
}

// The media type decides, without case and parameters: a page with a
// charset is HTML, and gets the footer.
TEST_F(Output, HtmlContentTypeIgnoresCaseAndParameters) {
  init();
  set("Config.WhiteSpaceStrip", "0");
  for (const char *type : {"TEXT/HTML", "text/html; charset=utf-8", " Text/Html ;charset=UTF-8"}) {
    SCOPED_TRACE(type);
    emu.out.clear();
    set("cgiout.ContentType", type);
    ASSERT_EQ(send("x"), nullptr);
    // substr(1) skips the one-byte page "x" and leaves just the footer.
    EXPECT_TRUE(std::regex_match(split(emu.out).body.substr(1), kFooter0)) << emu.out;
  }
  // A type that merely begins with text/html is not HTML, so no footer follows.
  emu.out.clear();
  set("cgiout.ContentType", "text/htmlx; charset=utf-8");
  ASSERT_EQ(send("x"), nullptr);
  EXPECT_EQ(split(emu.out).body, "x");
}

// ---- Encoding choice ----

enum Enc { kNone, kGzip, kDeflate };

struct EncodingCase {
  const char *what;
  const char *accept_encoding;  // null: not set
  const char *user_agent;
  const char *accept;
  Enc want;
};

const char kIe6[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

const EncodingCase kEncodingCases[] = {
    {"gzip alone", "gzip", kFirefox, nullptr, kGzip},
    {"deflate named second still wins", "gzip, deflate", kFirefox, nullptr, kDeflate},
    {"deflate first", "deflate,gzip", kFirefox, nullptr, kDeflate},
    {"q=0 refuses gzip", "gzip;q=0", kFirefox, nullptr, kNone},
    {"q=0 with blanks and three decimals", "gzip ; Q = 0.000", kFirefox, nullptr, kNone},
    {"q=0 refuses deflate, gzip still wanted", "deflate;q=0, gzip", kFirefox, nullptr, kGzip},
    {"q=0 after another parameter", "deflate;level=1;q=0,gzip;q=1", kFirefox, nullptr, kGzip},
    {"a small weight is no refusal", "gzip;q=0.001", kFirefox, nullptr, kGzip},
    {"other weights are not compared", "gzip;q=1, deflate;q=0.1", kFirefox, nullptr, kDeflate},
    {"q=0 on every coding", "gzip;q=0, deflate;q=0", kFirefox, nullptr, kNone},
    {"substring match", "x-gzip", kFirefox, nullptr, kGzip},
    {"empty pieces skipped", ",,gzip,,", kFirefox, nullptr, kGzip},
    {"upper case is not gzip", "GZIP", kFirefox, nullptr, kNone},
    {"nothing accepted", nullptr, kFirefox, nullptr, kNone},
    {"identity only", "identity", kFirefox, nullptr, kNone},
    {"no user agent", "gzip", nullptr, nullptr, kNone},
    {"Mozilla/4 without MSIE", "gzip", "Mozilla/4.0 (compatible; Konqueror)", nullptr, kNone},
    {"other agent", "gzip", "curl/8.0", nullptr, kNone},
    {"Mozilla/5. in any case", "gzip", "MOZILLA/5.0", nullptr, kGzip},
    {"MSIE 6 with */* exactly", "gzip", kIe6, "*/*", kNone},
    {"MSIE 6 with a longer accept list", "gzip", kIe6, "text/html, */*", kGzip},
    {"MSIE 6 without accept", "gzip", kIe6, nullptr, kGzip},
    {"MSIE 5 with */*", "deflate", "Mozilla/4.0 (compatible; MSIE 5.5)", "*/*", kNone},
    {"MSIE 4 with other accept", "deflate", "Mozilla/4.0 (compatible; MSIE 4.01)", "image/gif", kDeflate},
};

TEST_F(Output, EncodingChoice) {
  for (const EncodingCase &c : kEncodingCases) {
    SCOPED_TRACE(c.what);
    init();
    set("Config.CompressionEnabled", "1");
    // A null column leaves the key out of the tree, which is not the same as setting it to an
    // empty value.
    if (c.accept_encoding) set("HTTP.AcceptEncoding", c.accept_encoding);
    if (c.user_agent) set("HTTP.UserAgent", c.user_agent);
    if (c.accept) set("HTTP.Accept", c.accept);
    emu.out.clear();
    ASSERT_EQ(send(kPage), nullptr);
    Response r = split(emu.out);
    std::string body = r.body;
    // With compression enabled the page varies with Accept-Encoding,
    // whether or not it went out compressed.
    if (c.want == kNone) {
      EXPECT_EQ(r.headers, "Vary: Accept-Encoding\r\nContent-Type: text/html\r\n\r\n");
    } else if (c.want == kGzip) {
      EXPECT_EQ(r.headers,
                "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
                "Content-Type: text/html\r\n\r\n");
      // RFC 1952 header: magic, deflate, no flags, no time, no extra
      // flags, Unix.
      ASSERT_GE(body.size(), 18u);
      // The length of 10 is given because the header holds NUL bytes, at which a plain C string
      // would stop.
      EXPECT_EQ(body.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
      body = inflate_all(r.body, 31);
      // The trailer is the last eight bytes: the CRC-32 of the plain text at size - 8, then its
      // length at size - 4, both lowest byte first.
      EXPECT_EQ(le32(r.body, r.body.size() - 4), body.size());
      EXPECT_EQ(le32(r.body, r.body.size() - 8),
                crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size()));
      // The raw stream between header and trailer inflates on its own.
      EXPECT_EQ(inflate_all(r.body.substr(10, r.body.size() - 18), -15), body);
    } else {
      EXPECT_EQ(r.headers,
                "Content-Encoding: deflate\r\nVary: Accept-Encoding\r\n"
                "Content-Type: text/html\r\n\r\n");
      // No zlib header (0x78 ...): the stream is raw deflate.
      ASSERT_FALSE(body.empty());
      EXPECT_NE(static_cast<unsigned char>(body[0]), 0x78);
      body = inflate_all(r.body, -15);
    }
    // From here body is plain text whichever coding was chosen, so one check serves all rows; only
    // the digit in the footer differs.
    ASSERT_EQ(body.compare(0, strlen(kStrippedPage), kStrippedPage), 0) << body;
    EXPECT_TRUE(std::regex_match(body.substr(strlen(kStrippedPage)),
                                 c.want == kNone ? kFooter0 : kFooter1))
        << body;
    // The page holds the text as it was before compression, footer included.
    EXPECT_EQ(std::string(page.buf, page.len), body);
    cgi_destroy(&cgi);
  }
}

// The request would accept gzip, but nothing turned compression on. The page does not vary with
// the request then, so there is no Vary line either.
TEST_F(Output, CompressionNeedsTheConfigurationSwitch) {
  init();
  set("HTTP.AcceptEncoding", "gzip");
  set("HTTP.UserAgent", kFirefox);
  ASSERT_EQ(send(kPage), nullptr);
  EXPECT_EQ(split(emu.out).headers, "Content-Type: text/html\r\n\r\n");
}

TEST_F(Output, EncodingLineComesAmongTheOtherLines) {
  init_gzip(false);
  set("cgiout.other.first", "X-First: 1");
  set("cgiout.charset", "utf-8");
  ASSERT_EQ(send(kPage), nullptr);
  EXPECT_EQ(split(emu.out).headers,
            "X-First: 1\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n");
  // The coding line is stored in the tree as a child of cgiout.other. It was added during the
  // send, after X-First, and the lines go out in child order.
  EXPECT_STREQ(hdf_get_value(cgi->hdf, "cgiout.other.encoding", ""),
               "Content-Encoding: gzip");
}

TEST_F(Output, HtmlWithACharsetIsCompressed) {
  init_gzip(false);
  set("cgiout.ContentType", "text/html; charset=utf-8");
  ASSERT_EQ(send(kPage), nullptr);
  EXPECT_EQ(split(emu.out).headers,
            "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n");
}

// Compressing a single byte fails here, and the send still succeeds. The coding line is absent
// from both output and tree, so the header block can only be written once the outcome of the
// compression is known. Vary stays, since compression is enabled.
TEST_F(Output, OneByteBodyDoesNotFitAndGoesOutPlain) {
  init_gzip(true);
  testing::internal::CaptureStderr();
  KELERR *err = send("x");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(err, nullptr);
  EXPECT_NE(log.find("deflate returned"), std::string::npos) << log;
  EXPECT_EQ(emu.out, "Vary: Accept-Encoding\r\nContent-Type: text/html\r\n\r\nx");
  EXPECT_EQ(hdf_get_obj(cgi->hdf, "cgiout.other.encoding"), nullptr);
}

// The work buffer is the compressor's bound: even bytes that do not
// compress at all fit, whatever their length.
TEST_F(Output, IncompressibleBodiesStillFit) {
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (size_t size : {16u, 1000u, 300000u}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    for (char &c : body) c = static_cast<char>(rng());
    init_gzip(true);
    emu.out.clear();
    ASSERT_EQ(send(body), nullptr);
    Response r = split(emu.out);
    EXPECT_NE(r.headers.find("Content-Encoding: gzip\r\n"), std::string::npos) << r.headers;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 300000 binary bytes twice.
    EXPECT_TRUE(inflate_all(r.body, 31) == body);
    cgi_destroy(&cgi);
  }
}

// The length of zlib's raw deflate stream of text at level 6 with its
// largest window and default memory: what a page may not exceed.
size_t zlib6_length(const std::string &text) {
  z_stream s;
  memset(&s, 0, sizeof s);
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // With room for the worst case, a single deflate call with Z_FINISH takes in the whole text and
  // ends the stream.
  std::string out(deflateBound(&s, text.size()), '\0');
  s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef *>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  deflateEnd(&s);
  // deflateEnd frees the compressor's internal state but leaves the counters in s, so the total
  // can still be read.
  return s.total_out;
}

// A listing page of about size bytes, rows of words and numbers.
std::string listing_page(size_t size, unsigned seed) {
  static const char *const words[] = {"red", "shoes", "size", "leather", "sale",
                                      "new", "order", "free", "delivery", "classic"};
  std::mt19937 rng(seed);
  std::string s = "<!DOCTYPE html>\n<html><body><table>\n";
  while (s.size() < size) {
    s += "<tr><td>";
    s += words[rng() % 10];
    s += ' ';
    s += words[rng() % 10];
    s += "</td><td><a href=\"/item?id=" + std::to_string(rng() % 100000) + "\">" +
         std::to_string(rng() % 1000) + " EUR</a></td></tr>\n";
  }
  // The loop stops after the row that reaches size, so the surplus is cut off, usually in the
  // middle of a row. The result has exactly size bytes, which the tests at 8191, 8192 and 8193
  // depend on.
  s.resize(size);
  return s;
}

// The compressor's state is sized to the page; whatever the size, the
// page must come back whole and its stream be no longer than zlib's at
// level 6 with full-sized state. The sizes straddle the points where the
// settings and the backend change; the files are markup and prose of this
// tree.
TEST_F(Output, CompressedPagesOfEverySizeAreNoLongerThanZlib6) {
  std::vector<std::pair<std::string, std::string>> pages;
  // The size is also the seed, so each listing has rows of its own yet stays the same from run to
  // run.
  for (size_t size : {100u, 1000u, 4096u, 8191u, 8192u, 8193u, 10750u, 16384u, 16385u,
                      32768u, 32769u, 300000u})
    pages.emplace_back("listing " + std::to_string(size), listing_page(size, size));
  for (const char *dir : {"docs", "man", "tests/fixtures/templates", "examples"}) {
    // Takes the files directly inside each directory; subdirectories are not entered.
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(KEL_SOURCE_DIR) + "/" + dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      pages.emplace_back(entry.path().string(),
                         std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  // The listings account for 12 pages, so at least 29 must come from the directories. A wrong
  // source path or emptied directories cannot pass unnoticed.
  ASSERT_GT(pages.size(), 40u);
  for (const auto &[what, text] : pages) {
    if (text.empty()) continue;
    SCOPED_TRACE(what);
    init_gzip(true);
    emu.out.clear();
    ASSERT_EQ(send(text), nullptr);
    Response r = split(emu.out);
    ASSERT_NE(r.headers.find("Content-Encoding: gzip\r\n"), std::string::npos) << r.headers;
    ASSERT_TRUE(inflate_all(r.body, 31) == text);
    // Taking off the 10-byte header and 8-byte trailer leaves the raw stream, the same form that
    // zlib6_length measures. A gzip body of 500 bytes is compared as 482.
    EXPECT_LE(r.body.size() - 18, zlib6_length(text));
    cgi_destroy(&cgi);
  }
}

TEST_F(Output, GzipWriteFailuresStopTheBody) {
  init_gzip(false);
  // The header block is already out when the first body write falls short, so the error can only
  // be returned; no further bytes follow.
  emu.write_short = true;
  KELERR *err = send(kPage);
  ASSERT_NE(err, nullptr);
  kerr_ignore(&err);
  EXPECT_EQ(emu.out,
            "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Type: text/html\r\n\r\n");
}

// A body of 1 GiB needs a work buffer of 2^31 bytes, more than an int can
// count: it goes out uncompressed. The page is untouched zero pages, so
// the test costs address space, not memory.
struct Counter {
  std::string headers;
  long long body_bytes = 0;
};

// Collects the formatted header lines. Each call is limited to 511 characters and a longer line
// would be cut, which is ample for the two lines expected here.
int count_writef(void *p, const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  static_cast<Counter *>(p)->headers += buf;
  return 0;
}

// Returning the full length reports a complete write. The bytes are only counted, so a body of 1
// GiB is never copied.
int count_write(void *p, const char *, int len) {
  static_cast<Counter *>(p)->body_bytes += len;
  return len;
}

TEST_F(Output, GibibyteBodyGoesOutUncompressed) {
  // Bare mode matters here: a footer or stripping would change the page, and its memory is a
  // mapping, not a buffer the string functions allocated.
  init_gzip(true);
  const size_t size = size_t{1} << 30;
  void *mem = mmap(nullptr, size + 1, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  // Borrows the mapping, so it must be released with munmap and never passed to string_clear.
  STRING big{static_cast<char *>(mem), static_cast<int>(size), static_cast<int>(size)};
  Counter counter;
  // Replaces the emulator's writers with the counting ones for the rest of the test.
  cgiwrap_init_emu(&counter, nullptr, count_writef, count_write, nullptr, nullptr,
                   nullptr);
  KELERR *err = cgi_output(cgi, &big);
  // Unmapped before the checks, so that a failing ASSERT does not leave the mapping behind.
  munmap(mem, size + 1);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(counter.headers, "Vary: Accept-Encoding\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(counter.body_bytes, static_cast<long long>(size));
}

// ---- Debug view ----

class DebugView : public Output {
 protected:
  void SetUp() override {
    Output::SetUp();
    // The debug password arrives in three variables, twice as plain text and once with its hyphen
    // written as %2d, so hiding it takes more than a search for the exact text. The environment
    // has to be in place before init reads it.
    emu.env = {{"QUERY_STRING", "debug=s3cret-dbg&x=1"},
               {"REQUEST_URI", "/app?debug=s3cret-dbg&x=1"},
               {"HTTP_REFERER", "http://h/app?debug=s3cret%2ddbg"},
               {"SERVER_NAME", "example.org"},
               {"HTTP_USER_AGENT", "Mozilla/5.0"}};
    init();
    set("Config.DebugPassword", "s3cret-dbg");
    set("Config.DumpPassword", "dump-pw-9");
    set("Page.Note", "also dump-pw-9 here");
    set("Page.Title", "Hi");
  }
};

TEST_F(DebugView, AppendsEnvironmentAndTreeWithoutPasswords) {
  set("Config.DebugEnabled", "1");
  ASSERT_EQ(send("<p>x</p>"), nullptr);
  std::string body = split(emu.out).body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      body, m, std::regex(R"(^<p>x</p>\n<!-- \d+\.\d{3}:0 -->\n<hr>)")))
      << body;
  // The environment in the wrapper's order, then the tree dump.
  size_t env = body.find("<hr>") + 4;
  // The three variables that carry the password are left out entirely; only the two harmless ones
  // are listed.
  EXPECT_EQ(body.substr(env, body.find("<pre>") - env),
            "HTTP_USER_AGENT = Mozilla/5.0<br>SERVER_NAME = example.org<br>");
  std::string dump = body.substr(body.find("<pre>") + 5);
  EXPECT_NE(dump.find("CGI.ServerName = example.org\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Page.Title = Hi\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Query.x = 1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Config.DebugEnabled = 1\n"), std::string::npos) << dump;
  // Searches the whole output, headers included, for both passwords and for the names of their
  // keys. Page.Note holds the dump password inside a longer value, so leaving out the Config keys
  // alone would not be enough.
  for (const char *secret : {"s3cret", "dump-pw", "DebugPassword", "DumpPassword"})
    EXPECT_EQ(emu.out.find(secret), std::string::npos) << secret << "\n" << emu.out;
  EXPECT_STREQ(hdf_get_value(cgi->hdf, "Config.DumpPassword", ""), "dump-pw-9")
      << "the request's tree is not changed";
}

// The environment and the tree hold request text: the view shows it as
// text, in the environment lines and in the dump alike.
TEST_F(DebugView, EnvironmentAndTreeAreEscaped) {
  emu.env["HTTP_X_NOTE"] = "<script>alert(1)</script>";
  emu.env["A<B"] = "a&b";
  // SetUp already made a record from the old environment. A new one has to be made to pick up the
  // added variables, and its tree needs the debug settings again.
  cgi_destroy(&cgi);
  init();
  set("Config.DebugEnabled", "1");
  set("Config.DebugPassword", "s3cret-dbg");
  set("Page.Name", "</pre><img src=x onerror=alert(2)>");
  ASSERT_EQ(send("<p>x</p>"), nullptr);
  std::string body = split(emu.out).body;
  EXPECT_NE(body.find("HTTP_X_NOTE = &lt;script&gt;alert(1)&lt;/script&gt;<br>"),
            std::string::npos) << body;
  EXPECT_NE(body.find("A&lt;B = a&amp;b<br>"), std::string::npos) << body;
  EXPECT_NE(body.find("Page.Name = &lt;/pre&gt;&lt;img src=x onerror=alert(2)&gt;\n"),
            std::string::npos) << body;
  // Escaping everything that comes from the request also means that no raw closing pre tag appears
  // in the body.
  for (const char *raw : {"<script>", "<img", "</pre>", "a&b"})
    EXPECT_EQ(body.find(raw), std::string::npos) << raw << "\n" << body;
}

TEST_F(DebugView, NeedsTheSwitchAndTheExactPassword) {
  // Each row breaks one condition: the switch is off with the right password, the password differs
  // in case, or it is the dump password.
  struct {
    const char *enabled, *debug;
  } cases[] = {{"0", "s3cret-dbg"}, {"1", "S3CRET-DBG"}, {"1", "dump-pw-9"}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + " " + c.debug);
    set("Config.DebugEnabled", c.enabled);
    set("Query.debug", c.debug);
    emu.out.clear();
    ASSERT_EQ(send("<p>x</p>"), nullptr);
    EXPECT_EQ(emu.out.find("<hr>"), std::string::npos) << emu.out;
  }
}

TEST_F(DebugView, AllocationFailuresStopBeforeAnythingIsWritten) {
  set("Config.DebugEnabled", "1");
  set("Config.CompressionEnabled", "1");
  set("HTTP.AcceptEncoding", "gzip");
  long k = 1;
  int plain = 0;
  // Each round makes a later allocation fail, starting with the first, until a send gets through
  // compressed. A round ends in one of three ways: an error with nothing written, a plain page, or
  // the compressed page that ends the loop.
  for (;; k++) {
    string_clear(&page);
    ASSERT_EQ(string_set(&page, "<p>x</p>"), nullptr);
    emu.out.clear();
    // This loop calls cgi_output directly, so it has to reset by itself what send would: the mark
    // of an earlier answer, and on the next line the coding line that an earlier round may have
    // left.
    cgi->response_sent = 0;
    hdf_set_value(cgi->hdf, "cgiout.other.encoding", nullptr);
    kel_alloc_fail_at(k, 0);
    KELERR *err = cgi_output(cgi, &page);
    // Switched off before the result is looked at, so that the checks and the cleanup do not meet
    // the failure.
    kel_alloc_fail_at(0, 0);
    if (err) {
      EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << "k=" << k;
      EXPECT_EQ(emu.out, "") << "k=" << k;
      kerr_ignore(&err);
      // Keeps the loop from running forever if the send never succeeds.
      ASSERT_LT(k, 5000);
      continue;
    }
    Response r = split(emu.out);
    if (r.headers == "Vary: Accept-Encoding\r\nContent-Type: text/html\r\n\r\n") {
      // No work buffer: the page goes out uncompressed, and that is no error.
      EXPECT_EQ(r.body, std::string(page.buf, page.len));
      // Counts the rounds in which the send succeeded without compression.
      plain++;
      continue;
    }
    EXPECT_EQ(r.headers,
              "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_EQ(inflate_all(r.body, 31), std::string(page.buf, page.len));
    break;
  }
  EXPECT_EQ(plain, 1) << "exactly one allocation is the work buffer";
  // At least five rounds must have ended before the compressed one, which shows that the injected
  // failures really reached the writer.
  EXPECT_GT(k, 5);
}

}  // namespace
