// The multipart line reader and boundary rules, seen through
// parse_rfc2388: boundary lines, lines longer than the buffer, reads that
// fall anywhere, the announced length, progress and cancellation, header
// continuation and the size of a header block.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "support/request.h"

using kel_test::Multipart;
using kel_test::Request;

namespace {

const char kType[] = "multipart/form-data; boundary=B";

// Parses r: success for a body that reached its closing line, the cut
// error for one that did not.
void expect_closed(Request &r, bool closed) {
  KELERR *err = r.parse();
  if (closed) {
    EXPECT_EQ(err, nullptr) << r.message();
  } else {
    EXPECT_TRUE(kerr_match(err, KERR_IO));
    EXPECT_EQ(r.message(), "Multipart body ends before its closing boundary");
  }
}

// Field a (value "x"), then LINE, then a field b: LINE decides whether b is
// a part of its own, the body ends, or everything after "x" is a's data.
struct BoundaryCase {
  const char *line;
  const char *want_a;
  const char *want_b;  // null: no b stored
};
const BoundaryCase kBoundaryCases[] = {
    {"--B\r\n", "x", "y"},
    {"--B\n", "x", "y"},
    {"--B--\r\n", "x", nullptr},
    {"--B--\n", "x", nullptr},
    {"--B \r\n", "x\r\n--B \r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny", nullptr},
    {"--B\r\r\n", "x\r\n--B\r\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny", nullptr},
    {"--b\r\n", "x\r\n--b\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny", nullptr},
    {"--BB\r\n", "x\r\n--BB\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny", nullptr},
    {"--B--x\r\n", "x\r\n--B--x\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny", nullptr},
    {"B\r\n", "x\r\nB\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny", nullptr},
};

TEST(BoundaryLines, SeparatorClosingOrData) {
  for (const BoundaryCase &c : kBoundaryCases) {
    SCOPED_TRACE(c.line);
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    body += c.line;
    body += "Content-Disposition: form-data; name=\"b\"\r\n\r\ny\r\n--B--\r\n";
    Request r("POST", kType, body);
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(r.get("Query.a"), c.want_a);
    EXPECT_EQ(r.get("Query.b"), c.want_b ? c.want_b : "<none>");
  }
}

TEST(BoundaryLines, PreambleEpilogueAndMissingBoundary) {
  struct Case {
    const char *ctype;
    std::string body;
    const char *want_a;
    bool closed;  // false: the body never reaches its closing line
  };
  const Case cases[] = {
      // A preamble leaves no trace; nothing after the closing line is read.
      {kType, "preamble\r\n--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B--\r\n"
              "--B\r\nContent-Disposition: form-data; name=z\r\n\r\n2\r\n", "1", true},
      // The first boundary line is the closing one: no part at all.
      {kType, "--B--\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n", nullptr, true},
      // The boundary never occurs, or the content type has none.
      {kType, "--C\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--C--\r\n", nullptr, false},
      {"multipart/form-data", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n", nullptr, false},
      {kType, "", nullptr, false},
      // A quoted boundary attribute.
      {"multipart/form-data; boundary=\"B\"", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B--\r\n", "1", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    Request r("POST", c.ctype, c.body);
    expect_closed(r, c.closed);
    EXPECT_EQ(r.get("Query.a"), c.want_a ? c.want_a : "<none>");
    EXPECT_FALSE(r.has("Query.z"));
  }
}

// A body with plain fields, text and binary files, lines longer than the
// buffer and a closing line without a line ending right at the end.
std::string mixed_body() {
  std::mt19937 rng(7);
  std::string binary(50000, '\0');
  for (char &c : binary) c = static_cast<char>(rng());
  return Multipart()
      .field("title", "two\r\nlines")
      .file("text", "a.txt", "short\nline\r\n" + std::string(9000, 'L') + "\r\nend")
      .file("bin", "b.bin", binary)
      .field("after", "z")
      .raw("--B--")
      .body;
}

struct Parsed {
  std::string title, after, text, bin;
  bool operator==(const Parsed &o) const {
    return title == o.title && after == o.after && text == o.text && bin == o.bin;
  }
};

Parsed parse_with(const std::string &body, std::vector<int> pattern) {
  Request r("POST", kType, body);
  r.emu.read_pattern = std::move(pattern);
  EXPECT_EQ(r.parse(), nullptr) << r.message();
  if (!r.cgi) return {};
  return {r.get("Query.title"), r.get("Query.after"), r.file("text"), r.file("bin")};
}

// Where the host's reads fall (network-sized chunks, single bytes, a read
// that ends inside a boundary line or just before the closing line) never
// changes what is stored.
TEST(LineReader, SameResultWhateverTheReadSizes) {
  std::string body = mixed_body();
  Parsed want = parse_with(body, {});
  EXPECT_EQ(want.title, "two\r\nlines");
  EXPECT_EQ(want.after, "z");
  EXPECT_EQ(want.text, "short\nline\r\n" + std::string(9000, 'L') + "\r\nend");
  EXPECT_EQ(want.bin.size(), 50000u);
  const std::vector<std::vector<int>> patterns = {
      {1}, {2}, {3, 1}, {7}, {100, 3}, {1448}, {4095, 1}, {1, 4096}, {1000, 2000, 3000},
      {static_cast<int>(body.size()) - 5, 5}};
  for (const auto &p : patterns) {
    SCOPED_TRACE(testing::PrintToString(p));
    EXPECT_TRUE(parse_with(body, p) == want);
  }
}

// What a parse stored under "Query" (and what each field's name finds
// there) and the error it ended with.
std::string query_dump(Request &r) {
  KELERR *err = r.parse();
  std::string out = err ? "error: " + r.message() + "\n" : "";
  HDF *query = hdf_get_obj(r.cgi->hdf, "Query");
  STRING str;
  string_init(&str);
  EXPECT_EQ(hdf_dump_str(query, "Query", 0, &str), nullptr);
  out += str.buf ? str.buf : "";
  string_clear(&str);
  for (HDF *c = hdf_obj_child(query); c; c = hdf_obj_next(c))
    out += std::string(hdf_obj_name(c)) + " finds " + hdf_get_value(query, hdf_obj_name(c), "nothing") + "\n";
  return out;
}

// A part that waits whole in the buffer is read where it lies; read one
// byte at a time, the same part goes through the line loops. Both store
// the same keys, whatever the shape of the part.
TEST(LineReader, PartShapesSameInTheBufferAndLineByLine) {
  using namespace std::string_literals;
  const std::string parts[] = {
      "Content-Disposition: form-data; name=\"a\"\r\n\r\nv",
      "content-disposition: FORM-DATA; NAME=a\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a\"  \r\n\r\nv \r\n\r\n",
      "Content-Disposition: form-data;name=\"a;b\"; x=1\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a\"x\r\n\r\nv",
      "Content-Disposition: form-data; name=\"\"\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a\0b\"\r\n\r\nv\0w"s,
      "Content-Disposition: form-data; name=\"a\"\0\r\n\r\nv"s,
      "Content-Disposition: form-data; name=\"abcdefghij\"k\"\r\n\r\nv",
      "Content-Disposition: form-data; name=\"abcdefghi\0jklmnopq\"\r\n\r\nv"s,
      "Content-Disposition:\r\nContent-Disposition\r\n\r\nv",
      "Content-Type: text/plain\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data\r\n\r\nv",
      "Content-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a\"\r\n x\r\nv",
      "Content-Disposition : form-data; name=\"a\"\r\n\r\nv",
      "X-Other: 1\r\n\r\nv",
      "Content-Encoding: 8bit\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
      "Content-Encoding: gzip\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a.FileName\"\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a..b\"\r\n\r\nv",
      "Content-Disposition: form-data; name=\"a.b\"\r\n\r\nline\r\n--B x\r\n--B--x\n\tend",
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n",
      "Content-Disposition: form-data; name=\"a\"\n\nv\n--B\nContent-Disposition: form-data; "
      "name=\"a\"\r\n\r\nw",
  };
  for (const std::string &part : parts) {
    SCOPED_TRACE(testing::PrintToString(part));
    // Fields before it and after it: the first field makes the "Query" node
    // and is stored by its whole key, the later ones below that node.
    std::string body = Multipart().field("y", "first").body + "--B\r\n" + part + "\r\n" +
                       Multipart().field("z", "last").close();
    Request whole("POST", kType, body);
    std::string want = query_dump(whole);
    EXPECT_NE(want, "");
    Request bytes("POST", kType, body);
    bytes.emu.read_pattern = {1};
    EXPECT_EQ(query_dump(bytes), want);
  }
}

// A part's data is read a window at a time, and what may begin a boundary
// line waits for the next refill: the boundary line, its CR LF, a lookalike
// or a CR that ends a piece of a long line falls at every offset around
// the end of the first windows, and both the file and the field after it
// come out whole.
TEST(DataReader, DelimiterAcrossRefillsAtEveryOffset) {
  const std::string tails[] = {"", "\r", "\r\n--Bx", "\n--B--x\r\n", "\r\n--B \r\n--"};
  for (const std::string &tail : tails) {
    for (bool lines : {false, true}) {
      for (int pad = 3980; pad <= 4200; pad++) {
        std::string data(pad, 'd');
        if (lines)
          for (int i = 37; i < pad; i += 41) data[i] = '\n';
        data += tail;
        std::string body = Multipart().file("f", "f", data).field("after", "1").close();
        for (const std::vector<int> &pattern : {std::vector<int>{}, {4096, 7}, {1000}}) {
          Request r("POST", kType, body);
          r.emu.read_pattern = pattern;
          ASSERT_EQ(r.parse(), nullptr) << r.message();
          ASSERT_TRUE(r.file("f") == data) << testing::PrintToString(tail) << " " << lines << " "
                                           << pad << " " << testing::PrintToString(pattern);
          ASSERT_EQ(r.get("Query.after"), "1");
        }
      }
    }
  }
}

// The closing line without a line ending, delivered by a read of its own,
// is dropped with the end of the input; it never reaches the file.
TEST(LineReader, ClosingLineWithoutEndingInAReadOfItsOwn) {
  std::string head = Multipart().file("f", "f.txt", "abc").body;
  std::string body = head + "--B--";
  Request r("POST", kType, body);
  r.emu.read_pattern = {static_cast<int>(head.size()), 5};
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  EXPECT_EQ(r.file("f"), "abc");
}

TEST(LineReader, ReadsStayWithinTheAnnouncedLength) {
  std::string body = Multipart().field("a", "1").raw("--B--\r\n").body;
  ASSERT_LT(body.size(), 100u);
  body += std::string(100 - body.size(), '.');  // epilogue up to byte 100
  Request r("POST", kType, body + "--B\r\nmore bytes waiting beyond the length");
  r.emu.env["CONTENT_LENGTH"] = "100";
  r.emu.read_pattern = {30};
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  EXPECT_EQ(r.get("Query.a"), "1");
  EXPECT_LE(r.emu.body_pos, 100u);

  // Without a closing line the reader asks for what is left, once, and
  // never for 0 (the end of the announced body needs no read); the body
  // is reported cut.
  std::string open = Multipart().field("a", "1").field("b", "2").body;
  Request r2("POST", kType, open + "surplus");
  r2.emu.env["CONTENT_LENGTH"] = std::to_string(open.size());
  ASSERT_NE(r2.parse(), nullptr);
  EXPECT_EQ(r2.message(), "Multipart body ends before its closing boundary");
  EXPECT_EQ(r2.get("Query.a"), "1");
  EXPECT_FALSE(r2.has("Query.b"));
  ASSERT_FALSE(r2.emu.read_requests.empty());
  EXPECT_EQ(r2.emu.read_requests, std::vector<int>{static_cast<int>(open.size())});
  EXPECT_EQ(r2.emu.body_pos, open.size());
}

// Progress is reported before the first read and after every read that
// delivered bytes, with the running total and the announced length.
struct Progress {
  std::vector<std::pair<int, int>> calls;
  int cancel_at = -1;  // call index that returns non-zero
};
Progress *g_progress = nullptr;

int progress_cb(CGI *, int nread, int expected) {
  g_progress->calls.emplace_back(nread, expected);
  return static_cast<int>(g_progress->calls.size()) - 1 == g_progress->cancel_at;
}

TEST(Progress, ReportsRunningTotals) {
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length);
    Multipart m;
    m.field("a", std::string(10000, 'v'));
    std::string body = m.close();
    Request r("POST", kType, body, with_length);
    Progress p;
    g_progress = &p;
    ASSERT_TRUE(r.init());
    r.cgi->upload_progress_cb = progress_cb;
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    int expected = with_length ? static_cast<int>(body.size()) : -1;
    ASSERT_GE(p.calls.size(), 4u);
    EXPECT_EQ(p.calls.front(), std::make_pair(0, expected));
    EXPECT_EQ(p.calls.back(), std::make_pair(static_cast<int>(body.size()), expected));
    for (size_t i = 1; i < p.calls.size(); i++) EXPECT_GT(p.calls[i].first, p.calls[i - 1].first);
    // Every read was reported: the closing line ends the parse before any
    // read finds the end of the input.
    EXPECT_EQ(p.calls.size(), 1 + r.emu.read_requests.size());
    EXPECT_EQ(r.get("Query.a"), std::string(10000, 'v'));
  }
}

TEST(Progress, CancellationEndsTheParse) {
  std::string body = Multipart().field("a", "1").file("f", "f", std::string(20000, 'x')).close();
  for (int cancel_at : {0, 1, 3}) {
    SCOPED_TRACE(cancel_at);
    Request r("POST", kType, body);
    r.unlink_flag = 0;
    Progress p;
    p.cancel_at = cancel_at;
    g_progress = &p;
    ASSERT_TRUE(r.init());
    r.cgi->upload_progress_cb = progress_cb;
    ASSERT_NE(r.parse(), nullptr);
    EXPECT_TRUE(kerr_match(r.err, CGIUploadCancelled));
    EXPECT_EQ(r.message(), "Upload Cancelled");
    if (cancel_at == 0) {
      EXPECT_TRUE(r.emu.read_requests.empty());
    }
    EXPECT_FALSE(r.has("Query.f"));
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

// A body that ends before its announced length is an error; the parts
// completed before stay, the one being read stores nothing.
TEST(ShortBody, EndBeforeTheAnnouncedLength) {
  std::string full = Multipart().field("a", "1").file("f", "f.bin", std::string(9000, 'd')).close();
  struct Case {
    size_t cut;
    bool want_a;
  };
  const Case cases[] = {{20, false}, {60, true}, {120, true}, {3000, true}, {full.size() - 3, true},
                       {full.size() - 2, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cut);
    Request r("POST", kType, full.substr(0, c.cut));
    // Past 2 GiB the announced length is compared in 64 bits like any other.
    const long long announced = c.cut == full.size() - 2 ? 3000000000LL : full.size();
    r.emu.env["CONTENT_LENGTH"] = std::to_string(announced);
    r.unlink_flag = 0;
    ASSERT_NE(r.parse(), nullptr);
    EXPECT_TRUE(kerr_match(r.err, KERR_IO));
    EXPECT_EQ(r.message(), "Short read on multipart input (" + std::to_string(c.cut) + " < " +
                               std::to_string(announced) + ")");
    EXPECT_EQ(r.has("Query.a"), c.want_a);
    EXPECT_FALSE(r.has("Query.f"));
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

// Read completely, or to the end of the input, but without a closing
// line: the parse reports the cut; parts completed before stay, the part
// being read (a fragment, or a header block) stores nothing. A closing
// line without a line ending at the very end still closes the body.
TEST(ShortBody, CompleteLengthWithoutClosingLine) {
  const std::string first = "--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n";
  const std::string file_head =
      "--B\r\nContent-Disposition: form-data; name=f; filename=f.bin\r\n\r\n";
  struct Case {
    std::string body;
    bool closed;
    bool want_a, want_f;
  };
  const Case cases[] = {
      {first + "--B\r\nContent-Disposition: form-data; name=z\r\n\r\nline\r\npartial", false, true, false},
      {first + "--B\r\nContent-Disposition: form-data; name=z\r\n\r\n", false, true, false},
      {first + "--B\r\nContent-Disposition: form-data; name=z\r\nX-Other: 1\r\n", false, true, false},
      {first + "--B\r\nContent-Disposition: form-data; name=z", false, true, false},
      {first + file_head + std::string(10000, 'd'), false, true, false},
      {first + file_head + std::string(10000, 'd') + "\r\n--B-", false, true, false},
      {first + file_head + std::string(10000, 'd') + "\r\n--B", false, true, false},
      // The only part is the one being read.
      {first, false, false, false},
      {first + "--B--", true, true, false},
      {first + file_head + "data\r\n--B--", true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body.substr(c.body.size() > 60 ? c.body.size() - 60 : 0));
    for (bool with_length : {true, false}) {
      Request r("POST", kType, c.body, with_length);
      r.unlink_flag = 0;
      expect_closed(r, c.closed);
      EXPECT_EQ(r.has("Query.a"), c.want_a);
      EXPECT_FALSE(r.has("Query.z"));
      EXPECT_EQ(r.has("Query.f"), c.want_f);
      if (c.want_f) {
        EXPECT_EQ(r.file("f"), "data");
      }
      r.destroy();
      EXPECT_EQ(r.dir.count(), 0u);
    }
  }
}

TEST(ReadFailure, NegativeCountIsAnError) {
  std::string body = Multipart().field("a", "1").file("f", "f", std::string(10000, 'x')).close();
  for (int at : {0, 1, 2}) {
    SCOPED_TRACE(at);
    Request r("POST", kType, body);
    r.emu.max_read = 100;
    r.emu.fail_read_at = at;
    r.unlink_flag = 0;
    ASSERT_NE(r.parse(), nullptr);
    EXPECT_TRUE(kerr_match(r.err, KERR_IO));
    EXPECT_EQ(r.message(), "POST Read Error: read_cb returned -1");
    EXPECT_FALSE(r.has("Query.f"));
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

// Continuation lines (a space or tab at the start) join the header line
// with one space; the first other line ends it.
TEST(HeaderLines, Continuation) {
  struct Case {
    const char *headers;
    const char *key;
    const char *want;
  };
  const Case cases[] = {
      {"Content-Disposition: form-data;\r\n\tname=\"a\"\r\n", "Query.a", "v"},
      {"Content-Disposition: form-data;\r\n   name=\"a\";\r\n filename=\"f\r\n", "Query.a", "f"},
      // A line of white space alone continues the header with one space.
      {"Content-Disposition: form-data; name=\"a\"; filename=\"x\r\n \r\n y\"\r\n", "Query.a", "x  y"},
      // A first header line that begins with white space ends the block.
      {" Content-Disposition: form-data; name=\"a\"\r\n", "Query.a", "<none>"},
      // A line without a colon is ignored.
      {"garbage\r\nContent-Disposition: form-data; name=\"a\"\r\n", "Query.a", "v"},
      // The header name must match whole: no white space before the colon.
      {"Content-Disposition : form-data; name=\"a\"\r\n", "Query.a", "<none>"},
      {"CONTENT-DISPOSITION: form-data; name=\"a\"\r\n", "Query.a", "v"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.headers);
    std::string body = std::string("--B\r\n") + c.headers + "\r\nv\r\n--B--\r\n";
    Request r("POST", kType, body);
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(r.get(c.key), c.want);
  }
}

// A line longer than the reader's 4096-byte buffer comes out in pieces;
// the pieces after the first are not line starts. So "--B" at a piece's
// start is data, a header line stays one header line however long, and a
// header line's CR LF split between two pieces ends just that line.
TEST(LongLines, PiecesOfOneLineAreOneLine) {
  const std::string evil = "Content-Disposition: form-data; name=\"evil\"";
  const std::string smuggled = "--B\r\n" + evil + "\r\n\r\nforged\r\n";
  struct Case {
    const char *what;
    std::string headers;  // the file part's header lines
    std::string data;     // the file's bytes
  };
  const std::string disposition = "Content-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n";
  const std::string pad = "X-Pad: ";
  const Case cases[] = {
      {"boundary at the start of a second piece of data", disposition,
       std::string(4096, 'a') + smuggled + "tail"},
      {"boundary at the start of a third piece", disposition, std::string(8192, 'a') + smuggled},
      {"a second Content-Disposition in the rest of a long header line",
       disposition + pad + std::string(4096 - pad.size(), 'p') + evil + "; filename=\"x\"\r\n", "data"},
      {"CR LF of a header line split between two pieces",
       disposition + pad + std::string(4095 - pad.size(), 'p') + "\r\n", "data"},
      {"CR LF of a continuation line split between two pieces",
       disposition + pad + "v\r\n " + std::string(4094, 'c') + "\r\n", "data"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (int max_read : {0, 1000}) {
      std::string body = "--B\r\n" + c.headers + "\r\n" + c.data + "\r\n--B--\r\n";
      Request r("POST", kType, body);
      r.emu.max_read = max_read;
      ASSERT_EQ(r.parse(), nullptr) << r.message();
      EXPECT_EQ(r.get("Query.f"), "f");
      EXPECT_FALSE(r.has("Query.evil"));
      EXPECT_TRUE(r.file("f") == c.data) << max_read << ": " << r.file("f").size() << " bytes";
    }
  }
}

// A header block of exactly n bytes: an "X-Pad" header folded over
// continuation lines of up to 1000 bytes, then tail (the part's own
// headers and the empty line that ends the block).
std::string header_block(size_t n, const std::string &tail) {
  std::string block = "X-Pad: v\r\n";
  size_t rest = n - block.size() - tail.size();
  while (rest > 0) {
    size_t take = std::min<size_t>(rest, 1000);
    if (rest - take > 0 && rest - take < 3) take -= 3;
    block += " " + std::string(take - 3, 'c') + "\r\n";
    rest -= take;
  }
  return block + tail;
}

// One part's header block, its line endings and the line that ends it
// included, may hold Config.Upload.MaxHeaderSize bytes (default 65536):
// one byte more is a CGIRequestTooLarge error, whether the block is parsed
// where it lies or line by line, folded or in one line longer than the
// reader's buffer; 0 lifts the limit.
TEST(HeaderLines, BlockSizeLimit) {
  const std::string plain = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  const std::string file =
      "Content-Disposition: form-data; name=\"a\"; filename=\"f\"\r\nContent-Type: text/plain\r\n\r\n";
  const std::string long_line = "X-Long: " + std::string(65536 - 8 - 2 - plain.size(), 'l') + "\r\n";
  struct Case {
    const char *what;
    std::string block;
    const char *limit;  // null: the default
    bool refused;
  };
  const Case cases[] = {
      {"plain, at the limit", plain, "44", false},
      {"plain, a byte over", plain, "43", true},
      {"file, at the limit", file, "84", false},
      {"file, a byte over", file, "83", true},
      {"folded, at the default", header_block(65536, plain), nullptr, false},
      {"folded, a byte over the default", header_block(65537, plain), nullptr, true},
      {"one long line, at the default", long_line + plain, nullptr, false},
      {"one long line, a byte over", "X" + long_line + plain, nullptr, true},
      {"no limit", header_block(200000, plain), "0", false},
  };
  ASSERT_EQ(plain.size(), 44u);
  ASSERT_EQ(file.size(), 84u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = "--B\r\n" + c.block + "v\r\n--B--\r\n";
    Request r("POST", kType, body);
    ASSERT_TRUE(r.init());
    if (c.limit) hdf_set_value(r.cgi->hdf, "Config.Upload.MaxHeaderSize", c.limit);
    KELERR *err = r.parse();
    if (!c.refused) {
      EXPECT_EQ(err, nullptr) << r.message();
      EXPECT_EQ(c.block == file ? r.file("a") : r.get("Query.a"), "v");
      continue;
    }
    EXPECT_TRUE(kerr_match(err, CGIRequestTooLarge));
    EXPECT_EQ(r.message(), "Header block of part 1 exceeds Config.Upload.MaxHeaderSize (" +
                               std::to_string(c.limit ? atoi(c.limit) : 65536) + " bytes)");
    EXPECT_FALSE(r.has("Query.a"));
  }
}

// A header block past the limit is refused as soon as its bytes pass it:
// a second part with a header of 20 MB is read no further than a
// buffer past the limit, and the part before it stays.
TEST(HeaderLines, OverlongBlockIsNotRead) {
  const std::string first = Multipart().field("z", "1").body;
  std::string body = first + "--B\r\nX-Long: " + std::string(20 << 20, 'l') + "\r\n\r\nv\r\n--B--\r\n";
  Request r("POST", kType, body);
  KELERR *err = r.parse();
  ASSERT_TRUE(kerr_match(err, CGIRequestTooLarge)) << r.message();
  EXPECT_EQ(r.message(), "Header block of part 2 exceeds Config.Upload.MaxHeaderSize (65536 bytes)");
  EXPECT_EQ(r.get("Query.z"), "1");
  EXPECT_LE(r.cgi->body_read, static_cast<long long>(first.size()) + 5 + 65536 + 2 * 4096);
}

// A body of more than 2 GiB without a length, or with its length past the
// int range, is read whole and counted in 64 bits; the progress callback
// sees INT_MAX past 2 GiB (UBSan watches for overflow).
struct Generated {
  std::string head, tail;
  long long data_len;
  long long pos = 0;
};

int generated_read(void *p, char *buf, int len) {
  auto *g = static_cast<Generated *>(p);
  long long total = static_cast<long long>(g->head.size()) + g->data_len + g->tail.size();
  int n = 0;
  while (n < len && g->pos < total) {
    long long pos = g->pos;
    if (pos < static_cast<long long>(g->head.size())) {
      buf[n++] = g->head[pos];
    } else if (pos < static_cast<long long>(g->head.size()) + g->data_len) {
      long long run = std::min<long long>(len - n, g->head.size() + g->data_len - pos);
      memset(buf + n, 'x', run);
      // a newline every 1000 bytes keeps the reader on its line path
      for (long long i = 1000 - (pos - g->head.size()) % 1000 - 1; i < run; i += 1000) buf[n + i] = '\n';
      n += run;
      g->pos += run;
      continue;
    } else {
      buf[n++] = g->tail[pos - g->head.size() - g->data_len];
    }
    g->pos++;
  }
  return n;
}

int last_progress = 0;
int record_progress(CGI *, int nread, int) {
  EXPECT_GE(nread, last_progress);
  last_progress = nread;
  return 0;
}

TEST(HugeBody, MoreThanTwoGigabytes) {
  Generated g;
  g.head = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
  g.data_len = (1LL << 31) + 12345;
  g.tail = "\r\n--B--\r\n";
  const long long total = static_cast<long long>(g.head.size()) + g.data_len + g.tail.size();
  const std::string exact = std::to_string(total);
  for (const char *length : {"", exact.c_str()}) {
    SCOPED_TRACE(length);
    g.pos = 0;
    last_progress = 0;
    kel_test::Emu::uninstall();
    cgiwrap_init_emu(&g, generated_read, nullptr, nullptr, nullptr, nullptr, nullptr);
    CGI *cgi = nullptr;
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    hdf_set_value(hdf, "Config.Upload.TmpDir", "/dev/shm");
    ASSERT_EQ(cgi_init(&cgi, hdf), nullptr);
    hdf_set_value(cgi->hdf, "CGI.RequestMethod", "POST");
    hdf_set_value(cgi->hdf, "CGI.ContentType", kType);
    if (*length) hdf_set_value(cgi->hdf, "CGI.ContentLength", length);
    cgi->upload_progress_cb = record_progress;
    KELERR *err = cgi_parse(cgi);
    EXPECT_EQ(err, nullptr) << kel_test::error_text(err);
    kerr_ignore(&err);
    EXPECT_EQ(cgi->body_expected, *length ? total : -1);
    EXPECT_EQ(cgi->body_read, total);
    EXPECT_EQ(last_progress, INT_MAX);
    FILE *fp = cgi_filehandle(cgi, "f");
    ASSERT_NE(fp, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(fileno(fp), &st), 0);
    EXPECT_EQ(st.st_size, g.data_len);
    cgi_destroy(&cgi);
  }
  kel_test::Emu::uninstall();
}

}  // namespace
