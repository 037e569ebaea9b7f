// JSON request bodies: which requests are read, the tree and the types a
// document leaves, the refusals (each leaving no JSON behind), and a
// round trip of random documents against Python's json module.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cgi/json.h"
#include "support/request.h"
#include "support/tree.h"

using kel_test::Request;

namespace {

struct Config {
  const char *key;
  const char *value;
};

// A request of the method and type with body, the JSON parser
// registered and the configuration set, parsed.
struct JsonRequest : Request {
  JsonRequest(const std::string &body, const std::vector<Config> &config = {},
              const std::string &method = "POST", const std::string &ctype = "application/json")
      : Request(method, ctype, body) {
    if (!init()) return;
    for (const Config &c : config) hdf_set_value(cgi->hdf, c.key, c.value);
    err = cgi_register_json(cgi);
    if (!err) parse();
  }
  std::string type(const char *path) const {
    const char *t = cgi_json_type(cgi, path);
    return t ? t : "<none>";
  }
};

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// One line per value below node, in document order: the stored path from
// "JSON" in hex, the type that cgi_json_type gives, and the value in hex
// ("-" for an empty one, "none" for none), checking that the node gives
// the type its path does, by name and by number. The round trip compares
// this with what Python derives from the same text.
void dump(CGI *cgi, HDF *node, const std::string &path, std::string &out) {
  static const char *const kKindNames[] = {nullptr,  "object",  "array", "string",
                                           "number", "boolean", "null"};
  const char *type = cgi_json_type(cgi, path.c_str());
  EXPECT_EQ(cgi_json_node_type(node), type) << "node and path disagree at " << path;
  EXPECT_STREQ(kKindNames[cgi_json_node_kind(node)], type) << "kind and name disagree at " << path;
  const char *value = hdf_obj_value(node);
  out += hex(path) + " " + (type ? type : "?") + " " + (value ? hex(value) : "none") + "\n";
  for (HDF *c = hdf_obj_child(node); c; c = hdf_obj_next(c))
    dump(cgi, c, path.empty() ? hdf_obj_name(c) : path + "." + hdf_obj_name(c), out);
}

TEST(JsonRead, DocumentTreeAndTypes) {
  JsonRequest r(
      R"( {"name": "K\u00e9l \"q\"\n", "n": [1, -0.50, 2E+3, 18446744073709551615],)"
      R"( "ok": true, "no": false, "nothing": null, "empty": "", "o": {}, "a": [],)"
      R"( "nested": {"deep": [[{"x": "y"}]]}} )");
  ASSERT_EQ(r.err, nullptr) << r.message();
  const kel_test::Pairs want = {
      {"JSON.name", "K\xc3\xa9l \"q\"\n"},
      {"JSON.n.0", "1"},
      {"JSON.n.1", "-0.50"},
      {"JSON.n.2", "2E+3"},
      {"JSON.n.3", "18446744073709551615"},
      {"JSON.ok", "true"},
      {"JSON.no", "false"},
      {"JSON.empty", ""},
      {"JSON.nested.deep.0.0.x", "y"},
  };
  EXPECT_EQ(kel_test::tree_values(r.cgi->hdf, "JSON"), want);
  const std::vector<std::pair<const char *, const char *>> types = {
      {"", "object"},        {nullptr, "object"},    {"name", "string"}, {"n", "array"},
      {"n.1", "number"},     {"ok", "boolean"},      {"no", "boolean"},  {"nothing", "null"},
      {"empty", "string"},   {"o", "object"},        {"a", "array"},     {"nested.deep.0.0", "object"},
      {"nested.deep.0.0.x", "string"}, {"missing", "<none>"}, {"n.4", "<none>"},
  };
  for (auto [path, type] : types) EXPECT_EQ(r.type(path), type) << (path ? path : "(null)");
  // null, {} and [] are nodes without a value or children.
  for (const char *path : {"JSON.nothing", "JSON.o", "JSON.a"}) {
    HDF *node = hdf_get_obj(r.cgi->hdf, path);
    ASSERT_NE(node, nullptr) << path;
    EXPECT_EQ(hdf_obj_value(node), nullptr) << path;
    EXPECT_EQ(hdf_obj_child(node), nullptr) << path;
  }
  // Members keep document order.
  std::string order;
  for (HDF *c = hdf_obj_child(hdf_get_obj(r.cgi->hdf, "JSON")); c; c = hdf_obj_next(c))
    order += std::string(hdf_obj_name(c)) + " ";
  EXPECT_EQ(order, "name n ok no nothing empty o a nested ");
}

TEST(JsonRead, ScalarRoots) {
  struct Case {
    const char *body, *type, *value;
  } cases[] = {
      {R"("text")", "string", "text"}, {" 12.5e-1 ", "number", "12.5e-1"},
      {"true", "boolean", "true"},     {"null", "null", nullptr},
      {R"("")", "string", ""},
  };
  for (const Case &c : cases) {
    JsonRequest r(c.body);
    ASSERT_EQ(r.err, nullptr) << c.body << ": " << r.message();
    EXPECT_EQ(r.type(""), c.type) << c.body;
    HDF *json = hdf_get_obj(r.cgi->hdf, "JSON");
    ASSERT_NE(json, nullptr) << c.body;
    EXPECT_STREQ(hdf_obj_value(json), c.value) << c.body;
  }
}

TEST(JsonRead, NamesTheTreeCannotHoldAreEscaped) {
  JsonRequest r(std::string(R"({"a.b": 1, "": 2, "%": 3, "%2E": 4, "x\u0000y": 5, "a": {"b": 6}})"));
  ASSERT_EQ(r.err, nullptr) << r.message();
  const kel_test::Pairs want = {
      {"JSON.a%2Eb", "1"}, {"JSON.%", "2"},  {"JSON.%25", "3"},
      {"JSON.%252E", "4"}, {"JSON.x%00y", "5"}, {"JSON.a.b", "6"},
  };
  EXPECT_EQ(kel_test::tree_values(r.cgi->hdf, "JSON"), want);
  EXPECT_EQ(r.type("a%2Eb"), "number");
}

// Containers of a few more entries than the tree indexes are stored
// without an index and still found, by a duplicate check too, and by the
// tree once it indexes them on a later insert.
TEST(JsonRead, SmallContainersWithoutIndex) {
  for (int n : {9, 16, 17, 40}) {
    std::string body = "{";
    for (int i = 0; i < n; i++) body += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    JsonRequest dup(body + ",\"m" + std::to_string(n - 1) + "\":0}");
    EXPECT_TRUE(kerr_match(dup.err, KERR_PARSE)) << n << ": " << dup.message();
    JsonRequest r(body + "}");
    ASSERT_EQ(r.err, nullptr) << n << ": " << r.message();
    ASSERT_EQ(hdf_set_value(r.cgi->hdf, "JSON.added", "x"), nullptr);
    for (int i = 0; i < n; i++)
      EXPECT_EQ(r.get("JSON.m" + std::to_string(i)), std::to_string(i)) << n << " " << i;
    EXPECT_EQ(r.get("JSON.added"), "x");
    EXPECT_EQ(hdf_obj_child_count(hdf_get_obj(r.cgi->hdf, "JSON")), n + 1);
  }
}

// A document of a few megabytes: the body and the parser's buffers are
// large enough to ask for huge pages, and the tree grows in blocks that
// start on a huge-page boundary inside a larger allocation. Every value
// reads back, the tree takes more, and destroying it frees what was
// allocated.
TEST(JsonRead, LargeDocumentReadsBackWhole) {
  const int n = 100000;
  std::string body = "[";
  for (int i = 0; i < n; i++)
    body += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"name\":\"n" +
            std::to_string(i) + "\"}";
  body += "]";
  JsonRequest r(body, {{"Config.MaxFormSize", "0"}, {"Config.JSON.MaxItems", "0"}});
  ASSERT_EQ(r.err, nullptr) << r.message();
  HDF *json = hdf_get_obj(r.cgi->hdf, "JSON");
  ASSERT_EQ(hdf_obj_child_count(json), n);
  int i = 0;
  for (HDF *c = hdf_obj_child(json); c; c = hdf_obj_next(c), i++) {
    ASSERT_EQ(hdf_obj_name(c), std::to_string(i));
    ASSERT_EQ(hdf_get_int_value(c, "id", -1), i);
    ASSERT_STREQ(hdf_get_value(c, "name", ""), ("n" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(r.type("99999.id"), "number");
  ASSERT_EQ(hdf_set_value(r.cgi->hdf, "JSON.99999.added", "x"), nullptr);
  EXPECT_EQ(r.get("JSON.99999.added"), "x");
}

// Which requests the parser reads: POST, PUT and PATCH of a JSON media
// type, parameters and letter case aside.
TEST(JsonRead, RequestsItReads) {
  struct Case {
    const char *method, *ctype;
    bool read;
  } cases[] = {
      {"POST", "application/json", true},
      {"POST", "Application/JSON; charset=utf-8", true},
      {"PUT", "application/json", true},
      {"PATCH", "application/merge-patch+json", true},
      {"patch", "application/ld+JSON ; profile=x", true},
      {"POST", "application/jsonx", false},
      {"POST", "application/+json", false},
      {"POST", "+json", false},
      {"POST", "text/plain", false},
      {"GET", "application/json", false},
      {"DELETE", "application/json", false},
  };
  for (const Case &c : cases) {
    JsonRequest r(R"({"k": "v"})", {}, c.method, c.ctype);
    ASSERT_EQ(r.err, nullptr) << c.method << " " << c.ctype << ": " << r.message();
    EXPECT_EQ(r.get("JSON.k"), c.read ? "v" : "<none>") << c.method << " " << c.ctype;
  }
  // A PUT read as JSON leaves no temporary file and no PUT keys; one of
  // another type still gets them.
  JsonRequest json_put(R"([1])", {}, "PUT");
  EXPECT_FALSE(json_put.has("PUT.FileHandle"));
  JsonRequest text_put("[1]", {}, "PUT", "text/plain");
  ASSERT_EQ(text_put.err, nullptr) << text_put.message();
  EXPECT_EQ(text_put.file(nullptr), "[1]");
}

TEST(JsonRead, WithoutRegistrationNothingIsRead) {
  Request r("POST", "application/json", R"({"k": 1})");
  ASSERT_EQ(r.parse(), nullptr);
  EXPECT_EQ(hdf_get_obj(r.cgi->hdf, "JSON"), nullptr);
  EXPECT_EQ(cgi_json_type(r.cgi, ""), nullptr);
  EXPECT_EQ(cgi_json_node_kind(hdf_get_obj(r.cgi->hdf, "JSON")), CGI_JSON_NONE);
}

TEST(JsonRead, RegisteringTwiceReadsOnce) {
  Request r("POST", "application/json", R"({"k": 1})");
  ASSERT_TRUE(r.init());
  ASSERT_EQ(cgi_register_json(r.cgi), nullptr);
  ASSERT_EQ(cgi_register_json(r.cgi), nullptr);
  ASSERT_EQ(r.parse(), nullptr) << r.message();
  EXPECT_EQ(r.get("JSON.k"), "1");
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every refusal: its error type, a word of its message, and no JSON left.
TEST(JsonRead, Refusals) {
  const std::string key255(255, 'k'), key256(256, 'k');
  // 85 dots escape to 255 bytes, 86 to 258.
  const std::string dots85(85, '.'), dots86(86, '.');
  std::string many_items = "[0";
  for (int i = 1; i < 11; i++) many_items += ",0";
  many_items += "]";
  struct Case {
    std::string body;
    std::vector<Config> config;
    int *type;
    const char *words;
  } cases[] = {
      {R"({"a": 1, "a": 2})", {}, &KERR_PARSE, "the member name \"a\" twice"},
      {R"({"o": {"x": 1, "y": 2, "x": 3}})", {}, &KERR_PARSE, "JSON.o has the member name \"x\""},
      {R"({"a.b": 1, "a.b": 2})", {}, &KERR_PARSE, "twice"},
      {"[\"\xff\"]", {}, &KERR_PARSE, "UTF-8"},
      {"[\"\xc3\"]", {}, &KERR_PARSE, "UTF-8"},
      {"[\"\xed\xa0\x80\"]", {}, &KERR_PARSE, "UTF-8"},  // an encoded surrogate
      {R"(["\ud800"])", {}, &KERR_PARSE, "escape"},      // a lone surrogate escape
      {"[1,]", {}, &KERR_PARSE, "comma"},
      {R"({"a": 1,})", {}, &KERR_PARSE, "comma"},
      {"[1 2]", {}, &KERR_PARSE, "comma"},
      {"/* c */ [1]", {}, &KERR_PARSE, "comment"},
      {"[1] // c", {}, &KERR_PARSE, "comment"},
      {"[1] [2]", {}, &KERR_PARSE, "after the value"},
      {"[01]", {}, &KERR_PARSE, "number"},
      {"[1e400]", {}, &KERR_PARSE, "number"},
      {"[NaN]", {}, &KERR_PARSE, "JSON"},
      {"[tru]", {}, &KERR_PARSE, "literal"},
      {"[\"a\tb\"]", {}, &KERR_PARSE, "control character"},
      {R"(["a\u0000b"])", {}, &KERR_PARSE, "NUL"},
      {"[\"open", {}, &KERR_PARSE, "JSON"},
      {"", {}, &KERR_PARSE, "empty"},
      {"   ", {}, &KERR_PARSE, "no value"},
      {nested(65), {}, &CGIRequestTooLarge, "Config.JSON.MaxDepth (64)"},
      {nested(11), {{"Config.JSON.MaxDepth", "10"}}, &CGIRequestTooLarge, "MaxDepth (10)"},
      {many_items, {{"Config.JSON.MaxItems", "10"}}, &CGIRequestTooLarge, "Config.JSON.MaxItems (10)"},
      {R"({"a":1,"b":2,"c":3})", {{"Config.JSON.MaxItems", "2"}}, &CGIRequestTooLarge, "at JSON has more"},
      {"[[1,2,3]]", {{"Config.JSON.MaxItems", "2"}}, &CGIRequestTooLarge, "at JSON.0 has more"},
      {R"({"k": "0123456789"})", {{"Config.MaxFormSize", "10"}}, &CGIRequestTooLarge, "Config.MaxFormSize (10)"},
      {"{\"" + key256 + "\": 1}", {}, &KERR_PARSE, "longer than 255 bytes as stored"},
      {"{\"" + dots86 + "\": 1}", {}, &KERR_PARSE, "longer than 255 bytes as stored"},
      // "JSON." and a 251-byte name is 256 bytes.
      {"{\"" + std::string(251, 'k') + "\": 1}", {}, &KERR_PARSE, "longer than 255 bytes"},
      {"{\"" + std::string(120, 'k') + "\": {\"" + std::string(130, 'k') + "\": 1}}", {}, &KERR_PARSE,
       "longer than 255 bytes"},
  };
  for (const Case &c : cases) {
    std::string shown = c.body.substr(0, 60);
    JsonRequest r(c.body, c.config);
    ASSERT_NE(r.err, nullptr) << shown;
    EXPECT_TRUE(kerr_match(r.err, *c.type)) << shown << ": " << r.message();
    EXPECT_NE(r.message().find(c.words), std::string::npos) << shown << ": " << r.message();
    EXPECT_EQ(hdf_get_obj(r.cgi->hdf, "JSON"), nullptr) << shown;
  }
  // The limits themselves pass.
  struct Fits {
    std::string body;
    std::vector<Config> config;
  } fits[] = {
      {nested(64), {}},
      {many_items, {{"Config.JSON.MaxItems", "11"}}},
      {"{\"" + std::string(250, 'k') + "\": 1}", {}},
      {"{\"" + dots85.substr(0, 83) + "\": 1}", {}},
      {R"({"k": "012345678"})", {{"Config.MaxFormSize", "18"}}},
  };
  for (const Fits &f : fits) {
    JsonRequest r(f.body, f.config);
    EXPECT_EQ(r.err, nullptr) << f.body.substr(0, 60) << ": " << r.message();
  }
  (void)key255;
}

// The tree already holding "JSON" (the application's own) is refused
// rather than mixed with the request's.
TEST(JsonRead, ExistingJsonNodeIsLeftAlone) {
  JsonRequest r("[1]", {{"JSON.mine", "x"}});
  ASSERT_NE(r.err, nullptr);
  EXPECT_TRUE(kerr_match(r.err, KERR_ASSERT)) << r.message();
  EXPECT_EQ(r.get("JSON.mine"), "x");
}

// Random documents from tests/json_roundtrip.py: each read through the
// library must give the tree that Python's own json module derives from
// the same text (names, order, types, exact number text, values).
TEST(JsonRead, RoundTripAgainstPython) {
  // A fixed seed, so that a failure comes back; KEL_JSON_SEED tries others.
  const char *seed = getenv("KEL_JSON_SEED");
  // A directory of its own: two builds may run this test at once.
  kel_test::TmpDir tmp;
  const std::string &dir = tmp.path;
  const std::string cmd = "python3 " + std::string(KEL_SOURCE_DIR) + "/tests/json_roundtrip.py " +
                          dir + " 300 " + (seed ? seed : "21");
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  int checked = 0;
  for (int i = 0;; i++) {
    std::ifstream doc_in(dir + "/" + std::to_string(i) + ".json", std::ios::binary);
    if (!doc_in) break;
    std::ifstream want_in(dir + "/" + std::to_string(i) + ".want", std::ios::binary);
    std::stringstream doc, want;
    doc << doc_in.rdbuf();
    want << want_in.rdbuf();
    JsonRequest r(doc.str());
    ASSERT_EQ(r.err, nullptr) << "document " << i << ": " << r.message();
    std::string got;
    dump(r.cgi, hdf_get_obj(r.cgi->hdf, "JSON"), "", got);
    ASSERT_EQ(got, want.str()) << "document " << i << " in " << dir << " (" << cmd << ")";
    checked++;
  }
  EXPECT_EQ(checked, 300);
}

}  // namespace
