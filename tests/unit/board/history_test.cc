#include "board/history.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/log_lines.h"
#include "board/board.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

constexpr std::uint64_t kStart = 1'000'000'000;  // a multiple of the ten seconds

TEST(ByteBuckets, SeriesPerTenSecondsWithGapsAndAge) {
  ByteBuckets b;
  b.add(kStart + 1'000, 100);
  b.add(kStart + 9'999, 50);   // the same ten seconds
  b.add(kStart + 10'000, 7);   // the next
  b.add(kStart + 40'000, 3);   // after two empty ones
  b.add(kStart + 40'000, 0);   // nothing is nothing
  b.add(kStart + 40'000, -5);  // and never less
  auto s = b.series(kStart + 45'000);
  ASSERT_EQ(s.size(), kChartBuckets);
  EXPECT_EQ(s[kChartBuckets - 1], 3);
  EXPECT_EQ(s[kChartBuckets - 2], 0);
  EXPECT_EQ(s[kChartBuckets - 3], 0);
  EXPECT_EQ(s[kChartBuckets - 4], 7);
  EXPECT_EQ(s[kChartBuckets - 5], 150);
  std::int64_t sum = 0;
  for (std::int64_t v : s) sum += v;
  EXPECT_EQ(sum, 160);

  // A quarter hour on, the first ten seconds have left the chart; a cell used again for a
  // later ten seconds starts from nothing.
  const std::uint64_t later = kStart + kChartBuckets * kChartBucketMs;
  s = b.series(later);
  EXPECT_EQ(s[0], 7) << "the oldest shown is the ten seconds after the first";
  b.add(later + 1, 1);
  s = b.series(later + 1);
  EXPECT_EQ(s[kChartBuckets - 1], 1) << "what the cell held for 15 minutes ago is gone";
  // An hour of silence: all empty, though the cells still hold old rounds.
  for (std::int64_t v : b.series(later + 3'600'000)) EXPECT_EQ(v, 0);
}

TEST(SavedLines, ParsedOnlyWhenWhole) {
  struct Row {
    const char* line;
    bool saved;
    const char* phone;
    const char* path;
    std::int64_t size;
  } rows[] = {
      {"2026-12-20 10:00:00  Pixel-7: saved /srv/p/Pixel-7/IMG.jpg (1234 bytes)", true, "Pixel-7",
       "/srv/p/Pixel-7/IMG.jpg", 1234},
      {"2026-12-20 10:00:00  a_b: saved C:\\p\\a_b\\x (1).jpg (0 bytes)", true, "a_b",
       "C:\\p\\a_b\\x (1).jpg", 0},
      {"2026-12-20 10:00:00  Pixel-7: saved /srv/x.jpg (12", false, "", "", 0},
      {"2026-12-20 10:00:00  Pixel-7: saved /srv/x.jpg (12x bytes)", false, "", "", 0},
      {"2026-12-20 10:00:00  Pixel-7 connected from 10.0.0.2", false, "", "", 0},
      {"2026-12-20 10:00:00  cfg: ignored section x y", false, "", "", 0},
      {"2026-12-20 10:00:00  a b: saved /x (1 bytes)", false, "", "", 0},
      {"2026-12-20 10:00:00 Pixel-7: saved /x (1 bytes)", false, "", "", 0},
      {"2026-13-20 10:00:00  Pixel-7: saved /x (1 bytes)", false, "", "", 0},
      {"garbage", false, "", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::optional<SavedLine> got = parse_saved_line(r.line);
    ASSERT_EQ(got.has_value(), r.saved);
    if (!got) continue;
    EXPECT_EQ(got->phone, r.phone);
    EXPECT_EQ(got->path, r.path);
    EXPECT_EQ(got->size, r.size);
    EXPECT_EQ(got->time.hour, 10);
  }
  EXPECT_EQ(civil_seconds_between({2026, 12, 31, 23, 59, 0}, {2027, 1, 1, 0, 1, 0}), 120);
}

// An identical upload that was not stored again counts as it did when it was logged as
// saved: the file that stayed stands for it, with that file's size, marked a duplicate.
TEST(SavedLines, AnAlreadyStoredLineStandsForTheFileThatStayed) {
  test::TempDir tmp;
  const std::string kept = tmp.join("IMG (2).jpg");
  ASSERT_TRUE(test::write_file(kept, std::string(321, 'x')));
  struct Row {
    std::string line;
    bool taken;
    std::string path;
    std::int64_t size;
  } rows[] = {
      {"2026-12-20 10:00:00  Pixel-7: IMG.jpg is already stored as " + kept + ", not stored again",
       true, kept, 321},
      {"2026-12-20 10:00:00  Pixel-7: a is already stored as b is already stored as " + kept +
           ", not stored again",
       true, "b is already stored as " + kept, 0},
      {"2026-12-20 10:00:00  Pixel-7: IMG.jpg is already stored as /gone/IMG.jpg, not stored again",
       true, "/gone/IMG.jpg", 0},
      {"2026-12-20 10:00:00  Pixel-7: IMG.jpg is already stored as /x.jpg, not stored", false, "",
       0},
      {"2026-12-20 10:00:00  Pixel 7: IMG.jpg is already stored as /x.jpg, not stored again", false,
       "", 0},
      {"2026-12-20 10:00:00  Pixel-7: is already stored as /x.jpg, not stored again", false, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::optional<SavedLine> got = parse_saved_line(r.line);
    ASSERT_EQ(got.has_value(), r.taken);
    if (!got) continue;
    EXPECT_TRUE(got->duplicate);
    EXPECT_EQ(got->phone, "Pixel-7");
    EXPECT_EQ(got->path, r.path);
    EXPECT_EQ(got->size, r.size);
  }
  // Written and read in one place.
  const std::string m = already_stored_message("p", "n.jpg", kept);
  const std::optional<AlreadyStoredMessage> back = parse_already_stored_message(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "n.jpg");
  EXPECT_EQ(back->path, kept);
  EXPECT_FALSE(parse_saved_message(m)) << "never read as a saved line";
  EXPECT_EQ(civil_seconds_between({2024, 2, 28, 12, 0, 0}, {2024, 3, 1, 12, 0, 0}), 2 * 86400);
}

// prefix and n (no operator+ on literals, which mingw's -O3 warns about wrongly).
std::string numbered(const char* prefix, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

// The folder the lines name, written as this system writes paths.
std::string in_rx(const std::string& name) {
  const char sep = platform().sys->sys_path_separator();
  std::string path(1, sep);
  path.append("rx").append(1, sep).append("alpha").append(1, sep).append(name);
  return path;
}

std::string saved_line(const char* stamp, const std::string& name, int size) {
  std::string out = stamp;
  out.append("  alpha: saved ").append(in_rx(name)).append(" (");
  out.append(std::to_string(size)).append(" bytes)\r\n");
  return out;
}

TEST(SavedLines, ReadBackwardsWithinTheDayAndTheBound) {
  test::TempDir dir;
  std::string log = saved_line("2026-12-19 09:00:00", "old.jpg", 1);  // more than a day ago
  log += "2026-12-19 11:00:00  listening on 0.0.0.0:8737, folder /rx, 1 phone(s) in cfg\r\n";
  for (int i = 0; i < 3000; ++i) log += saved_line("2026-12-20 09:00:00", numbered("f", i), i);
  log.append("2026-12-20 09:59:00  alpha: saved ").append(in_rx("half"));  // still being written
  const std::string path = dir.join("quill_nest.log");
  ASSERT_TRUE(test::write_file(path, log));
  const CivilTime now{2026, 12, 20, 10, 0, 0};

  std::vector<SavedLine> got = recent_saved_lines(path, now);
  ASSERT_EQ(got.size(), 3000u) << "the day's lines, across many pieces of the read";
  EXPECT_EQ(got.front().path, in_rx("f2999")) << "newest first";
  EXPECT_EQ(got.back().path, in_rx("f0"));

  // Bounded: only the end is read, and the line cut by the bound is not taken.
  got = recent_saved_lines(path, now, 1000);
  EXPECT_GT(got.size(), 5u);
  EXPECT_LT(got.size(), 30u);
  EXPECT_EQ(got.front().path, in_rx("f2999"));
  for (const SavedLine& l : got) EXPECT_EQ(l.path.rfind(in_rx("f"), 0), 0u) << l.path;

  // The log's first line counts too when it is inside the day.
  ASSERT_TRUE(test::write_file(path, saved_line("2026-12-20 08:00:00", "only.jpg", 5)));
  got = recent_saved_lines(path, now);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 5);
  EXPECT_TRUE(recent_saved_lines(dir.join("missing.log"), now).empty());
}

// The board's clock and calendar, moved by the test.
class ClockSys : public ForwardingSys {
 public:
  ClockSys() : ForwardingSys(*os_platform().sys) {}
  CivilTime sys_local_now() noexcept override { return civil; }
  std::uint64_t sys_tick_ms() noexcept override { return tick; }
  std::uint64_t tick = 5'000;  // a fresh boot: less than a day since it
  CivilTime civil{2026, 12, 20, 10, 0, 0};
};

TEST(BoardRestart, TakesBackTheDaysSavesFromTheLog) {
  test::TempDir dir;
  HostDirs d;
  d.data_dir = dir.path();
  d.config_path = dir.join("quill_nest.cfg");
  set_host_dirs(d);
  ClockSys clock;
  Platform p = os_platform();
  p.sys = &clock;
  ScopedPlatform scoped(p);
  Board board;

  // The log was rotated in the night: the day began in the one before.
  std::string rotated = "2026-12-19 09:58:00  gamma connected from 10.0.0.3\r\n";  // too old
  rotated += saved_line("2026-12-19 09:59:00", "yesterday.jpg", 1000);             // 24 h 1 min
  rotated += "2026-12-20 01:59:00  beta connected from 10.0.0.2\r\n";
  rotated += saved_line("2026-12-20 02:00:00", "night.jpg", 300);
  ASSERT_TRUE(test::write_file(dir.join("quill_nest.log.1"), rotated));
  std::string log = "2026-12-20 03:00:00  the log went on from quill_nest.log.1\r\n";
  log += "2026-12-20 09:50:00  alpha connected from 10.0.0.5\r\n";
  log += saved_line("2026-12-20 09:55:00", "a.jpg", 20);
  log += "2026-12-20 09:59:00  alpha connected from 10.0.0.7\r\n";
  log += "2026-12-20 09:59:10  alpha connected from\r\n";  // no address: not a connection
  log += saved_line("2026-12-20 09:59:50", "b.jpg", 4);
  ASSERT_TRUE(test::write_file(dir.join("quill_nest.log"), log));

  status_note_start(board);
  StatusSnapshot s = status_snapshot(board);
  ASSERT_EQ(s.saves.size(), 3u);
  EXPECT_EQ(s.saves[0].name, "b.jpg");
  EXPECT_EQ(s.saves[2].name, "night.jpg");
  EXPECT_EQ(s.saves[0].path, in_rx("b.jpg"));
  EXPECT_FALSE(s.saves[0].stamp.known) << "no such file here";
  // Each phone's last connection of the day, from either log; none older than the day.
  ASSERT_EQ(s.activity.size(), 2u);
  EXPECT_EQ(s.activity[0].name, "alpha");
  EXPECT_EQ(s.activity[0].saved_24h, 3);
  EXPECT_EQ(s.activity[0].bytes_24h, 324);
  EXPECT_EQ(s.activity[0].last_time, "2026-12-20 09:59:00");
  EXPECT_EQ(s.activity[0].last_peer, "10.0.0.7");
  EXPECT_EQ(s.activity[1].name, "beta");
  EXPECT_EQ(s.activity[1].saved_24h, 0);
  EXPECT_EQ(s.activity[1].last_time, "2026-12-20 01:59:00");
  EXPECT_EQ(s.activity[1].last_peer, "10.0.0.2");
  // The chart shows what came in its quarter hour, where it came; the night's is older.
  ASSERT_EQ(s.bytes_per_10s.size(), kChartBuckets);
  EXPECT_EQ(s.bytes_per_10s[kChartBuckets - 2], 4);
  EXPECT_EQ(s.bytes_per_10s[kChartBuckets - 1 - 30], 20);
  std::int64_t shown = 0;
  for (std::int64_t v : s.bytes_per_10s) shown += v;
  EXPECT_EQ(shown, 24);

  // A save after the start goes in front, with a number of its own; a second start in the
  // same run takes nothing again.
  status_note_saved(board, "alpha", "c.jpg", 7, false);
  status_session_close(status_session_open(board, "beta", "10.0.0.9"));
  status_note_start(board);
  s = status_snapshot(board);
  ASSERT_EQ(s.saves.size(), 4u);
  EXPECT_EQ(s.saves[0].name, "c.jpg");
  EXPECT_NE(s.saves[0].entry, s.saves[1].entry);
  EXPECT_EQ(s.activity[0].saved_24h, 4);
  EXPECT_EQ(s.activity[1].last_peer, "10.0.0.9") << "a connection of this run is the last";
  set_host_dirs(HostDirs{});
}

}  // namespace
}  // namespace qn
