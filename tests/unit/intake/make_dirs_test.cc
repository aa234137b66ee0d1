// make_dirs makes each folder on its way durable, by one flush of the folder holding it, at
// the folder's first use in a run: one it makes now, and one it finds standing, which a run
// that ended between its mkdir and that flush may have left.
#include "intake/make_dirs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Op;

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A run of its own, which has made durable only the folders above the test's folder.
    forget_durable_dirs();
    ScopedPlatform os(os_platform());
    ASSERT_TRUE(make_dirs(tmp_.path()).ok());
  }

  // The folders flushed since the last look.
  std::vector<std::string> flushed() {
    const std::vector<std::string> all = fp_.paths(Op::fs_flush_dir);
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  test::TempDir tmp_;
  test::FaultPlatform fp_;
  ScopedPlatform use_{fp_.platform()};
  std::size_t seen_ = 0;
};

using Paths = std::vector<std::string>;

TEST_F(MakeDirsTest, EachFolderIsFlushedOnceAtItsFirstUseInARun) {
  const struct {
    const char* what;
    int standing;  // how many of the two levels were made before the run, never flushed
  } cases[] = {
      {"made by this run", 0},
      {"the upper one left by an earlier run, the lower one made now", 1},
      {"both left by a run that ended before its flushes", 2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string a = tmp_.join("case" + std::to_string(i));
    const std::string b = test::join_path(a, "b");
    if (cases[i].standing > 0) {
      ASSERT_TRUE(test::make_dirs_for_test(cases[i].standing == 2 ? b : a));
    }
    flushed();
    ASSERT_TRUE(make_dirs(b).ok());
    EXPECT_TRUE(test::file_exists(b));
    EXPECT_EQ(flushed(), (Paths{tmp_.path(), a})) << "each folder's holder, once";
    ASSERT_TRUE(make_dirs(b).ok());
    EXPECT_EQ(flushed(), Paths{}) << "the second use flushes nothing";

    // A folder removed meanwhile and made again is a new name: its holder is flushed again.
    ASSERT_TRUE(test::remove_tree(b));
    ASSERT_TRUE(make_dirs(b).ok());
    EXPECT_EQ(flushed(), Paths{a});
  }

  // The next run knows nothing of what this one flushed: the folders above the test's own
  // are flushed again too.
  forget_durable_dirs();
  const std::string a = tmp_.join("case0");
  ASSERT_TRUE(make_dirs(test::join_path(a, "b")).ok());
  Paths inside;
  for (const std::string& p : flushed()) {
    if (p.compare(0, tmp_.path().size(), tmp_.path()) == 0) inside.push_back(p);
  }
  EXPECT_EQ(inside, (Paths{tmp_.path(), a}));
}

// A folder this call made whose holder cannot be flushed is a failure, and nothing deeper
// is made; one found standing may lie where this process cannot write (so it is not one
// it made): the call goes on, and the flush is tried again at the folder's next use.
TEST_F(MakeDirsTest, AFailedFlushIsReportedOnlyForAFolderMadeNow) {
  const std::string made = test::join_path(tmp_.join("made"), "b");
  fp_.arm(Op::fs_flush_dir, {.nth = 1, .status = {Err::other, 5}});
  const Status st = make_dirs(made);
  EXPECT_EQ(st.err, Err::other);
  EXPECT_EQ(st.code, 5u);
  EXPECT_TRUE(test::file_exists(tmp_.join("made")));
  EXPECT_FALSE(test::file_exists(made)) << "nothing deeper is made";
  EXPECT_EQ(flushed(), Paths{tmp_.path()});
  fp_.disarm(Op::fs_flush_dir);

  const std::string standing = test::join_path(tmp_.join("standing"), "b");
  ASSERT_TRUE(test::make_dirs_for_test(standing));
  fp_.arm(Op::fs_flush_dir, {.nth = 1});
  EXPECT_TRUE(make_dirs(standing).ok());
  EXPECT_EQ(flushed(), (Paths{tmp_.path(), tmp_.join("standing")}));
  fp_.disarm(Op::fs_flush_dir);
  EXPECT_TRUE(make_dirs(standing).ok());
  EXPECT_EQ(flushed(), Paths{tmp_.path()}) << "the failed one is tried again, once";
  EXPECT_TRUE(make_dirs(standing).ok());
  EXPECT_EQ(flushed(), Paths{});
}

// Sessions meeting the same folders at once: each comes back with the folders made, each
// holder was flushed at least once and at most once per session, and a later use flushes
// nothing.
TEST_F(MakeDirsTest, SessionsMeetingTheSameNewFoldersAtOnce) {
  constexpr int kSessions = 8;
  const std::string x = tmp_.join("x"), y = test::join_path(x, "y"), z = test::join_path(y, "z");
  std::vector<std::thread> sessions;
  std::vector<int> ok(kSessions, 0);
  for (int i = 0; i < kSessions; ++i) {
    sessions.emplace_back([&, i] { ok[static_cast<std::size_t>(i)] = make_dirs(z).ok(); });
  }
  for (std::thread& t : sessions) t.join();
  EXPECT_EQ(ok, std::vector<int>(kSessions, 1));
  EXPECT_TRUE(test::file_exists(z));
  const Paths all = flushed();
  for (const std::string& holder : {tmp_.path(), x, y}) {
    const auto n = std::count(all.begin(), all.end(), holder);
    EXPECT_GE(n, 1) << holder;
    EXPECT_LE(n, kSessions) << holder;
  }
  for (const std::string& path : all) {
    EXPECT_TRUE(path == tmp_.path() || path == x || path == y) << path << " flushed";
  }
  ASSERT_TRUE(make_dirs(z).ok());
  EXPECT_EQ(flushed(), Paths{});
}

}  // namespace
}  // namespace qn
