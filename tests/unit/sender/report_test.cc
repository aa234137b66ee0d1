// What the user reads: sizes, times, the per-file lines, the progress line and the summary.
#include <gtest/gtest.h>

#include <string>

#include "sender/report.h"

namespace qn {
namespace {

TEST(SenderReport, BytesInBinaryUnitsWithThreeDigits) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      // clang-format off
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},   {10 * 1024, "10.0 KiB"},  {1048575, "1.00 MiB"},  // not "1024 KiB"
      {1048576, "1.00 MiB"}, {157286400, "150 MiB"},   {1073741824, "1.00 GiB"},
      {5LL << 40, "5.00 TiB"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

TEST(SenderReport, DurationsAsClockTimes) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0:00"},     {7, "0:07"},       {59, "0:59"},      {60, "1:00"}, {754, "12:34"},
               {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {-5, "0:00"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(SenderReport, OneLinePerFile) {
  struct Case {
    FileResult r;
    const char* line;
  } cases[] = {
      // clang-format off
      {{FileStatus::sent, "", 0, 900}, "d/IMG 1.jpg: sent"},
      {{FileStatus::sent, "", 500, 900}, "d/IMG 1.jpg: sent, resumed at 500 of 900 bytes"},
      {{FileStatus::already_there, "", 0, 900}, "d/IMG 1.jpg: already there"},
      {{FileStatus::would_send, "", 0, 900}, "d/IMG 1.jpg: would send"},
      {{FileStatus::failed, "the PC answered: ERR bad file name", 0, 900},
       "d/IMG 1.jpg: failed: the PC answered: ERR bad file name"},
      {{FileStatus::skipped, "symbolic link, not followed", 0, 0},
       "d/IMG 1.jpg: skipped: symbolic link, not followed"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(file_line("d/IMG 1.jpg", c.r), c.line);
}

TEST(SenderReport, ProgressLineFitsTheTerminal) {
  ProgressState base;
  base.files_done = 12;
  base.files_total = 50;
  base.bytes_done = 3565158;    // 3.4 MiB
  base.bytes_total = 20971520;  // 20 MiB
  base.current = "IMG_0001.jpg";
  struct Case {
    const char* what;
    std::int64_t elapsed_ms;
    std::int64_t rate_bytes;
    std::string current;
    int columns;
    std::string line;
  } cases[] = {
      // clang-format off
      {"no rate in the first second", 500, 1000000, "IMG_0001.jpg", 200,
       "12/50 files  3.40 MiB of 20.0 MiB  IMG_0001.jpg"},
      {"rate and ETA", 2000, 3565158, "IMG_0001.jpg", 200,
       "12/50 files  3.40 MiB of 20.0 MiB  1.70 MiB/s  ETA 0:10  IMG_0001.jpg"},
      {"nothing sent yet: no rate", 5000, 0, "", 200, "12/50 files  3.40 MiB of 20.0 MiB"},
      {"cut one short of the width", 2000, 3565158, "IMG_0001.jpg", 30, "12/50 files  3.40 MiB of 20.0"},
      {"a name is cut by characters, not bytes", 500, 0, "Grüße.jpg", 39,
       "12/50 files  3.40 MiB of 20.0 MiB  Grü"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressState p = base;
    p.elapsed_ms = c.elapsed_ms;
    p.rate_bytes = c.rate_bytes;
    p.current = c.current;
    EXPECT_EQ(progress_line(p, c.columns), c.line);
  }
}

TEST(SenderReport, Summary) {
  struct Case {
    Totals t;
    bool dry_run;
    const char* line;
  } cases[] = {
      // clang-format off
      {{3, 47, 0, 0, 0, 12897485, 2400}, false, "sent 3, already there 47, failed 0; 12.3 MiB in 0:02"},
      {{0, 0, 0, 2, 1, 0, 61000}, false, "sent 0, already there 0, failed 2 (skipped 1); 0 B in 1:01"},
      {{0, 47, 3, 0, 0, 12897485, 100}, true, "would send 3, already there 47, failed 0; 12.3 MiB to send"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(summary_line(c.t, c.dry_run), c.line);
}

}  // namespace
}  // namespace qn
