// Time, threads, the program path and the arguments through the real layer and the unarmed
// fault double.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/contract.h"

namespace qn::test {
namespace {

Sys& sys() { return *platform().sys; }

class SysContract : public LayerTest {};

std::int64_t civil_seconds(const CivilTime& t) {
  using namespace std::chrono;
  sys_days day = year{t.year} / month{static_cast<unsigned>(t.month)} /
                 std::chrono::day{static_cast<unsigned>(t.day)};
  return duration_cast<seconds>(day.time_since_epoch()).count() + t.hour * 3600 + t.minute * 60 +
         t.second;
}

TEST_P(SysContract, LocalTimeOfAKnownInstant) {
  // 2024-04-29 13:24:05 UTC: the 29th or the 30th of April in every time zone, and every
  // zone of 2024 is a whole number of minutes away from UTC.
  std::optional<CivilTime> t = sys().sys_local_time(1714397045);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->year, 2024);
  EXPECT_EQ(t->month, 4);
  EXPECT_TRUE(t->day == 29 || t->day == 30) << t->day;
  EXPECT_EQ(t->second, 5);
  std::int64_t offset = civil_seconds(*t) - 1714397045;
  EXPECT_LE(offset < 0 ? -offset : offset, 14 * 3600);
}

// Both builds convert the same range, so both make the same month folders.
TEST_P(SysContract, LocalTimeBeyondTheYear3000DoesNotConvert) {
  EXPECT_TRUE(platform().sys->sys_local_time(32535215999 - 86400).has_value());
  EXPECT_FALSE(platform().sys->sys_local_time(32535215999 + 1).has_value());
  EXPECT_FALSE(platform().sys->sys_local_time(999999999999999999).has_value());
}

TEST_P(SysContract, LocalNowMatchesTheConvertedClock) {
  // Both read the same local clock; allow for a slow machine between the two reads.
  std::optional<CivilTime> converted = sys().sys_local_time(std::time(nullptr));
  CivilTime now = sys().sys_local_now();
  ASSERT_TRUE(converted.has_value());
  std::int64_t d = civil_seconds(now) - civil_seconds(*converted);
  EXPECT_GE(d, -1);
  EXPECT_LE(d, 120);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
}

TEST_P(SysContract, TicksNeverGoBack) {
  std::uint64_t a = sys().sys_tick_ms();
  sys().sys_sleep_ms(30);
  std::uint64_t b = sys().sys_tick_ms();
  EXPECT_GT(b, a);
}

TEST_P(SysContract, StartThreadRunsTheFunctionElsewhere) {
  // The thread owns the promise, so nothing it touches goes away while it still runs.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> id = ran->get_future();
  ASSERT_TRUE(sys().sys_start_thread([ran] { ran->set_value(std::this_thread::get_id()); }));
  EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST_P(SysContract, ExePathNamesThisProgram) {
  std::optional<std::string> exe = sys().sys_exe_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(to_fs_path(*exe).is_absolute()) << *exe;
  EXPECT_NE(exe->find("platform_contract"), std::string::npos) << *exe;
  EXPECT_TRUE(platform().fs->fs_exists(*exe));
  std::size_t cut = exe->find_last_of(sys().sys_path_separator());
  ASSERT_NE(cut, std::string::npos) << "the entry cuts the program directory at the separator";
}

// Where a test writes, and where this program was built, are no folders of the system's.
TEST_P(SysContract, AScratchFolderIsNoSystemFolder) {
  TempDir tmp;
  EXPECT_FALSE(sys().sys_is_system_folder(tmp.path())) << tmp.path();
  std::optional<std::string> exe = sys().sys_exe_path();
  ASSERT_TRUE(exe.has_value());
  const std::string dir = exe->substr(0, exe->find_last_of(sys().sys_path_separator()));
  EXPECT_FALSE(sys().sys_is_system_folder(dir)) << dir;
}

// Asked twice, or through the double, the answer about this process's rights is the same.
TEST_P(SysContract, AdministratorAnswerIsTheProcesss) {
  const bool first = sys().sys_is_administrator();
  EXPECT_EQ(sys().sys_is_administrator(), first);
  EXPECT_EQ(os_platform().sys->sys_is_administrator(), first);
}

// Called as main calls it, with what this program received: the arguments after the
// program name come back in order. The Windows layer reads its own command line instead of
// argv, so this holds there only because the test runner's arguments are plain ASCII; what
// lies beyond ASCII is the end-to-end tests' to show.
TEST_P(SysContract, ArgumentsAreThoseThisProgramWasStartedWith) {
  const std::vector<std::string> given = ::testing::internal::GetArgvs();
  ASSERT_FALSE(given.empty());
  std::vector<char*> argv;
  for (const std::string& a : given) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> after_name(given.begin() + 1, given.end());
  EXPECT_EQ(sys().sys_arguments(static_cast<int>(given.size()), argv.data()), after_name);
}

// What a person reads: words for the code an ordinary failure reports, without the full stop
// and line end a message table may put after them.
TEST_P(SysContract, ErrorWordsForACodeTheLayerReported) {
  TempDir dir;
  Status st;
  File f = platform().fs->fs_open_read(dir.join("not here"), &st);
  ASSERT_FALSE(f.valid());
  ASSERT_NE(st.code, 0u);
  const std::string words = sys().sys_error_words(st.code);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
  EXPECT_NE(words.back(), '.') << words;
  EXPECT_NE(words, sys().sys_error_text(st.code)) << "words, not the number";
}

INSTANTIATE_TEST_SUITE_P(Layers, SysContract, ::testing::ValuesIn(kLayers), layer_name);

}  // namespace
}  // namespace qn::test
