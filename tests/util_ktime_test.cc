// Clock, time zones and warnings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "util/kel_util.h"

namespace {

TEST(Ktime, TimefIsNowWithFractions) {
  double a = ke_timef();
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
  kel_time_expand(kWinter + 180 * 86400, "America/New_York", &summer);
  EXPECT_EQ(kel_tz_offset(&summer), -14400);
}

TEST(Ktime, ProcessZoneIsRestored) {
  for (const char *before : {"Asia/Kolkata", static_cast<const char *>(nullptr)}) {
    if (before)
      setenv("TZ", before, 1);
    else
      unsetenv("TZ");
    tzset();
    struct tm tm {};
    kel_time_expand(kWinter, "America/New_York", &tm);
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
  EXPECT_EQ(local.tm_gmtoff, 19800);
  unsetenv("TZ");
  tzset();
}

TEST(Ktime, WarnWritesOneLine) {
  testing::internal::CaptureStderr();
  ke_warn("disk %s at %d%%", "full", 99);
  ke_warn("already ends\n");
  std::string longer(2000, 'w');
  ke_warn("%s", longer.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "disk full at 99%\nalready ends\n" + longer + "\n");
}

}  // namespace
