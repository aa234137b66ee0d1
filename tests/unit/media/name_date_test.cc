#include "media/name_date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qn {
namespace {

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC

std::string shown(const std::optional<CivilTime>& t) {
  if (!t) return "none";
  char s[32];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day, t->hour,
                t->minute, t->second);
  return s;
}

TEST(NameDate, TheNamesPhonesCamerasAndMessengersMakeGiveTheirDate) {
  const struct {
    const char* name;
    const char* date;
  } cases[] = {
      {"IMG-20191006-WA0002.jpg", "2019-10-06 00:00:00"},
      {"VID-20191006-WA0003.mp4", "2019-10-06 00:00:00"},
      {"IMG_20200827_231612.jpg", "2020-08-27 23:16:12"},
      {"IMG_20200827_231612_HDR.jpg", "2020-08-27 23:16:12"},
      {"img_20200827_231612.jpg", "2020-08-27 23:16:12"},
      {"VID_20210715_183000.mp4", "2021-07-15 18:30:00"},
      {"PXL_20220301_101500123.jpg", "2022-03-01 10:15:00"},
      {"PXL_20220301_101500123.MP.jpg", "2022-03-01 10:15:00"},
      {"PANO_20180812_153012.jpg", "2018-08-12 15:30:12"},
      {"MVIMG_20190603_101010.jpg", "2019-06-03 10:10:10"},
      {"Screenshot_20230815-101500.png", "2023-08-15 10:15:00"},
      {"Screenshot_20230815_101500_Settings.jpg", "2023-08-15 10:15:00"},
      {"Screenshot_2023-08-15-10-15-00-123_com.example.app.jpg", "2023-08-15 10:15:00"},
      {"Screenshot 2023-08-15 at 10.15.00.png", "2023-08-15 00:00:00"},
      {"Screen Shot 2020-01-02 at 3.04.05 PM.png", "2020-01-02 00:00:00"},
      {"signal-2021-03-04-101500.jpg", "2021-03-04 10:15:00"},
      {"photo_2021-03-04_10-15-00.jpg", "2021-03-04 10:15:00"},
      {"WhatsApp Image 2021-03-04 at 10.15.00.jpeg", "2021-03-04 00:00:00"},
      {"20190706_142810.jpg", "2019-07-06 14:28:10"},
      {"2019-07-06 14.28.10.jpg", "2019-07-06 14:28:10"},
      {"IMG_20000229_000000.jpg", "2000-02-29 00:00:00"},  // a leap day of a century's leap year
      {"IMG_20251231_235959.jpg", "2025-12-31 23:59:59"},  // the day before now
      {"IMG_20260102_080000.jpg", "2026-01-02 08:00:00"},  // tomorrow somewhere east
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(name_date(c.name, kNow)), c.date);
  }
}

// Impossible dates, dates before 1990 or after tomorrow, and names that only look alike.
TEST(NameDate, ImpossibleEarlyFutureAndLookAlikeNamesGiveNone) {
  const char* const names[] = {
      "IMG_20190230_101010.jpg",  // 30 February
      "IMG_20190229_101010.jpg",  // 29 February of a common year
      "IMG_19000229_101010.jpg",  // 1900 was no leap year (and is too early)
      "IMG_20191301_101010.jpg",  // month 13
      "IMG_20190100_101010.jpg",  // day 0
      "IMG_20190101_241010.jpg",  // hour 24
      "IMG_20190101_106010.jpg",  // minute 60
      "IMG_19891231_235959.jpg",  // before 1990
      "IMG_20260105_101010.jpg",  // days after now
      "IMG_29991231_101010.jpg",
      "IMG_1234.jpg",             // a camera's counter
      "IMG_20190101.jpg",         // no time where the pattern has one
      "IMG_2019010_101010.jpg",   // a digit short
      "IMG-20191006-XX0002.jpg",  // not the messenger's mark
      "DSC_20190101_101010.jpg",  // a prefix no pattern has
      "holiday 2019-07-06.jpg",   // a date, but not at the start
      "12345678_123456.jpg",      // digits, but month 56
      "",
      "IMG_",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown(name_date(name, kNow)), "none");
  }
}

}  // namespace
}  // namespace qn
