// Clock, time zones and warnings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "util/kel_util.h"

namespace {

// Tests the clock, the conversion of one fixed instant into several zones, and the warning writer
// with its escapes and its limit. Conversion must leave the process's own zone as it was, both in
// TZ and in the C library's state, so one test sets TZ, calls tzset and looks at both afterwards.
// The warning count carries over between calls, so each warning test starts with a reset and then
// compares all that reaches stderr.
TEST(Ktime, TimefIsNowWithFractions) {
  double a = ke_timef();
  // time() drops the fraction and the second may turn between the two reads, hence the tolerance.
  EXPECT_NEAR(a, static_cast<double>(time(nullptr)), 2.0);
  double b = ke_timef();
  EXPECT_GE(b, a);
}

// 2024-01-15 12:00:00 UTC.
constexpr time_t kWinter = 1705320000;

TEST(Ktime, ExpandInNamedZones) {
  struct ZoneCase {
    const char *zone;
    long offset;
    int hour;
    int min;
  };
  // 19800 is 5 * 3600 + 30 * 60, which moves 12:00 to 17:30. In a POSIX zone string the sign
  // counts westward, so "IST-5:30" lies east of UTC.
  const ZoneCase cases[] = {
      {"UTC", 0, 12, 0},
      {"Asia/Kolkata", 19800, 17, 30},
      {"America/New_York", -18000, 7, 0},
      {"IST-5:30", 19800, 17, 30},
  };
  for (const ZoneCase &c : cases) {
    struct tm tm {};
    kel_time_expand(kWinter, c.zone, &tm);
    EXPECT_EQ(kel_tz_offset(&tm), c.offset) << c.zone;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.zone;
    EXPECT_EQ(tm.tm_min, c.min) << c.zone;
    EXPECT_EQ(tm.tm_mday, 15) << c.zone;
    EXPECT_EQ(tm.tm_year, 124) << c.zone;
  }
  struct tm summer {};
  // 180 days later is in July, when New York is on daylight time: -4 * 3600 = -14400.
  kel_time_expand(kWinter + 180 * 86400, "America/New_York", &summer);
  EXPECT_EQ(kel_tz_offset(&summer), -14400);
}

TEST(Ktime, ProcessZoneIsRestored) {
  // The null round starts with TZ unset; it must end up unset again, not set to some value.
  for (const char *before : {"Asia/Kolkata", static_cast<const char *>(nullptr)}) {
    if (before)
      setenv("TZ", before, 1);
    else
      unsetenv("TZ");
    tzset();
    struct tm tm {};
    kel_time_expand(kWinter, "America/New_York", &tm);
    // Shows that the other zone was really used; without this an unchanged TZ would prove nothing.
    EXPECT_EQ(kel_tz_offset(&tm), -18000);
    const char *after = getenv("TZ");
    if (before) {
      ASSERT_NE(after, nullptr);
      EXPECT_STREQ(after, before);
    } else {
      EXPECT_EQ(after, nullptr);
    }
  }
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  struct tm local {};
  kel_time_expand(kWinter, "", &local);
  EXPECT_EQ(kel_tz_offset(&local), 19800);
  kel_time_expand(kWinter, nullptr, &local);
  EXPECT_EQ(kel_tz_offset(&local), 19800);
  // localtime_r sees the restored zone too.
  kel_time_expand(kWinter, "UTC", &local);
  time_t t = kWinter;
  localtime_r(&t, &local);
  // localtime_r need not read TZ again by itself, so this fails if the variable is put back
  // without a tzset.
  EXPECT_EQ(local.tm_gmtoff, 19800);
  unsetenv("TZ");
  tzset();
}

TEST(Ktime, WarnWritesOneLine) {
  // Comes before the capture because a reset may print a line about warnings left out earlier.
  ke_warn_reset(-1);
  testing::internal::CaptureStderr();
  ke_warn("disk %s at %d%%", "full", 99);
  ke_warn("already ends\n");
  std::string longer(2000, 'w');
  ke_warn("%s", longer.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "disk full at 99%\nalready ends\n" + longer + "\n");
}

// A warning is one line whatever its text holds: control bytes and
// backslashes come out as escapes, so request text cannot forge lines.
struct WarnEscapeCase {
  const char *text;
  const char *line;  // without its line feed
};

// One line feed at the end is taken as the end of the line and not escaped, so "two\n\n" keeps its
// first one as an escape. Bytes from 0x80 up pass unchanged.
const WarnEscapeCase kWarnEscapeCases[] = {
    {"name a\nForged: line", "name a\\nForged: line"},
    {"x\r\ny", "x\\r\\ny"},
    {"t\tu", "t\\tu"},
    {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
    {"back\\slash", "back\\\\slash"},
    {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    {"ends\n", "ends"},
    {"two\n\n", "two\\n"},
};

TEST(Ktime, WarnEscapesControlBytes) {
  ke_warn_reset(-1);
  for (const WarnEscapeCase &c : kWarnEscapeCases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStderr();
    ke_warn("%s", c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.line) + "\n");
  }
  // A long text is escaped whole.
  std::string longer(3000, '\n');
  testing::internal::CaptureStderr();
  // The "!" keeps the last of the 3000 line feeds from being the end of the text, so each one must
  // come out as two characters.
  ke_warn("%s!", longer.c_str());
  std::string want;
  for (int i = 0; i < 3000; i++) want += "\\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), want + "!\n");
}

TEST(Ktime, WarningsStopAtTheLimitAndTheResetCountsTheRest) {
  // With a limit of 3, w3 and w4 are dropped and the next reset reports 2. The limits of 1 and 0
  // drop one warning each, and the reset after each reports it. -1 sets no limit.
  ke_warn_reset(3);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; i++) ke_warn("w%d", i);
  ke_warn_reset(1);
  ke_warn("next run");
  ke_warn("left out");
  ke_warn_reset(0);
  ke_warn("none allowed");
  ke_warn_reset(-1);
  ke_warn_reset(-1);  // nothing left out: no line
  for (int i = 0; i < 20; i++) ke_warn("u");
  std::string out = testing::internal::GetCapturedStderr();
  std::string unlimited;
  for (int i = 0; i < 20; i++) unlimited += "u\n";
  EXPECT_EQ(out,
            "w0\nw1\nw2\n2 more warnings left out\nnext run\n1 more warning left out\n"
            "1 more warning left out\n" + unlimited);
}

}  // namespace
