// Parts and uploads: header attributes and values, plain fields, files
// byte for byte, handles and paths, and the failure family (every error
// leaves no file behind once the record is destroyed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <random>

#include "support/request.h"
#include "support/tree.h"

using kel_test::Multipart;
using kel_test::Request;

namespace {

const char kType[] = "multipart/form-data; boundary=B";

std::string part(const std::string &headers, const std::string &data) {
  return "--B\r\n" + headers + "\r\n" + data + "\r\n";
}

// The attributes of a content-disposition header: what Query.f holds,
// and whether the part became a file part.
struct AttrCase {
  const char *disposition;
  const char *want;  // Query.f; "<none>" when nothing was stored
  bool file;
};
const AttrCase kAttrCases[] = {
    {"form-data; name=\"f\"; filename=\"a;b c.txt\"", "a;b c.txt", true},
    {"form-data; name=f; filename=a.txt;x", "a.txt", true},
    {"form-data; NAME=\"f\"; FILENAME=\"Up.TXT\"", "Up.TXT", true},
    {"form-data; name=\"f\"; filename=\"\"", "", true},
    {"form-data; name=\"f\"; filename;", "", true},
    {"form-data; name=\"f\"; filename ;", "", true},
    {"form-data; name=\"f\"; filename =\"x\"", "x", true},
    {"form-data; name=\"f\"; filename= \"x\"", "", true},
    {"form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"", "C:\\dir\\a.txt", true},
    {"form-data; name=\"f\"; filename=\"unclosed", "unclosed", true},
    {"form-data; name=\"f\"; filename=\"one\"; filename=\"two\"", "one", true},
    {"form-data; name=\"f\"; filename=\"q\";name=\"g\"", "q", true},
    // A name that ends the text without "=" or ";" finds nothing.
    {"form-data; name=\"f\"; filename", "data", false},
    // The first malformed attribute ends the search.
    {"form-data; name=\"f\"; bad attr; filename=\"x\"", "data", false},
    {"form-data; bad attr; name=\"f\"", "<none>", false},
    // The first item is never searched.
    {"name=\"f\"", "<none>", false},
    {"form-data; filenamex=\"x\"; name=\"f\"", "data", false},
};

TEST(HeaderAttr, ContentDisposition) {
  for (const AttrCase &c : kAttrCases) {
    SCOPED_TRACE(c.disposition);
    std::string body = part(std::string("Content-Disposition: ") + c.disposition + "\r\n", "data") +
                       "--B--\r\n";
    Request r("POST", kType, body);
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(r.get("Query.f"), c.want);
    EXPECT_EQ(r.has("Query.f.FileHandle"), c.file);
    if (c.file) {
      EXPECT_EQ(r.file("f"), "data");
    }
  }
}

// Content-Type gives its first token; Content-Encoding must be one of the
// identity encodings of RFC 2045, letter case included.
struct ValueCase {
  const char *headers;
  const char *want_type;  // Query.f.Type
  const char *error;      // null: success
};
const ValueCase kValueCases[] = {
    {"Content-Type:  text/plain; charset=utf-8", "text/plain", nullptr},
    {"CONTENT-TYPE: IMAGE/PNG", "IMAGE/PNG", nullptr},
    {"Content-Type: ;x", "<none>", nullptr},
    {"Content-Type:", "<none>", nullptr},
    {"Content-Type: a/b\r\nContent-Type: c/d", "c/d", nullptr},
    {"Content-Encoding: binary", "<none>", nullptr},
    {"Content-Encoding: 7bit", "<none>", nullptr},
    {"Content-Encoding: 8bit", "<none>", nullptr},
    {"Content-Encoding:", "<none>", nullptr},
    {"Content-Transfer-Encoding: base64", "<none>", nullptr},
    {"Content-Encoding: base64", "", "form-data encoding is not supported"},
    {"Content-Encoding: BINARY", "", "form-data encoding is not supported"},
    {"content-encoding: quoted-printable", "", "form-data encoding is not supported"},
};

TEST(HeaderValue, TypeAndEncoding) {
  for (const ValueCase &c : kValueCases) {
    SCOPED_TRACE(c.headers);
    std::string body = part("Content-Disposition: form-data; name=\"a\"\r\n", "1") +
                       part(std::string("Content-Disposition: form-data; name=\"f\"; "
                                        "filename=\"x\"\r\n") + c.headers + "\r\n", "data") +
                       "--B--\r\n";
    Request r("POST", kType, body);
    r.unlink_flag = 0;
    KELERR *err = r.parse();
    EXPECT_EQ(r.get("Query.a"), "1");
    if (c.error) {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
      EXPECT_EQ(r.message(), c.error);
      EXPECT_FALSE(r.has("Query.f"));
    } else {
      ASSERT_EQ(err, nullptr) << r.message();
      EXPECT_EQ(r.get("Query.f.Type"), c.want_type);
      EXPECT_EQ(r.file("f"), "data");
    }
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

TEST(PlainFields, ValuesRepeatsAndNesting) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::string fd = "Content-Disposition: form-data; name=";
  const Case cases[] = {
      // Trailing white space and empty lines go; inner CR LF stays.
      {part(fd + "t\r\n", "line 1\r\nline 2 \t\r\n\r\n  "), {{"Query.t", "line 1\r\nline 2"}}},
      {part(fd + "x\r\n", "1") + part(fd + "x\r\n", "2") + part(fd + "x\r\n", "3"),
       {{"Query.x", "3"}, {"Query.x.0", "1"}, {"Query.x.1", "2"}, {"Query.x.2", "3"}}},
      // A plain field after a file part of the same name counts the file
      // part's children (Type, FileHandle) when it numbers its own.
      {part(fd + "u; filename=f\r\nContent-Type: text/plain\r\n", "file") + part(fd + "u\r\n", "v"),
       {{"Query.u", "v"}, {"Query.u.2", "v"}, {"Query.u.Type", "text/plain"}}},
      // A dot in the name addresses a deeper node.
      {part(fd + "a.b\r\n", "1") + part(fd + "a\r\n", "2"),
       {{"Query.a.b", "1"}, {"Query.a", "2"}, {"Query.a.1", "2"}}},
      {part(fd + "e\r\n", ""), {{"Query.e", ""}}},
      {part(fd + "n\r\n", std::string("a\0b", 3)), {{"Query.n", "a"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    Request r("POST", kType, c.body + "--B--\r\n");
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    for (const auto &[key, value] : c.want) EXPECT_EQ(r.get(key), value) << key;
  }
}

// With Unlink 0 a file part's path key is among the children a plain field
// of the same name counts, though the path comes only at the end.
TEST(PlainFields, FieldAfterKeptFileCountsItsPath) {
  const std::string fd = "Content-Disposition: form-data; name=";
  Request r("POST", kType,
            part(fd + "u; filename=f\r\nContent-Type: text/plain\r\n", "file") +
                part(fd + "u\r\n", "v") + "--B--\r\n");
  r.unlink_flag = 0;
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  EXPECT_EQ(r.get("Query.u"), "v");
  EXPECT_EQ(r.get("Query.u.3"), "v");
  EXPECT_EQ(r.get("Query.u.FileName").rfind(r.dir.path + "/cgi_upload.", 0), 0u);
}

// The query string and the body share one repeat rule: numbering goes on
// from the values the query string stored.
TEST(PlainFields, RepeatsContinueFromQueryString) {
  std::string body = Multipart().field("x", "m1").field("x", "m2").close();
  Request r("POST", kType, body);
  r.emu.env["QUERY_STRING"] = "x=q1&x=q2";
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  const std::pair<const char *, const char *> want[] = {
      {"Query.x", "m2"}, {"Query.x.0", "q1"}, {"Query.x.1", "q2"},
      {"Query.x.2", "m1"}, {"Query.x.3", "m2"}};
  for (const auto &[key, value] : want) EXPECT_EQ(r.get(key), value) << key;
  EXPECT_EQ(hdf_obj_child_count(hdf_get_obj(r.cgi->hdf, "Query.x")), 4);
}

TEST(PlainFields, IgnoreEmptyFormVars) {
  std::string body = Multipart().field("blank", " \r\n\t").field("full", "x").close();
  Request r("POST", kType, body);
  ASSERT_TRUE(r.init());
  r.cgi->ignore_empty_form_vars = 1;
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  EXPECT_EQ(hdf_get_obj(r.cgi->hdf, "Query.blank"), nullptr);
  EXPECT_EQ(r.get("Query.full"), "x");
}

// File contents come back byte for byte: the line ending before the
// boundary is never part of the file, every other byte is.
TEST(Files, ByteExact) {
  std::mt19937 rng(42);
  // Longer than two of the blocks that file data is written in.
  std::string random(600000, '\0');
  for (char &c : random) c = static_cast<char>(rng());
  const std::string contents[] = {
      "",
      "abc",
      "abc\r\n",
      "abc\n",
      "\r\n",
      "\r\n\r\n",
      "a\rb\r",
      std::string("\0\0x\0\n\0", 6),
      "a\nb\r\nc\n\n",
      "--B is not a boundary inside a line\r\n--Bx\r\n--B \r\n",
      std::string(4095, 'q'),  // its CR LF is cut in two by the buffer's end
      std::string(4094, 'q'),
      std::string(4096, 'q'),
      std::string(8191, 'q'),
      std::string(10000, 'w') + "\n",
      std::string(4095, 'q') + "\r\n" + std::string(4095, 'r'),
      random,
  };
  for (const std::string &data : contents) {
    SCOPED_TRACE(data.size());
    for (int max_read : {0, 1, 1000}) {
      if (max_read == 1 && data.size() > 20000) continue;
      std::string body = Multipart().file("f", "f.bin", data).close();
      Request r("POST", kType, body);
      r.emu.max_read = max_read;
      ASSERT_EQ(r.parse(), nullptr) << r.message();
      EXPECT_TRUE(r.file("f") == data) << "max_read " << max_read << " got " << r.file("f").size();
    }
  }
}


// Random file contents full of near-boundaries ("--B" inside lines, after a
// CR, with text after it, lines longer than the reader's buffer): the file
// gets them byte for byte, whatever the read sizes. A content with a true
// boundary line in it is skipped, as that line would end the part; so is
// one whose last line is "--B", which the CR LF after the data completes.
bool has_boundary_line(const std::string &data) {
  for (size_t start = 0; start <= data.size();) {
    size_t nl = data.find('\n', start);
    std::string line = data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "--B" || line == "--B--") return true;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return false;
}

TEST(Files, RandomContentsAroundBoundaryLookalikes) {
  const std::string pieces[] = {"x",    "abc", "\r",   "\n",   "\r\n",  "--",  "-",
                                "--B",  "--Bx", "--B ", "--B-", "--B--x", "\r--B",
                                std::string(700, 'y'), std::string(4090, 'z')};
  std::mt19937 rng(7001);
  int checked = 0;
  for (int round = 0; round < 400; round++) {
    std::string data;
    int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; k++) data += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    if (has_boundary_line(data)) continue;
    checked++;
    std::string body = Multipart().file("f", "f.bin", data).field("a", "1").close();
    for (int max_read : {0, 7, 1000}) {
      Request r("POST", kType, body);
      r.emu.max_read = max_read;
      ASSERT_EQ(r.parse(), nullptr) << r.message();
      ASSERT_TRUE(r.file("f") == data) << "round " << round << " max_read " << max_read;
      EXPECT_EQ(r.get("Query.a"), "1");
    }
  }
  EXPECT_GT(checked, 100);
}

// A bare CR that ends a buffer-sized piece is data unless its LF follows;
// "--B" right after it is in the middle of a line, so it is data too.
TEST(Files, BareCrAtTheEndOfAPiece) {
  const std::string data = std::string(4095, 'x') + "\r";
  const char *tails[] = {"\r\n--B--\r\n",
                         "\r\n--B\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--B--"};
  for (const char *tail : tails) {
    SCOPED_TRACE(tail);
    Request r("POST", kType,
              "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" + data + tail);
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_TRUE(r.file("f") == data) << "got " << r.file("f").size() << " bytes";
  }
}

TEST(Files, HandlesPathsAndLifetime) {
  for (int unlink_flag : {1, 0}) {
    SCOPED_TRACE(unlink_flag);
    std::string body = Multipart().file("one", "1.txt", "first").field("x", "y")
                           .file("two", "dir/2.txt", "second").file("empty", "", "").close();
    Request r("POST", kType, body);
    r.unlink_flag = unlink_flag;
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(r.get("Query.one.FileHandle"), "1");
    EXPECT_EQ(r.get("Query.two.FileHandle"), "2");
    EXPECT_EQ(r.get("Query.empty.FileHandle"), "3");
    EXPECT_EQ(r.get("Query.two"), "dir/2.txt");
    EXPECT_EQ(r.get("Query.empty"), "");
    // Handles stand at the start of their files.
    EXPECT_EQ(kel_test::slurp(cgi_filehandle(r.cgi, "one")), "first");
    EXPECT_EQ(r.file("two"), "second");
    EXPECT_EQ(r.file("empty"), "");
    EXPECT_EQ(cgi_filehandle(r.cgi, "x"), nullptr);
    EXPECT_EQ(cgi_filehandle(r.cgi, "nothing"), nullptr);
    EXPECT_EQ(cgi_filehandle(r.cgi, nullptr), nullptr);
    EXPECT_EQ(cgi_filehandle(r.cgi, ""), nullptr);
    if (unlink_flag) {
      EXPECT_FALSE(r.has("Query.one.FileName"));
      EXPECT_EQ(r.dir.count(), 0u);
    } else {
      std::string path = r.get("Query.two.FileName");
      EXPECT_EQ(path.rfind(r.dir.path + "/cgi_upload.", 0), 0u) << path;
      EXPECT_EQ(access(path.c_str(), F_OK), 0);
      EXPECT_EQ(r.dir.count(), 3u);
    }
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

// Several files under one name (<input type="file" multiple>): from the
// second one on, the uploads are numbered "0", "1", ... with their keys;
// "Query.NAME" and its keys hold the latest one.
TEST(Files, SeveralFilesUnderOneName) {
  // Kept files are named at the end, linked or (Anonymous 0) copied.
  for (auto [unlink_flag, anonymous] : {std::pair{1, 1}, {0, 1}, {0, 0}}) {
    SCOPED_TRACE(testing::Message() << "unlink " << unlink_flag << " anonymous " << anonymous);
    std::string body = Multipart().file("docs", "a.txt", "A", "text/plain").file("one", "o", "O")
                           .file("docs", "b.bin", "B").raw(
                               "--B\r\nContent-Disposition: form-data; name=docs; filename=c\r\n\r\nC\r\n")
                           .close();
    Request r("POST", kType, body);
    r.unlink_flag = unlink_flag;
    ASSERT_TRUE(r.init());
    hdf_set_int_value(r.cgi->hdf, "Config.Upload.Anonymous", anonymous);
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    const std::pair<const char *, const char *> want[] = {
        {"Query.docs", "c"},         {"Query.docs.FileHandle", "4"},
        {"Query.docs.0", "a.txt"},   {"Query.docs.0.Type", "text/plain"},
        {"Query.docs.0.FileHandle", "1"},
        {"Query.docs.1", "b.bin"},   {"Query.docs.1.Type", "application/octet-stream"},
        {"Query.docs.1.FileHandle", "3"},
        {"Query.docs.2", "c"},       {"Query.docs.2.FileHandle", "4"},
        {"Query.one", "o"},          {"Query.one.FileHandle", "2"}};
    for (const auto &[key, value] : want) EXPECT_EQ(r.get(key), value) << key;
    // The latest upload had no type: none is left from the one before.
    EXPECT_FALSE(r.has("Query.docs.Type"));
    EXPECT_FALSE(r.has("Query.docs.2.Type"));
    EXPECT_FALSE(r.has("Query.one.0"));
    EXPECT_EQ(r.file("docs"), "C");
    EXPECT_EQ(r.file("docs.0"), "A");
    EXPECT_EQ(r.file("docs.1"), "B");
    EXPECT_EQ(r.file("docs.2"), "C");
    EXPECT_EQ(r.has("Query.docs.1.FileName"), unlink_flag == 0);
    if (unlink_flag == 0) {
      EXPECT_EQ(r.get("Query.docs.FileName"), r.get("Query.docs.2.FileName"));
      EXPECT_NE(r.get("Query.docs.0.FileName"), r.get("Query.docs.1.FileName"));
      EXPECT_EQ(r.dir.count(), 4u);
    }
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

// cgi_upload_count and cgi_upload_get list the uploads of a name: one
// file counts 1, several under one name each once in the order sent (not
// the numbered copy and "Query.NAME" twice), a plain field or a missing
// name 0, a numbered name its one file; a null or empty name is the PUT
// body. Each upload is the file's bytes from the start, its size, the
// client's file name and type, and its path only when it is kept.
TEST(Files, UploadListing) {
  struct Want {
    const char *file_name, *type;
    std::string data;
  };
  struct Case {
    const char *what;
    bool put;
    const char *name;
    std::vector<Want> want;
  };
  const std::string form = Multipart()
                               .field("t", "text")
                               .file("doc", "a.txt", "hello", "text/plain")
                               .file("docs", "1.bin", "A")
                               .file("docs", "2.txt", "BBBB", "text/plain")
                               .file("docs", "3", "")
                               .field("m", "x")
                               .field("m", "y")
                               .file("m", "m1", "11")
                               .file("m", "m2", "222")
                               .close();
  const Case cases[] = {
      {"one file", false, "doc", {{"a.txt", "text/plain", "hello"}}},
      {"three files under one name", false, "docs",
       {{"1.bin", "application/octet-stream", "A"}, {"2.txt", "text/plain", "BBBB"},
        {"3", "application/octet-stream", ""}}},
      {"the numbered name of one of them", false, "docs.1", {{"2.txt", "text/plain", "BBBB"}}},
      {"files after repeated plain fields", false, "m",
       {{"m1", "application/octet-stream", "11"}, {"m2", "application/octet-stream", "222"}}},
      {"a plain field", false, "t", {}},
      {"a missing name", false, "nothing", {}},
      {"no PUT body in a form", false, nullptr, {}},
      {"the PUT body", true, nullptr, {{"/f.txt", "text/csv", "a,b\n1,2\n"}}},
      {"the PUT body, empty name", true, "", {{"/f.txt", "text/csv", "a,b\n1,2\n"}}},
      {"a field name in a PUT", true, "doc", {}},
  };
  for (int unlink_flag : {1, 0}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", unlink " << unlink_flag);
      Request r(c.put ? "PUT" : "POST", c.put ? "text/csv" : kType, c.put ? "a,b\n1,2\n" : form);
      r.emu.env["PATH_INFO"] = "/f.txt";
      r.unlink_flag = unlink_flag;
      ASSERT_EQ(r.parse(), nullptr) << r.message();
      const int count = static_cast<int>(c.want.size());
      EXPECT_EQ(cgi_upload_count(r.cgi, c.name), count);
      for (int i = 0; i < count; i++) {
        CGI_UPLOAD up{};
        ASSERT_EQ(cgi_upload_get(r.cgi, c.name, i, &up), 0) << i;
        ASSERT_NE(up.fp, nullptr);
        EXPECT_EQ(kel_test::slurp(up.fp), c.want[i].data) << i;
        EXPECT_EQ(up.size, static_cast<long long>(c.want[i].data.size())) << i;
        EXPECT_STREQ(up.file_name, c.want[i].file_name) << i;
        EXPECT_STREQ(up.type, c.want[i].type) << i;
        if (unlink_flag == 0) {
          ASSERT_NE(up.path, nullptr);
          FILE *kept = fopen(up.path, "rb");
          ASSERT_NE(kept, nullptr) << up.path;
          EXPECT_EQ(kel_test::slurp(kept), c.want[i].data) << i;
          fclose(kept);
        } else {
          EXPECT_EQ(up.path, nullptr);
        }
      }
      // Past the end, or before the start: -1, and *up untouched.
      for (int i : {count, count + 1, -1}) {
        CGI_UPLOAD up{};
        up.size = 42;
        EXPECT_EQ(cgi_upload_get(r.cgi, c.name, i, &up), -1) << i;
        EXPECT_EQ(up.fp, nullptr);
        EXPECT_EQ(up.size, 42);
      }
    }
  }
  EXPECT_EQ(cgi_upload_count(nullptr, "doc"), 0);
  CGI_UPLOAD up{};
  EXPECT_EQ(cgi_upload_get(nullptr, "doc", 0, &up), -1);
}

// A plain field's value is held in memory and may hold
// "Config.Upload.MaxFieldSize" bytes; the body may hold
// "Config.Upload.MaxParts" parts. Past either the parse ends with a
// CGIRequestTooLarge error naming the limit; the parts before stay. Files
// have no size limit.
TEST(Limits, FieldSizeAndPartCount) {
  struct Case {
    const char *key, *limit;
    std::string body;
    const char *error;  // null: success
    std::vector<const char *> stored;
  };
  const std::string big(10485760, 'v');
  const Case cases[] = {
      {nullptr, nullptr, Multipart().field("a", big).close(), nullptr, {"a"}},
      {nullptr, nullptr, Multipart().field("z", "1").field("a", big + "w").close(),
       "Form field a exceeds Config.Upload.MaxFieldSize (10485760 bytes)", {"z"}},
      {"Config.Upload.MaxFieldSize", "4", Multipart().field("a", "1234").field("b", "12345").close(),
       "Form field b exceeds Config.Upload.MaxFieldSize (4 bytes)", {"a"}},
      // Files stream to disk, whatever their size.
      {"Config.Upload.MaxFieldSize", "4", Multipart().file("f", "f", "123456789").close(), nullptr, {"f"}},
      {"Config.Upload.MaxFieldSize", "0", Multipart().field("a", "123456789").close(), nullptr, {"a"}},
      {"Config.Upload.MaxParts", "2", Multipart().field("a", "1").file("f", "f", "2").close(), nullptr,
       {"a", "f"}},
      {"Config.Upload.MaxParts", "2",
       Multipart().field("a", "1").file("f", "f", "2").file("g", "g", "3").close(),
       "Multipart body has more than Config.Upload.MaxParts (2) parts", {"a", "f"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error ? c.error : "ok");
    Request r("POST", kType, c.body);
    r.unlink_flag = 0;
    ASSERT_TRUE(r.init());
    if (c.key) hdf_set_value(r.cgi->hdf, c.key, c.limit);
    KELERR *err = r.parse();
    if (c.error) {
      EXPECT_TRUE(kerr_match(err, CGIRequestTooLarge));
      EXPECT_EQ(r.message(), c.error);
    } else {
      EXPECT_EQ(err, nullptr) << r.message();
    }
    HDF *query = hdf_get_obj(r.cgi->hdf, "Query");
    std::vector<std::string> names;
    for (HDF *n = query ? hdf_obj_child(query) : nullptr; n; n = hdf_obj_next(n)) {
      names.push_back(hdf_obj_name(n));
    }
    EXPECT_EQ(names, std::vector<std::string>(c.stored.begin(), c.stored.end()));
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
  // The default bound on parts: 1,001 file parts keep at most 1,000 files.
  Multipart m;
  for (int i = 0; i < 1001; i++) m.file("f" + std::to_string(i), "x", "");
  Request r("POST", kType, m.close());
  KELERR *err = r.parse();
  ASSERT_TRUE(kerr_match(err, CGIRequestTooLarge));
  EXPECT_EQ(r.message(), "Multipart body has more than Config.Upload.MaxParts (1000) parts");
  EXPECT_EQ(uListLength(r.cgi->upload_files), 1000);
}

// Upload descriptors are close-on-exec, so that a program the application
// starts inherits none of them.
TEST(Files, DescriptorsAreCloseOnExec) {
  for (int anonymous : {1, 0}) {
    for (int unlink_flag : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "anonymous " << anonymous << " unlink " << unlink_flag);
      std::string body = Multipart().file("a", "a", "1").file("b", "b", "2").close();
      Request r("POST", kType, body);
      r.unlink_flag = unlink_flag;
      ASSERT_TRUE(r.init());
      hdf_set_int_value(r.cgi->hdf, "Config.Upload.Anonymous", anonymous);
      ASSERT_EQ(r.parse(), nullptr) << r.message();
      ASSERT_EQ(uListLength(r.cgi->upload_files), 2);
      for (const char *name : {"a", "b"}) {
        int flags = fcntl(fileno(cgi_filehandle(r.cgi, name)), F_GETFD);
        EXPECT_TRUE(flags & FD_CLOEXEC) << name;
      }
      EXPECT_EQ(r.dir.count(), unlink_flag ? 0u : 2u);
    }
  }
}

// Kept files (Unlink 0) get their names only once the whole body has been
// read, so a process killed mid-body (lighttpd sends SIGTERM when the
// client goes away) leaves nothing behind, not even the files of the parts
// already complete. With "Config.Upload.Anonymous" 0, the way of file
// systems without O_TMPFILE, a file loses the name it was created with at
// once and is copied under a new one at the end.
int g_files_seen = -1;
std::string g_dir;
bool g_kill = false;
int count_files_cb(CGI *, int nread, int) {
  if (nread < 70000) return 0;  // well inside the second file part
  g_files_seen = static_cast<int>(kel_test::TmpDir::count_in(g_dir));
  if (g_kill) kill(getpid(), SIGKILL);
  return 0;
}

TEST(Files, NamedOnlyOnceBodyIsRead) {
  const std::string body = Multipart()
                               .field("a", "1")
                               .file("f", "f", std::string(50000, 'x'))
                               .file("g", "g", std::string(50000, 'y'))
                               .close();
  for (int anonymous : {1, 0}) {
    SCOPED_TRACE(anonymous);
    Request r("POST", kType, body);
    r.unlink_flag = 0;
    r.emu.max_read = 1000;
    ASSERT_TRUE(r.init());
    hdf_set_int_value(r.cgi->hdf, "Config.Upload.Anonymous", anonymous);
    r.cgi->upload_progress_cb = count_files_cb;
    g_dir = r.dir.path;
    g_kill = false;
    g_files_seen = -1;
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(g_files_seen, 0);
    EXPECT_EQ(r.dir.count(), 2u);
    for (const char *name : {"f", "g"}) {
      std::string path = r.get(std::string("Query.") + name + ".FileName");
      EXPECT_EQ(path.rfind(r.dir.path + "/cgi_upload.", 0), 0u) << path;
      EXPECT_EQ(path.size(), r.dir.path.size() + strlen("/cgi_upload.XXXXXX"));
      FILE *fp = fopen(path.c_str(), "r");
      ASSERT_NE(fp, nullptr) << path;
      EXPECT_TRUE(kel_test::slurp(fp) == std::string(50000, *name == 'f' ? 'x' : 'y')) << path;
      fclose(fp);
    }
    EXPECT_TRUE(r.file("f") == std::string(50000, 'x'));
    EXPECT_TRUE(r.file("g") == std::string(50000, 'y'));
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);

    // The same request in a process killed in the second file.
    kel_test::TmpDir dir;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Request child("POST", kType, body);
      child.unlink_flag = 0;
      child.emu.max_read = 1000;
      if (!child.init()) _exit(1);
      // The child's files go to the parent's directory; its own would
      // outlive the kill.
      rmdir(child.dir.path.c_str());
      hdf_set_value(child.cgi->hdf, "Config.Upload.TmpDir", dir.path.c_str());
      hdf_set_int_value(child.cgi->hdf, "Config.Upload.Anonymous", anonymous);
      child.cgi->upload_progress_cb = count_files_cb;
      g_dir = dir.path;
      g_kill = true;
      cgi_parse(child.cgi);
      _exit(2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(dir.count(), 0u);
  }
}

// A body that fails leaves its kept files nameless: no "FileName" key, no
// file in the directory, the handle still readable.
TEST(Files, FailedBodyNamesNothing) {
  const std::string body = Multipart().file("f", "f", "data").field("a", "1").body;
  Request r("POST", kType, body);  // no closing line
  r.unlink_flag = 0;
  ASSERT_NE(r.parse(), nullptr);
  EXPECT_EQ(r.message(), "Multipart body ends before its closing boundary");
  EXPECT_EQ(r.get("Query.f.FileHandle"), "1");
  EXPECT_FALSE(r.has("Query.f.FileName"));
  EXPECT_EQ(r.file("f"), "data");
  EXPECT_EQ(r.dir.count(), 0u);
}

// Names the library refuses (its own upload keys, keys past 255 bytes) and
// names the tree refuses cost their part only: it is consumed, logged,
// stores nothing, and a file part leaves no file; the parse goes on.
TEST(Files, RefusedNamesSkipTheirPartOnly) {
  const std::string long_name(255 - 6 - 11 + 1, 'n');  // "Query." N ".FileHandle" is 256
  const std::string refused[] = {"avatar.FileHandle", "x.FileName", "a..b", "x.", ".", "",
                                 std::string(255 - 6 + 1, 'n'), long_name};
  for (const std::string &name : refused) {
    for (bool file : {false, true}) {
      if (!file && name == long_name) continue;  // a plain field's one key fits
      SCOPED_TRACE(name + (file ? " (file)" : ""));
      Multipart m;
      m.field("before", "1");
      if (file) {
        m.file(name, "/etc/passwd", "data");
      } else {
        m.field(name, "2");
      }
      Request r("POST", kType, m.field("after", "3").close());
      r.emu.env["QUERY_STRING"] = "q=0";
      r.unlink_flag = 0;
      ASSERT_EQ(r.parse(), nullptr) << r.message();
      EXPECT_EQ(kel_test::tree_values(r.cgi->hdf, "Query"),
                (kel_test::Pairs{{"Query.q", "0"}, {"Query.before", "1"}, {"Query.after", "3"}}));
      EXPECT_EQ(r.cgi->upload_files, nullptr);
      EXPECT_EQ(r.dir.count(), 0u);
    }
  }
  // One byte shorter, a file part's keys fit.
  Request r("POST", kType, Multipart().file(long_name.substr(1), "f", "data").close());
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  EXPECT_EQ(r.file(long_name.substr(1).c_str()), "data");
}

// A later upload of a name is numbered; when its longest key,
// "Query.NAME.N.FileHandle", would pass the 255 bytes cgi_filehandle can
// look up, it is skipped whole, as a first upload whose keys would not fit.
struct NumberedCase {
  size_t name_len;
  int uploads;
  int stored;  // uploads that keep their keys and files
};
const NumberedCase kNumberedCases[] = {
    {236, 2, 2},   // "Query." N ".1.FileHandle" is 255 bytes
    {237, 2, 1},   // 256: the second is skipped, the first left as it was
    {237, 3, 1},
    {236, 12, 10}, // ".9." fits, ".10." does not
};

TEST(Files, NumberedKeysPast255BytesSkipTheUpload) {
  for (const NumberedCase &c : kNumberedCases) {
    SCOPED_TRACE(testing::Message() << c.name_len << " x" << c.uploads);
    const std::string name(c.name_len, 'n');
    Multipart m;
    for (int i = 0; i < c.uploads; i++) m.file(name, "f" + std::to_string(i), "d" + std::to_string(i));
    Request r("POST", kType, m.field("after", "1").close());
    r.unlink_flag = 0;
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    EXPECT_EQ(r.get("Query.after"), "1");
    EXPECT_EQ(cgi_upload_count(r.cgi, name.c_str()), c.stored);
    EXPECT_EQ(uListLength(r.cgi->upload_files), c.stored);
    EXPECT_EQ(r.dir.count(), static_cast<size_t>(c.stored));
    EXPECT_EQ(r.file(name.c_str()), "d" + std::to_string(c.stored - 1));
    for (int i = 0; c.stored > 1 && i < c.stored; i++) {
      const std::string child = name + "." + std::to_string(i);
      EXPECT_EQ(r.file(child.c_str()), "d" + std::to_string(i)) << i;
      EXPECT_TRUE(r.has("Query." + child + ".FileName")) << i;
    }
    EXPECT_FALSE(r.has("Query." + name + "." + std::to_string(c.stored)));
  }
}

// Forged upload keys in the query string reach no upload.
TEST(Files, ForgedQueryKeysReachNoUpload) {
  Request r("POST", kType, Multipart().file("other", "o.txt", "secret").close());
  r.emu.env["QUERY_STRING"] = "avatar.FileHandle=1&avatar.FileName=/etc/passwd";
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  EXPECT_EQ(cgi_filehandle(r.cgi, "avatar"), nullptr);
  EXPECT_FALSE(r.has("Query.avatar.FileName"));
  EXPECT_EQ(r.file("other"), "secret");
}

// A part without a name is consumed and stored nowhere. A file part
// without a name still gets its file, reachable by no key and
// never named, so that the handles of later uploads count every file part.
TEST(Files, PartWithoutName) {
  for (int unlink_flag : {1, 0}) {
    SCOPED_TRACE(unlink_flag);
    std::string body = part("Content-Disposition: form-data; filename=\"x\"\r\n", "lost") +
                       part("Content-Disposition: form-data\r\n", "also lost") +
                       Multipart().field("after", "kept").file("f", "f.txt", "data").close();
    Request r("POST", kType, body);
    r.unlink_flag = unlink_flag;
    ASSERT_EQ(r.parse(), nullptr) << r.message();
    kel_test::Pairs want = {{"Query.after", "kept"},
                            {"Query.f", "f.txt"},
                            {"Query.f.Type", "application/octet-stream"},
                            {"Query.f.FileHandle", "2"}};
    if (!unlink_flag) want.push_back({"Query.f.FileName", r.get("Query.f.FileName")});
    EXPECT_EQ(kel_test::tree_values(r.cgi->hdf, "Query"), want);
    ASSERT_EQ(uListLength(r.cgi->upload_files), 2);
    void *first = nullptr;
    ASSERT_EQ(uListGet(r.cgi->upload_files, 0, &first), nullptr);
    EXPECT_EQ(kel_test::slurp(static_cast<FILE *>(first)), "lost");
    EXPECT_EQ(r.file("f"), "data");
    EXPECT_EQ(r.dir.count(), unlink_flag ? 0u : 1u);
  }
}

TEST(Failures, NoContentTypeAndBadDirectory) {
  {
    Request r("POST", "", "--B\r\n");
    ASSERT_TRUE(r.init());
    KELERR *err = parse_rfc2388(r.cgi);
    EXPECT_EQ(kel_test::error_text(err), "No content type header?");
    EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
    kerr_ignore(&err);
    EXPECT_TRUE(r.emu.read_requests.empty());
  }
  const std::string body = Multipart().field("a", "1").file("f", "f", "data").close();
  // A directory that does not exist, and one so long that the template
  // is cut (mkstemp refuses a name that does not end in XXXXXX).
  for (const std::string &dir : {std::string("/nonexistent/dir"), "/tmp/" + std::string(260, 'd')}) {
    Request r("POST", kType, body);
    ASSERT_TRUE(r.init());
    hdf_set_value(r.cgi->hdf, "Config.Upload.TmpDir", dir.c_str());
    ASSERT_NE(r.parse(), nullptr);
    EXPECT_TRUE(kerr_match(r.err, KERR_SYSTEM));
    EXPECT_EQ(r.message().rfind("Unable to open temp file " + dir.substr(0, 200), 0), 0u);
    EXPECT_EQ(r.get("Query.a"), "1");
    EXPECT_FALSE(r.has("Query.f"));
  }
}

// Writes that fail (here through a file size limit) are reported, and the
// part's file is not published.
TEST(Failures, ShortWrite) {
  // 600 KB fail while a whole block is written, 200 KB while the last
  // part of a block is; 3000 bytes, which stdio keeps in its buffer, only
  // when the file is flushed at the end.
  for (size_t size : {600000u, 200000u, 3000u}) {
    SCOPED_TRACE(size);
    std::string body = Multipart().field("a", "1").file("f", "big.bin", std::string(size, 'x')).close();
    Request r("POST", kType, body);
    r.unlink_flag = 0;
    KELERR *err = r.parse_with_file_limit(1000);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(kerr_match(err, KERR_IO));
    std::string want = size > 4096 ? "Short write on file big.bin upload " : "Unable to flush file big.bin upload";
    EXPECT_EQ(r.message().rfind(want, 0), 0u) << r.message();
    EXPECT_EQ(r.get("Query.a"), "1");
    EXPECT_FALSE(r.has("Query.f"));
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u);
  }
}

// The k-th allocation of a parse fails, for every k: the parse reports an
// error (or succeeds when the allocation was not needed), nothing leaks
// and no file stays behind.
TEST(Failures, EveryAllocation) {
  const std::string body = Multipart().field("a", "1").field("a", "2")
                               .file("f", "f.txt", std::string(5000, 'x') + "\r\nend", "text/plain")
                               .field("b", "3").close();
  auto run = [&](long fail_at, long *allocations) {
    Request r("POST", kType, body);
    r.unlink_flag = 0;
    if (!r.init()) return false;
    long before = kel_alloc_count();
    kel_alloc_fail_at(fail_at, 0);
    KELERR *err = r.parse();
    kel_alloc_fail_at(0, 0);
    if (allocations) *allocations = kel_alloc_count() - before;
    bool failed = err != nullptr;
    if (failed) {
      EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << r.message();
    }
    r.destroy();
    EXPECT_EQ(r.dir.count(), 0u) << "fail_at " << fail_at;
    return failed;
  };
  long total = 0;
  ASSERT_FALSE(run(0, &total));
  ASSERT_GT(total, 5);
  int failures = 0;
  for (long k = 1; k <= total; k++) failures += run(k, nullptr);
  EXPECT_GT(failures, 0);
}

// cgi_upload_sweep removes old upload files by their exact name and
// nothing else: not a young file, another name, a link (nor what it
// points to), or a directory.
TEST(Sweep, RemovesOnlyStaleUploadFiles) {
  kel_test::TmpDir dir, outside;
  const std::string target = outside.path + "/cgi_upload.target";
  auto make = [](const std::string &path, long long age) {
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr) << path;
    fclose(fp);
    timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  struct Entry {
    const char *name;
    long long age;
    bool removed;
  };
  const Entry entries[] = {
      {"cgi_upload.aB3dE9", 7200, true},
      {"cgi_upload.Zz0000", 3601, true},
      {"cgi_upload.young1", 60, false},      // a request may still use it
      {"cgi_upload.toolong", 7200, false},   // not six characters
      {"cgi_upload.ab-def", 7200, false},    // not letters and digits
      {"board.db", 7200, false},
  };
  for (const Entry &e : entries) make(dir.path + "/" + e.name, e.age);
  make(target, 7200);
  ASSERT_EQ(symlink(target.c_str(), (dir.path + "/cgi_upload.link01").c_str()), 0);
  ASSERT_EQ(mkdir((dir.path + "/cgi_upload.dir001").c_str(), 0700), 0);
  timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  utimensat(AT_FDCWD, (dir.path + "/cgi_upload.link01").c_str(), old, AT_SYMLINK_NOFOLLOW);

  int removed = -1;
  KELERR *err = cgi_upload_sweep(dir.path.c_str(), 3600, &removed);
  ASSERT_EQ(err, nullptr) << kel_test::error_text(err);
  EXPECT_EQ(removed, 2);
  for (const Entry &e : entries)
    EXPECT_EQ(access((dir.path + "/" + e.name).c_str(), F_OK) != 0, e.removed) << e.name;
  struct stat st;
  EXPECT_EQ(lstat((dir.path + "/cgi_upload.link01").c_str(), &st), 0);
  EXPECT_EQ(access(target.c_str(), F_OK), 0);
  rmdir((dir.path + "/cgi_upload.dir001").c_str());

  // Age 0 takes every upload file that is not brand new; a missing
  // directory and a negative age are errors.
  EXPECT_EQ(cgi_upload_sweep(dir.path.c_str(), 0, nullptr), nullptr);
  EXPECT_EQ(access((dir.path + "/cgi_upload.young1").c_str(), F_OK), -1);
  err = cgi_upload_sweep((dir.path + "/none").c_str(), 10, &removed);
  EXPECT_TRUE(kerr_match(err, KERR_SYSTEM));
  EXPECT_EQ(removed, 0);
  kerr_ignore(&err);
  err = cgi_upload_sweep(dir.path.c_str(), -1, nullptr);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);
}

}  // namespace

namespace {

// The host's read callback is never asked for nothing: not at the end of
// an announced body, whatever the reads bring (a body that lacks its
// closing line reads to its announced end), nor for a PUT body, a form
// body or a body drained unread.
TEST(Gateway, ReadCallbackNeverAskedForZeroBytes) {
  const std::string multipart = Multipart()
                                    .field("a", "1")
                                    .file("f", "f", std::string(70000, 'x'))
                                    .file("g", "g", "")
                                    .close();
  struct BodyCase {
    const char *method, *type;
    std::string body;
  };
  const BodyCase bodies[] = {
      {"POST", kType, multipart},
      {"POST", kType, Multipart().field("a", "1").close()},
      {"POST", kType, Multipart().field("a", "1").file("f", "f", std::string(70000, 'x')).body},
      {"POST", kType, "--B\r\nContent-Disposition: form-data; name=a\r\n"},
      {"POST", "application/x-www-form-urlencoded", "a=1&b=2"},
      {"PUT", "text/plain", std::string(10000, 'p')},
  };
  for (const BodyCase &c : bodies) {
    for (int max_read : {0, 1, 7, 4096}) {
      SCOPED_TRACE(testing::Message() << c.method << " " << c.type << " max_read " << max_read);
      Request r(c.method, c.type, c.body);
      r.emu.max_read = max_read;
      r.parse();
      cgi_drain_body(r.cgi);
      EXPECT_FALSE(r.emu.read_requests.empty());
      for (int len : r.emu.read_requests) ASSERT_GT(len, 0);
    }
  }
  // cgiwrap_read itself hands out 0 for a length of 0 without a call.
  Request r("POST", kType, "x");
  char buf[1];
  int got = -1;
  cgiwrap_read(buf, 0, &got);
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(r.emu.read_requests.empty());
}

}  // namespace
