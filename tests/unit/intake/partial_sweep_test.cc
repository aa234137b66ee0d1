#include "intake/partial_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "intake/upload.h"
#include "intake_fixture.h"
#include "platform/forwarding.h"

namespace qn {
namespace {

using test::IntakeTest;

constexpr std::int64_t kDay = 24 * 60 * 60;

// The real system with a clock the test sets: the wall clock as an offset from the real
// one, and the monotonic ticks outright.
class ClockSys final : public ForwardingSys {
 public:
  explicit ClockSys(Sys& real) : ForwardingSys(real) {}
  std::int64_t offset_s = 0;
  std::uint64_t tick = 0;

  std::int64_t sys_unix_now() noexcept override { return ForwardingSys::sys_unix_now() + offset_s; }
  std::uint64_t sys_tick_ms() noexcept override { return tick; }
};

class PartialSweepTest : public IntakeTest {
 protected:
  // The phone's partial directory, or a name in it.
  std::string partial_in(const std::string& phone, const std::string& name) const {
    const std::string dir = test::join_path(test::join_path(folder_, phone), ".partial");
    return name.empty() ? dir : test::join_path(dir, name);
  }
  void put(const std::string& phone, const std::string& name, std::size_t bytes) {
    ASSERT_TRUE(
        test::make_dirs_for_test(test::join_path(test::join_path(folder_, phone), ".partial")));
    ASSERT_TRUE(test::write_file(partial_in(phone, name), std::string(bytes, 'p')));
  }
};

const std::string kOld1 = std::string(32, 'a');
const std::string kOld2 = "0123456789abcdef0123456789abcdef";
const std::string kHeld = std::string(32, 'c');

TEST_F(PartialSweepTest, RemovesOnlyPartialFilesUntouchedForThirtyDays) {
  put("pixel", kOld1, 1000);
  put("pixel", kOld2, 24);
  put("pixel", kHeld, 5);
  put("pixel", "notes.txt", 7);           // not a partial file's name
  put("pixel", std::string(32, 'g'), 7);  // not hex digits
  put("pixel", std::string(31, 'd'), 7);  // one digit short
  ASSERT_TRUE(test::make_dirs_for_test(partial_in("pixel", std::string(32, 'e'))));  // a folder
  put("tablet", kOld1, 300);
  ASSERT_TRUE(test::make_dirs_for_test(test::join_path(folder_, "nopartial")));
  ASSERT_TRUE(test::write_file(test::join_path(folder_, "loose file"), "x"));

  Status st;
  File held = platform().fs->fs_open_exclusive(partial_in("pixel", kHeld), st);
  ASSERT_TRUE(held.valid());

  const std::int64_t now = platform().sys->sys_unix_now();
  const struct {
    const char* what;
    std::int64_t at;
    std::vector<std::string> pixel_left;
    std::vector<std::string> log;
  } steps[] = {
      // clang-format off
      {"not yet thirty days", now + 30 * kDay - 60,
       {kOld2, kOld1, kHeld, std::string(31, 'd'), std::string(32, 'e'), std::string(32, 'g'),
        "notes.txt"},
       {}},
      {"thirty days and more", now + 30 * kDay + 60,
       {kHeld, std::string(31, 'd'), std::string(32, 'e'), std::string(32, 'g'), "notes.txt"},
       {"pixel: removed 2 unfinished upload(s) untouched for 30 days (1024 bytes)",
        "tablet: removed 1 unfinished upload(s) untouched for 30 days (300 bytes)"}},
  };
  // clang-format on
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const std::size_t logged = log().size();
    sweep_stale_partials(folder_, s.at);
    EXPECT_EQ(test::list_dir(partial_in("pixel", "")), s.pixel_left);
    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, s.log);
  }
  EXPECT_EQ(test::list_dir(partial_in("tablet", "")), std::vector<std::string>{});
  platform().fs->fs_close(held);
}

TEST_F(PartialSweepTest, RunsAtStartThenOnceADay) {
  ClockSys clock(*fp_.platform().sys);
  Platform p = fp_.platform();
  p.sys = &clock;
  ScopedPlatform use(p);
  clock.offset_s = 31 * kDay;  // every file made now is past the age

  PartialSweeper sweeper;
  const struct {
    std::uint64_t tick;
    bool swept;
  } ticks[] = {
      // clang-format off
      {5'000, true},                           // the first tick, whatever the clock says
      {5'000 + 3'600'000, false},              // an hour later
      {5'000 + kSweepIntervalMs - 1, false},   // not quite a day
      {5'000 + kSweepIntervalMs, true},        // a day
      {5'000 + kSweepIntervalMs + 1000, false},
  };
  // clang-format on
  for (const auto& t : ticks) {
    SCOPED_TRACE(t.tick);
    put("pixel", kOld1, 10);
    clock.tick = t.tick;
    sweeper.tick(folder_);
    EXPECT_EQ(test::file_exists(partial_in("pixel", kOld1)), !t.swept);
  }
}

}  // namespace
}  // namespace qn
