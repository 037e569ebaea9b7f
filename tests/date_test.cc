// Date export into the tree and comparison of HTTP dates.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cgi/date.h"

namespace {

// 2005-01-02 (a Sunday) 00:00:00 UTC.
const time_t kSunday2005 = 1104624000;

// Collects the direct children of prefix. The map sorts them by name, so the order of writing is
// lost and has to be tested separately. A node without a value reads "(null)", which keeps it
// apart from an empty one.
std::map<std::string, std::string> fields(HDF *hdf, const char *prefix) {
  std::map<std::string, std::string> out;
  for (HDF *c = hdf_obj_child(hdf_get_obj(hdf, prefix)); c;
       c = hdf_obj_next(c))
    out[hdf_obj_name(c)] = hdf_obj_value(c) ? hdf_obj_value(c) : "(null)";
  return out;
}

// Each test gets a fresh tree, but the cases inside a test share it, so every export after the
// first writes over the fields of the one before.
class DateExportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hdf_init(&hdf_), nullptr); }
  void TearDown() override { hdf_destroy(&hdf_); }
  HDF *hdf_ = nullptr;
};

TEST_F(DateExportTest, ExportAtHours0_12_23) {
  struct Case {
    int seconds;  // after kSunday2005
    const char *h24, *hour, *am, *min, *sec;
  };
  // The hours are where a 12-hour clock goes wrong: 0 gives "12" with am 1, 12 gives "12" with am
  // 0, and 23 gives "11". The first row is 309 seconds after midnight, 00:05:09. In the last row
  // "hour" is "9" without the zero that "24hour" has.
  const Case cases[] = {
      {5 * 60 + 9, "00", "12", "1", "05", "09"},
      {12 * 3600, "12", "12", "0", "00", "00"},
      {23 * 3600 + 59 * 60 + 59, "23", "11", "0", "59", "59"},
      {9 * 3600, "09", "9", "1", "00", "00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.h24);
    ASSERT_EQ(export_date_time_t(hdf_, "Date", "UTC", kSunday2005 + c.seconds),
              nullptr);
    const std::map<std::string, std::string> want = {
        {"sec", c.sec},  {"min", c.min},   {"24hour", c.h24},
        {"hour", c.hour}, {"am", c.am},    {"mday", "2"},
        {"mon", "1"},    {"year", "2005"}, {"2yr", "05"},
        {"wday", "0"},   {"tzoffset", "+0000"}};
    // Comparing whole maps also catches a field that is missing or one too many.
    EXPECT_EQ(fields(hdf_, "Date"), want);
  }
  // Fields are written in this order, under a node created empty.
  std::string order;
  // This runs after four exports, so a name that appeared twice would show that a repeated export
  // adds nodes instead of updating them.
  for (HDF *c = hdf_obj_child(hdf_get_obj(hdf_, "Date")); c;
       c = hdf_obj_next(c))
    order += std::string(hdf_obj_name(c)) + " ";
  EXPECT_EQ(order, "sec min 24hour hour am mday mon year 2yr wday tzoffset ");
  // The null default tells a node that exists with an empty value from one that is absent.
  EXPECT_STREQ(hdf_get_value(hdf_, "Date", nullptr), "");
}

// The zones cover offsets with a half hour and a change of day. St. John's is 3:30 behind, so
// 12:00 becomes 08:30; Kiritimati is 14 hours ahead, so it is 02:00 on the 3rd, a Monday, and wday
// goes from 0 to 1.
TEST_F(DateExportTest, ExportInZones) {
  struct Case {
    const char *zone;
    const char *h24, *min, *mday, *wday, *tzoffset;
  };
  // 2005-01-02 12:00:00 UTC in each zone (all in winter time).
  const Case cases[] = {
      {"Asia/Kolkata", "17", "30", "2", "0", "+0530"},
      {"UTC", "12", "00", "2", "0", "+0000"},
      {"EST", "07", "00", "2", "0", "-0500"},
      {"America/New_York", "07", "00", "2", "0", "-0500"},
      {"America/St_Johns", "08", "30", "2", "0", "-0330"},
      {"Pacific/Kiritimati", "02", "00", "3", "1", "+1400"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.zone);
    ASSERT_EQ(export_date_time_t(hdf_, "Page.When", c.zone, kSunday2005 + 43200),
              nullptr);
    // The default is an empty string, so a missing field fails the comparison with its expected
    // text.
    EXPECT_STREQ(hdf_get_value(hdf_, "Page.When.24hour", ""), c.h24);
    EXPECT_STREQ(hdf_get_value(hdf_, "Page.When.min", ""), c.min);
    EXPECT_STREQ(hdf_get_value(hdf_, "Page.When.mday", ""), c.mday);
    EXPECT_STREQ(hdf_get_value(hdf_, "Page.When.wday", ""), c.wday);
    EXPECT_STREQ(hdf_get_value(hdf_, "Page.When.tzoffset", ""), c.tzoffset);
  }
}

// Exporting into a node that is already there must leave its value and its other children alone
// and only add the date fields.
TEST_F(DateExportTest, ExportKeepsExistingNode) {
  ASSERT_EQ(hdf_set_value(hdf_, "D", "kept"), nullptr);
  ASSERT_EQ(hdf_set_value(hdf_, "D.other", "x"), nullptr);
  // Zeroed first, so the fields not set below have defined values when they are exported.
  struct tm t {};
  t.tm_year = 99;  // 1999: "2yr" is "99"
  // tm_mon counts from 0, so 11 is exported as "12".
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_wday = 5;
  t.tm_hour = 13;
  ASSERT_EQ(export_date_tm(hdf_, "D", &t), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf_, "D", nullptr), "kept");
  EXPECT_STREQ(hdf_get_value(hdf_, "D.other", nullptr), "x");
  EXPECT_STREQ(hdf_get_value(hdf_, "D.mon", nullptr), "12");
  EXPECT_STREQ(hdf_get_value(hdf_, "D.year", nullptr), "1999");
  EXPECT_STREQ(hdf_get_value(hdf_, "D.2yr", nullptr), "99");
  EXPECT_STREQ(hdf_get_value(hdf_, "D.hour", nullptr), "1");
}

TEST_F(DateExportTest, ExportFailuresArePassedOn) {
  // The empty name between the two dots makes the path invalid, and the tree's error must reach
  // the caller.
  KELERR *err = export_date_time_t(hdf_, "a..b", "UTC", kSunday2005);
  EXPECT_TRUE(kerr_match(err, KERR_ASSERT));
  kerr_ignore(&err);

  // Every allocation in turn fails; the error comes back and nothing leaks.
  for (long k = 1;; k++) {
    // A new tree for every k, so that nodes left by an earlier, half-finished export do not change
    // the number of allocations.
    HDF *h = nullptr;
    ASSERT_EQ(hdf_init(&h), nullptr);
    // Armed only around the export: hdf_init comes before it, and the hook is off again before the
    // tree is destroyed.
    kel_alloc_fail_at(k, 0);
    err = export_date_time_t(h, "X.Y", "UTC", kSunday2005);
    kel_alloc_fail_at(0, 0);
    hdf_destroy(&h);
    // Success means that k is past the last allocation, so every one of them has failed once.
    if (err == nullptr) break;
    EXPECT_TRUE(kerr_match(err, KERR_NOMEM)) << "allocation " << k;
    kerr_ignore(&err);
    // Ends the test if the export keeps failing however large k gets.
    ASSERT_LT(k, 1000);
  }
}

// The result counts from 0, as tm_mon does. Case and length must match exactly, and anything else,
// a null pointer included, gives -1.
TEST(FindMonth, ExactNamesOnly) {
  const std::pair<const char *, int> cases[] = {
      {"Jan", 0}, {"Jun", 5}, {"Nov", 10}, {"Dec", 11}, {"nov", -1},
      {"NOV", -1}, {"November", -1}, {"No", -1}, {"", -1}, {nullptr, -1}};
  for (const auto &[mon, want] : cases)
    EXPECT_EQ(find_month(mon), want) << (mon ? mon : "(null)");
}

// Takes the full year but a month counted from 0: moment(1994, 10, 6, ...) is 6 November 1994. The
// weekday stays 0 whatever the date is.
struct tm moment(int year, int mon, int mday, int hour, int min, int sec) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// The example moment of RFC 2616 section 3.3.1 in its three forms.
TEST(LaterThan, ThreeHttpForms) {
  const char *forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT",
                         "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994"};
  struct Case {
    struct tm tm;
    int want;
  };
  // The result is 1 when the date is at or after tm, and 0 when tm is later. Larger units must
  // decide first: 08:50:00 is later than 08:49:37 despite its smaller second, and 30 October
  // 23:59:59 is earlier than 6 November although its day and hour are larger.
  const Case cases[] = {
      {moment(1994, 10, 6, 8, 49, 37), 1},   // same moment
      {moment(1994, 10, 6, 8, 49, 36), 1},   // a second earlier
      {moment(1994, 10, 6, 8, 49, 38), 0},   // a second later
      {moment(1994, 10, 6, 8, 50, 0), 0},    // later minute, smaller second
      {moment(1994, 9, 30, 23, 59, 59), 1},  // earlier month
      {moment(1995, 0, 1, 0, 0, 0), 0},      // later year
  };
  for (const char *date : forms) {
    for (const auto &c : cases) {
      // later_than takes a pointer to a non-const tm, so it gets a copy of the const case.
      struct tm t = c.tm;
      EXPECT_EQ(later_than(&t, date), c.want)
          << date << " vs " << asctime(&t);
    }
  }
}

TEST(LaterThan, EdgeCases) {
  struct Case {
    const char *name;
    const char *date;
    struct tm tm;
    int want;
  };
  // Rows in pairs pin down the moment that was read: for year 69, 1 at 08:49:37 in 2069 and 0 a
  // second later leave only that second. Years from 70 on fall in the 1900s. Text with no readable
  // date gives 0 even against 1990.
  const Case cases[] = {
      {"yy69_is_2069", "Thursday, 06-Nov-69 08:49:37 GMT",
       moment(2069, 10, 6, 8, 49, 37), 1},
      {"yy69_second_later", "Thursday, 06-Nov-69 08:49:37 GMT",
       moment(2069, 10, 6, 8, 49, 38), 0},
      {"yy70_is_1970", "Friday, 06-Nov-70 08:49:37 GMT",
       moment(1970, 10, 6, 8, 49, 37), 1},
      {"yy70_second_later", "Friday, 06-Nov-70 08:49:37 GMT",
       moment(1970, 10, 6, 8, 49, 38), 0},
      {"rfc850_missing_year_is_2000", "Monday, 06-Nov 08:49:37",
       moment(2000, 10, 6, 8, 49, 37), 1},
      {"rfc850_short_month", "Monday, 06-No", moment(2000, 10, 6, 0, 0, 0), 0},
      {"lower_case_month", "Sun, 06 nov 1994 08:49:37 GMT",
       moment(1994, 10, 6, 8, 49, 37), 0},
      {"no_space", "Sun,06-Nov-1994", moment(1990, 0, 1, 0, 0, 0), 0},
      {"empty", "", moment(1990, 0, 1, 0, 0, 0), 0},
      {"space_at_end", "Sun ", moment(1990, 0, 1, 0, 0, 0), 0},
      {"one_char_after_space", "Sun 6", moment(1990, 0, 1, 0, 0, 0), 0},
      {"extra_white_space", "Sun,  \t 06 Nov 1994 08:49:37 GMT",
       moment(1994, 10, 6, 8, 49, 37), 1},
      {"unreadable_fields", "x y", moment(1990, 0, 1, 0, 0, 0), 0},
  };
  for (const auto &c : cases) {
    struct tm t = c.tm;
    // A heap copy of exactly the text's bytes, so that reading past its end
    // shows up under the address sanitizer.
    std::vector<char> date(c.date, c.date + strlen(c.date) + 1);
    EXPECT_EQ(later_than(&t, date.data()), c.want) << c.name;
  }
}

}  // namespace
