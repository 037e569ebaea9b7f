// STRING growth and formatting, sprintf_alloc, and ULIST bounds.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "util/kel_util.h"

namespace {

// Exercises the growing string, the formatted allocation and the pointer list at their edges:
// growth, a source inside the string's own buffer, lengths near INT_MAX, bad indexes and failed
// allocations. A STRING lives on the stack and owns just its buffer, so its use is bracketed by
// string_init and string_clear, while a list is created and destroyed through a pointer that ends
// up null. Tests that make allocations fail hold a guard whose destructor ends this even when an
// assertion leaves the test early.
struct AllocGuard {
  ~AllocGuard() { kel_alloc_fail_at(0, 0); }
};

TEST(String, GrowsAndStaysTerminated) {
  STRING str;
  string_init(&str);
  EXPECT_EQ(str.buf, nullptr);
  // Appending zero bytes still allocates, which turns the null buffer into a valid empty C string.
  ASSERT_EQ(string_appendn(&str, "", 0), nullptr);
  ASSERT_NE(str.buf, nullptr);
  EXPECT_STREQ(str.buf, "");
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(string_appendf(&str, "%d,", i), nullptr);
    want += std::to_string(i) + ",";
    ASSERT_EQ(string_append_char(&str, 'x'), nullptr);
    want += 'x';
  }
  // The count of 5 takes in the NUL, so from here on the text has to be compared by len.
  ASSERT_EQ(string_appendn(&str, "ab\0cd", 5), nullptr);
  want.append("ab\0cd", 5);
  EXPECT_EQ(std::string(str.buf, str.len), want);
  EXPECT_EQ(str.buf[str.len], '\0');
  // len must stay below max, because the terminator at buf[len] needs a byte of its own.
  EXPECT_LT(str.len, str.max);

  ASSERT_EQ(string_set(&str, "fresh"), nullptr);
  EXPECT_EQ(std::string(str.buf, str.len), "fresh");
  string_clear(&str);
  EXPECT_EQ(str.buf, nullptr);
  EXPECT_EQ(str.len, 0);
}

TEST(String, AppendsAPieceOfItself) {
  STRING str;
  string_init(&str);
  ASSERT_EQ(string_append(&str, "0123456789"), nullptr);
  // Each round doubles the text, 10 * 2^6 = 640. The source lies in the buffer that grows, so a
  // move during growth must not leave the copy reading the old block.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(string_appendn(&str, str.buf, str.len), nullptr);
  EXPECT_EQ(str.len, 640);
  EXPECT_EQ(std::string(str.buf + 630), "0123456789");
  // The source is the last five characters of the buffer being overwritten; emptying it before the
  // copy would lose them.
  ASSERT_EQ(string_set(&str, str.buf + 635), nullptr);
  EXPECT_STREQ(str.buf, "56789");
  string_clear(&str);
}

TEST(String, FailedGrowthLeavesTheStringAsItWas) {
  AllocGuard guard;
  STRING str;
  string_init(&str);
  ASSERT_EQ(string_append(&str, "keep"), nullptr);
  std::string big(1000, 'b');
  kel_alloc_fail_at(1, 1);
  KELERR *err = string_append(&str, big.c_str());
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  err = string_appendf(&str, "%s", big.c_str());
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  err = string_set(&str, big.c_str());
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  // This one reports failure as a plain null, not as an error object.
  EXPECT_EQ(sprintf_alloc("%d", 5), nullptr);
  kel_alloc_fail_at(0, 0);
  EXPECT_EQ(std::string(str.buf, str.len), "keep");

  // Growth past INT_MAX is refused before any arithmetic can overflow.
  str.len = INT_MAX - 2;
  // INT_MAX - 2 + 3 is one past INT_MAX. The length is forged while the buffer is still small, so
  // the refusal must come before any byte is written.
  err = string_appendn(&str, "abc", 3);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  // Restores the true length of "keep" before the string is used again.
  str.len = 4;
  err = string_appendn(&str, "x", -1);
  EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT));
  string_clear(&str);
}

TEST(String, SprintfAlloc) {
  char *text = sprintf_alloc("%s-%05d", "id", 42);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "id-00042");
  free(text);
  std::string big(5000, 'z');
  text = sprintf_alloc("<%s>", big.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "<" + big + ">");
  free(text);
}

TEST(UList, AppendGetAndBounds) {
  ULIST *ul = nullptr;
  ASSERT_EQ(uListInit(&ul, 0, 0), nullptr);
  static int items[100];
  for (int &item : items) ASSERT_EQ(uListAppend(ul, &item), nullptr);
  EXPECT_EQ(uListLength(ul), 100);
  void *item = nullptr;
  ASSERT_EQ(uListGet(ul, 99, &item), nullptr);
  EXPECT_EQ(item, &items[99]);
  for (int bad : {-1, 100, INT_MAX, INT_MIN}) {
    // Reset in each round, to show that a refused index leaves the caller's variable untouched.
    item = &items[0];
    KELERR *err = uListGet(ul, bad, &item);
    EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT)) << bad;
    EXPECT_EQ(item, &items[0]);
  }
  ASSERT_EQ(uListDestroy(&ul), nullptr);
  EXPECT_EQ(ul, nullptr);

  KELERR *err = uListInit(&ul, 4, 1);
  EXPECT_TRUE(kerr_handle(&err, KERR_ASSERT));
  EXPECT_EQ(ul, nullptr);
}

TEST(UList, DestroyFuncReleasesEveryItem) {
  ULIST *ul = nullptr;
  ASSERT_EQ(uListInit(&ul, 1, 0), nullptr);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(uListAppend(ul, sprintf_alloc("%d", i)), nullptr);
  // A null item is allowed, and free accepts null, so the release function can be called on it.
  ASSERT_EQ(uListAppend(ul, nullptr), nullptr);
  ASSERT_EQ(uListDestroyFunc(&ul, free), nullptr);  // leaks show under ASan
  EXPECT_EQ(ul, nullptr);
}

TEST(UList, FailedGrowthKeepsTheList) {
  AllocGuard guard;
  ULIST *ul = nullptr;
  ASSERT_EQ(uListInit(&ul, 1, 0), nullptr);
  int x = 0;
  ASSERT_EQ(uListAppend(ul, &x), nullptr);
  // Fails a single allocation, so the append after the error can grow the list and bring it to 2.
  kel_alloc_fail_at(1, 0);
  KELERR *err = uListAppend(ul, &x);
  EXPECT_TRUE(kerr_handle(&err, KERR_NOMEM));
  EXPECT_EQ(uListLength(ul), 1);
  EXPECT_EQ(uListAppend(ul, &x), nullptr);
  EXPECT_EQ(uListLength(ul), 2);
  uListDestroy(&ul);
}

}  // namespace
