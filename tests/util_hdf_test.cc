// The data tree: paths, creation order, replacing values, ownership of
// set_buf, the dump format, and failed sets under allocation failure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/kel_util.h"

namespace {

class Hdf : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hdf_init(&hdf), nullptr); }
  void TearDown() override {
    kel_alloc_fail_at(0, 0);
    hdf_destroy(&hdf);
    EXPECT_EQ(hdf, nullptr);
  }
  void set(const char *path, const char *value) {
    ASSERT_EQ(hdf_set_value(hdf, path, value), nullptr) << path;
  }
  std::string dump(HDF *node, const char *prefix) {
    STRING str;
    string_init(&str);
    EXPECT_EQ(hdf_dump_str(node, prefix, 0, &str), nullptr);
    std::string text = str.buf ? str.buf : "";
    string_clear(&str);
    return text;
  }
  std::vector<std::string> child_names(HDF *node) {
    std::vector<std::string> names;
    for (HDF *c = hdf_obj_child(node); c; c = hdf_obj_next(c)) names.push_back(hdf_obj_name(c));
    return names;
  }
  HDF *hdf = nullptr;
};

TEST_F(Hdf, PathsAreRelativeToTheNodeGiven) {
  set("CGI.ContentLength", "42");
  set("CGI.Server.Name", "example");
  HDF *cgi = hdf_get_obj(hdf, "CGI");
  ASSERT_NE(cgi, nullptr);
  EXPECT_STREQ(hdf_obj_name(cgi), "CGI");
  EXPECT_EQ(hdf_obj_value(cgi), nullptr);
  EXPECT_STREQ(hdf_get_value(cgi, "Server.Name", nullptr), "example");
  EXPECT_EQ(hdf_get_obj(cgi, "Server.Name"), hdf_get_obj(hdf, "CGI.Server.Name"));
  ASSERT_EQ(hdf_set_value(cgi, "Extra", "1"), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, "CGI.Extra", nullptr), "1");
  EXPECT_STREQ(hdf_get_value(hdf, "CGI", "dflt"), "dflt");  // node without value
  EXPECT_STREQ(hdf_get_value(hdf, "CGI.Missing", "dflt"), "dflt");
  EXPECT_EQ(hdf_get_value(hdf, "CGI.Missing", nullptr), nullptr);
  EXPECT_EQ(hdf_obj_name(hdf), nullptr);
  EXPECT_EQ(hdf_get_value(nullptr, "a", nullptr), nullptr);
  EXPECT_EQ(hdf_obj_child_count(cgi), 3);
}

// A run of sets below one parent finds it without walking its path again;
// the same text walked from another node, a longer or shorter parent
// path, a parent path too long to remember and a set between them must
// each still land where its own path says.
TEST_F(Hdf, RunsOfSetsBelowOneParentLandWhereTheirPathsSay) {
  const std::string deep = "D." + std::string(70, 'p');
  set("Rows.5.Name", "n5");
  set("Rows.5.Id", "i5");
  HDF *rows = hdf_get_obj(hdf, "Rows");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(hdf_set_value(rows, "Rows.5.Name", "below rows"), nullptr);
  set("Rows.5.Id", "i5 again");
  set("Rows.55.Id", "i55");
  set("Rows.5", "five");
  set("Rows.5.X.Y", "deeper");
  set("Rows.5.Value", "v5");
  set((deep + ".a").c_str(), "1");
  set((deep + ".b").c_str(), "2");
  ASSERT_EQ(hdf_set_value(rows, "5.Name", "n5 from rows"), nullptr);
  EXPECT_EQ(dump(hdf, nullptr),
            "Rows.5 = five\nRows.5.Name = n5 from rows\nRows.5.Id = i5 again\n"
            "Rows.5.X.Y = deeper\nRows.5.Value = v5\nRows.Rows.5.Name = below rows\n"
            "Rows.55.Id = i55\n" + deep + ".a = 1\n" + deep + ".b = 2\n");
}

TEST_F(Hdf, MalformedPathsAreRefusedBySetAndMissByGet) {
  set("a.b", "1");
  for (const char *path : {"", ".", "..", ".a", "a.", "a..b", "a.b.", "..a"}) {
    KELERR *err = hdf_set_value(hdf, path, "x");
    EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT)) << path;
    char *buf = strdup("y");
    err = hdf_set_buf(hdf, path, buf);
    EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT)) << path;
    free(buf);
    EXPECT_EQ(hdf_get_obj(hdf, path), nullptr) << path;
    EXPECT_STREQ(hdf_get_value(hdf, path, "d"), "d") << path;
  }
  KELERR *err = hdf_set_value(hdf, nullptr, "x");
  EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT));
  EXPECT_EQ(hdf_get_obj(hdf, nullptr), nullptr);
  EXPECT_EQ(dump(hdf, nullptr), "a.b = 1\n");
}

TEST_F(Hdf, ChildrenStayInCreationOrderAcrossReplacing) {
  for (const char *name : {"zeta", "alpha", "mid", "beta"}) set(name, name);
  set("alpha", "again");
  set("zeta.sub", "s");
  EXPECT_EQ(child_names(hdf), (std::vector<std::string>{"zeta", "alpha", "mid", "beta"}));
  EXPECT_STREQ(hdf_get_value(hdf, "alpha", nullptr), "again");
  ASSERT_EQ(hdf_set_value(hdf, "mid", nullptr), nullptr);  // clears the value, keeps the node
  EXPECT_NE(hdf_get_obj(hdf, "mid"), nullptr);
  EXPECT_EQ(hdf_get_value(hdf, "mid", nullptr), nullptr);
}

TEST_F(Hdf, ManyChildrenAreFoundAndKeepTheirOrder) {
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    std::string name = "k" + std::to_string(i * 7919 % n);
    ASSERT_EQ(hdf_set_int_value(hdf, ("Q." + name).c_str(), i), nullptr);
  }
  ASSERT_EQ(hdf_set_value(hdf, "Q.k5", "replaced"), nullptr);
  HDF *q = hdf_get_obj(hdf, "Q");
  EXPECT_EQ(hdf_obj_child_count(q), n);
  for (int i = 0; i < n; ++i) {
    std::string name = "k" + std::to_string(i * 7919 % n);
    if (name == "k5") continue;
    ASSERT_EQ(hdf_get_int_value(q, name.c_str(), -1), i) << name;
  }
  EXPECT_STREQ(hdf_get_value(q, "k5", nullptr), "replaced");
  int i = 0;
  for (HDF *c = hdf_obj_child(q); c; c = hdf_obj_next(c), ++i)
    ASSERT_EQ(hdf_obj_name(c), "k" + std::to_string(i * 7919 % n));
  EXPECT_EQ(i, n);
}

TEST_F(Hdf, SetValueFromTheNodesOwnValue) {
  set("a", "self value");
  ASSERT_EQ(hdf_set_value(hdf, "a", hdf_get_value(hdf, "a", nullptr)), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, "a", nullptr), "self value");
  ASSERT_EQ(hdf_set_value(hdf, "a", hdf_get_value(hdf, "a", nullptr) + 5), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, "a", nullptr), "value");
}

// Short values are kept in the tree's own blocks and long ones in malloc'd
// memory; replacing one kind by the other, growing, shrinking and setting
// from the present value must all keep the right text (and, under ASan,
// free nothing twice and leak nothing).
TEST_F(Hdf, ReplacingValuesOfEverySize) {
  const std::string long_text(300, 'L');
  const std::string medium(127, 'm');
  const char *sequence[] = {"short", "a little longer than before", "x",
                            long_text.c_str(), "back to short", medium.c_str(),
                            nullptr, "after null", ""};
  for (const char *value : sequence) {
    ASSERT_EQ(hdf_set_value(hdf, "v", value), nullptr);
    if (value) {
      EXPECT_STREQ(hdf_get_value(hdf, "v", nullptr), value);
    } else {
      EXPECT_EQ(hdf_get_value(hdf, "v", nullptr), nullptr);
    }
  }
  ASSERT_EQ(hdf_set_buf(hdf, "v", strdup("from malloc")), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "v", hdf_get_value(hdf, "v", nullptr) + 5), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, "v", nullptr), "malloc");
  ASSERT_EQ(hdf_set_value(hdf, "v", long_text.c_str()), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "v", hdf_get_value(hdf, "v", nullptr) + 200), nullptr);
  EXPECT_EQ(hdf_get_value(hdf, "v", nullptr), long_text.substr(200));
}

TEST_F(Hdf, SetBufTakesOwnershipOnlyOnSuccess) {
  char *buf = strdup("owned");
  ASSERT_EQ(hdf_set_buf(hdf, "x.y", buf), nullptr);
  EXPECT_EQ(hdf_get_value(hdf, "x.y", nullptr), buf);
  ASSERT_EQ(hdf_set_buf(hdf, "x.y", buf), nullptr);  // the same buffer again
  EXPECT_STREQ(hdf_get_value(hdf, "x.y", nullptr), "owned");

  // A failed set leaves the buffer with the caller (ASan reports a leak or
  // double free otherwise). Nodes come from blocks the tree holds, so the
  // name is made too long for any block the tree has.
  char *mine = strdup("mine");
  std::string path = "new." + std::string(1 << 20, 'p');
  kel_alloc_fail_at(1, 1);
  KELERR *err = hdf_set_buf(hdf, path.c_str(), mine);
  kel_alloc_fail_at(0, 0);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  EXPECT_EQ(hdf_get_value(hdf, path.c_str(), nullptr), nullptr);
  free(mine);
}

TEST_F(Hdf, IntValuesAndCopies) {
  struct IntCase {
    const char *value;
    int want;
  };
  const IntCase cases[] = {
      {"42", 42}, {"-7", -7}, {"  12", 12}, {"12abc", 12}, {"abc", -1},
      {"", -1},   {"0x10", 0}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1},
  };
  for (const IntCase &c : cases) {
    set("n", c.value);
    EXPECT_EQ(hdf_get_int_value(hdf, "n", -1), c.want) << c.value;
  }
  EXPECT_EQ(hdf_get_int_value(hdf, "missing", 5), 5);
  ASSERT_EQ(hdf_set_int_value(hdf, "i", -2147483647 - 1), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, "i", nullptr), "-2147483648");

  char *out = nullptr;
  ASSERT_EQ(hdf_get_copy(hdf, "i", &out, "d"), nullptr);
  EXPECT_STREQ(out, "-2147483648");
  free(out);
  ASSERT_EQ(hdf_get_copy(hdf, "missing", &out, "d"), nullptr);
  EXPECT_STREQ(out, "d");
  free(out);
  ASSERT_EQ(hdf_get_copy(hdf, "missing", &out, nullptr), nullptr);
  EXPECT_EQ(out, nullptr);
  kel_alloc_fail_at(1, 0);
  KELERR *err = hdf_get_copy(hdf, "i", &out, nullptr);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  EXPECT_EQ(out, nullptr);
}

TEST_F(Hdf, DumpIsPreOrderWithFullPaths) {
  set("A", "1");
  set("A.B", "2");
  set("A.B.C", "3");
  set("A.D", "4");
  set("E.F", "x = y");
  EXPECT_EQ(dump(hdf, nullptr), "A = 1\nA.B = 2\nA.B.C = 3\nA.D = 4\nE.F = x = y\n");
  EXPECT_EQ(dump(hdf, ""), dump(hdf, nullptr));
  EXPECT_EQ(dump(hdf_get_obj(hdf, "A"), "A"), "A.B = 2\nA.B.C = 3\nA.D = 4\n");
  EXPECT_EQ(dump(hdf_get_obj(hdf, "A"), "P.Q"), "P.Q.B = 2\nP.Q.B.C = 3\nP.Q.D = 4\n");
  STRING str;
  string_init(&str);
  KELERR *err = hdf_dump_str(hdf, nullptr, 1, &str);
  EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT));
  string_clear(&str);
}

TEST_F(Hdf, DumpOfMultiLineValuesPicksAFreeTerminator) {
  struct DumpCase {
    const char *value;
    const char *want;
  };
  const DumpCase cases[] = {
      {"one\ntwo", "V << EOM\none\ntwo\nEOM\n"},
      {"cr\rlf\r\n", "V << EOM\ncr\rlf\r\n\nEOM\n"},
      {"EOM\nx", "V << EOM1\nEOM\nx\nEOM1\n"},
      {"EOM1\nEOM\r\nEOM2", "V << EOM3\nEOM1\nEOM\r\nEOM2\nEOM3\n"},
      {"EOMx\nEOM01\n EOM", "V << EOM\nEOMx\nEOM01\n EOM\nEOM\n"},
      {"\n", "V << EOM\n\n\nEOM\n"},
  };
  for (const DumpCase &c : cases) {
    set("V", c.value);
    EXPECT_EQ(dump(hdf, nullptr), c.want) << c.value;
  }
}

// Every allocation of a set in turn fails; the tree stays usable, the
// error is NOMEM, and ASan finds no leak.
TEST_F(Hdf, FailedSetsLeakNothing) {
  for (int i = 0; i < 12; ++i) set(("Q.n" + std::to_string(i)).c_str(), "v");
  const char *paths[] = {"Q.new", "Q.n3", "X.Y.Z", "Q.n4.deep.er"};
  for (const char *path : paths) {
    for (long k = 1;; ++k) {
      kel_alloc_fail_at(k, 0);
      KELERR *err = hdf_set_value(hdf, path, "value");
      kel_alloc_fail_at(0, 0);
      if (!err) break;
      ASSERT_TRUE(kerr_handle(&err, KERR_NOMEM)) << path << " k=" << k;
      ASSERT_LT(k, 50);
    }
    EXPECT_STREQ(hdf_get_value(hdf, path, nullptr), "value") << path;
  }
  // The index of a large node fails to build on the first try.
  HDF *big = nullptr;
  ASSERT_EQ(hdf_init(&big), nullptr);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(hdf_set_value(big, std::to_string(i).c_str(), "v"), nullptr);
  for (long k = 1;; ++k) {
    kel_alloc_fail_at(k, 1);
    KELERR *err = hdf_set_value(big, "eight", "v");
    kel_alloc_fail_at(0, 0);
    if (!err) break;
    ASSERT_TRUE(kerr_handle(&err, KERR_NOMEM));
    EXPECT_EQ(hdf_obj_child_count(big), 8);
  }
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(hdf_get_value(big, std::to_string(i).c_str(), nullptr), "v");
  EXPECT_EQ(hdf_obj_child_count(big), 9);
  hdf_destroy(&big);

  // A dump that runs out of memory leaves the string as it was.
  STRING str;
  string_init(&str);
  ASSERT_EQ(string_append(&str, "keep"), nullptr);
  kel_alloc_fail_at(2, 1);
  KELERR *err = hdf_dump_str(hdf, "prefix", 0, &str);
  kel_alloc_fail_at(0, 0);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  EXPECT_STREQ(str.buf, "keep");
  string_clear(&str);
}

// A request may send a name with very many dots; dump and destroy must
// not run out of stack on it.
// Nodes of names of every size around what one page of the tree's blocks
// holds, some too long for a page, each with a child made through the
// node itself, and values from malloc among them: every node and value
// stays where it was set, and destroying the tree frees every value (a
// sanitizer build finds a leak otherwise).
TEST_F(Hdf, NodesOfEverySizeAroundAPageKeepTheirPlace) {
  const std::string long_value(200, 'v');
  std::vector<std::string> paths, values;
  for (size_t len : {1, 7, 100, 2000, 4000, 4030, 4040, 4047, 4048, 4049, 4088, 4096, 9000}) {
    for (int copy = 0; copy < 3; copy++) {
      std::string name = std::string(len, 'n') + std::to_string(copy);
      paths.push_back("p" + std::to_string(paths.size() % 5) + "." + name);
      values.push_back(paths.size() % 4 == 0 ? long_value : name.substr(0, 10));
      set(paths.back().c_str(), values.back().c_str());
      ASSERT_EQ(hdf_set_value(hdf_get_obj(hdf, paths.back().c_str()), "c", "kid"), nullptr);
    }
  }
  for (size_t i = 0; i < paths.size(); i++) {
    const std::string &path = paths[i];
    EXPECT_EQ(hdf_get_value(hdf, path.c_str(), ""), values[i]) << path.size();
    EXPECT_STREQ(hdf_get_value(hdf, (path + ".c").c_str(), nullptr), "kid") << path.size();
  }
  // A late value from malloc, deep in the tree, replacing one in a block.
  set((paths.back() + ".c").c_str(), long_value.c_str());
}

TEST_F(Hdf, DeepTreesAreDumpedAndDestroyedWithoutRecursion) {
  std::string path = "a";
  for (int i = 0; i < 200000; ++i) path += ".a";
  set(path.c_str(), "deep");
  set("b", "1");
  EXPECT_STREQ(hdf_get_value(hdf, path.c_str(), nullptr), "deep");
  EXPECT_EQ(dump(hdf, nullptr), path + " = deep\nb = 1\n");
}

}  // namespace
