/*
 * Checks that a phone's received list can be rebuilt from the files in its folder. The fixture
 * points the host directories at a temporary folder and puts files with chosen times under
 * photos/pixel, and rebuild_list then appends the missing keys to state/pixel.txt. The tests
 * compare its counts with the bytes of that list. All file work passes through the fault platform,
 * which can make an append fail and records the paths of folder flushes.
 */
#include "host/rebuild_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "intake/make_dirs.h"
#include "intake/received_list.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Op;

// A list line is size, modification time and name in hex: "first" as a.jpg gives "5 1714397045 "
// and then the hex of "a.jpg".
std::string key_of(const std::string& bytes, std::int64_t mtime, const std::string& name) {
  return std::to_string(bytes.size()) + " " + std::to_string(mtime) + " " + test::hex_of(name);
}

class RebuildList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state folder is looked for under these directories, not under cfg_.folder, so they must
    // be set before a test rebuilds or loads a list.
    set_host_dirs({tmp_.path(), tmp_.join("quill_nest.cfg"), tmp_.path()});
    cfg_.folder = tmp_.join("photos");
    cfg_.phone_count = 1;
    cfg_.phones[0].name = "pixel";
    phone_ = test::join_path(cfg_.folder, "pixel");
    ASSERT_TRUE(test::make_dirs_for_test(test::join_path(phone_, "2024_04")));
  }
  void put(const std::string& sub, const std::string& name, const std::string& bytes,
           std::int64_t mtime) {
    const std::string path =
        test::join_path(sub.empty() ? phone_ : test::join_path(phone_, sub), name);
    ASSERT_TRUE(test::write_file(path, bytes));
    // The time is set after the bytes are written, since writing would move it to now, and the key
    // includes it.
    Status st;
    const File f = platform().fs->fs_open_exclusive(path, st);
    ASSERT_TRUE(f.valid());
    EXPECT_TRUE(platform().fs->fs_set_mtime(f, mtime).ok());
    platform().fs->fs_close(f);
  }
  std::string list() const {
    // A list that does not exist reads as "<missing>", so it cannot be taken for an empty one.
    return test::read_file(tmp_.join("state/pixel.txt")).value_or("<missing>");
  }

  test::TempDir tmp_;
  // Must stand before use_, which is built from its platform; destruction runs the other way, so
  // use_ ends while fp_ still exists.
  test::FaultPlatform fp_;
  ScopedPlatform use_{fp_.platform()};
  ServerConfig cfg_;
  std::string phone_;
};

// The keys of the files under their own names are appended once, after what the list held
// (its unterminated last line ended first); numbered copies and foreign names are left out.
TEST_F(RebuildList, AppendsTheKeysOfFilesUnderTheirOwnNames) {
  put("", "a.jpg", "first", 1714397045);
  put("2024_04", "b.jpg", "second", 1714397046);
  put("2024_04", "a (2).jpg", "other a", 1714397047);
  put("2024_04", ".hidden", "x", 1714397048);
  put("2024_04", "c.jpg", "third", 1714397049);
  const std::string listed = key_of("third", 1714397049, "c.jpg");
  ASSERT_TRUE(test::make_dirs_for_test(tmp_.join("state")));
  // Written without a line end on purpose: the first appended key would otherwise run on from this
  // one.
  ASSERT_TRUE(test::write_file(tmp_.join("state/pixel.txt"), listed));

  RebuildResult dry = rebuild_list(cfg_, "pixel", /*dry_run=*/true);
  ASSERT_TRUE(dry.ok) << dry.error;
  // A dry run counts what a real run would add, a.jpg and b.jpg, while the list keeps its bytes.
  EXPECT_EQ(dry.counts.added, 2);
  EXPECT_EQ(list(), listed) << "a dry run writes nothing";

  const RebuildResult r = rebuild_list(cfg_, "pixel", false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.counts.added, 2);
  EXPECT_EQ(r.counts.listed, 1);
  EXPECT_EQ(r.counts.numbered, 1);
  EXPECT_EQ(r.counts.foreign, 1);
  const std::string a = key_of("first", 1714397045, "a.jpg");
  const std::string b = key_of("second", 1714397046, "b.jpg");
  EXPECT_EQ(list(), listed + "\n" + a + "\n" + b + "\n");
  // Loads the list back the way a receiver of keys would see it, to show that the old key and the
  // new ones are each recognized.
  const ReceivedList loaded = load_received_list("pixel");
  for (const std::string& k : {a, b, listed}) EXPECT_TRUE(is_received(loaded, k)) << k;

  // A second run finds the three keys listed, adds none and leaves the file as it was, so a
  // rebuild may be repeated.
  const RebuildResult again = rebuild_list(cfg_, "pixel", false);
  EXPECT_EQ(again.counts.added, 0);
  EXPECT_EQ(again.counts.listed, 3);
  EXPECT_EQ(list(), listed + "\n" + a + "\n" + b + "\n");
}

TEST_F(RebuildList, MakesALostStateDirectoryAndReportsAFailedAppend) {
  put("", "a.jpg", "first", 1714397045);
  ASSERT_FALSE(test::file_exists(tmp_.join("state")));
  RebuildResult r = rebuild_list(cfg_, "pixel", false);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(list(), key_of("first", 1714397045, "a.jpg") + "\n");

  // A file not yet listed is needed here: with nothing to add the run would have no append to
  // fail. The failed key is not counted as added.
  put("", "b.jpg", "second", 1714397046);
  fp_.arm(Op::fs_append, {.status = {Err::other, 5}});
  r = rebuild_list(cfg_, "pixel", false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.counts.added, 0);
  EXPECT_NE(r.error.find("cannot append to"), std::string::npos) << r.error;

  // An empty folder setting is an error, while a phone whose folder does not exist is a success
  // with nothing to do.
  cfg_.folder.clear();
  EXPECT_FALSE(rebuild_list(cfg_, "pixel", false).ok);
  cfg_.folder = tmp_.join("photos");
  EXPECT_TRUE(rebuild_list(cfg_, "never-sent", false).ok) << "no folder: nothing to list";
}

// The state folder's name is made durable whether this run made it or found it standing
// (the run that made it may have ended before its flush): one flush of the data folder per
// run, however many lists the run writes.
TEST_F(RebuildList, MakesTheStateFolderDurableOncePerRunWhoeverMadeIt) {
  const std::string data = tmp_.path();
  auto data_flushes = [&] {
    const std::vector<std::string> all = fp_.paths(Op::fs_flush_dir);
    return std::count(all.begin(), all.end(), data);
  };
  // Counts on through both rounds, so f1 to f4 are distinct and each rebuild has a new key to
  // append.
  int n = 0;
  for (const bool standing : {false, true}) {
    SCOPED_TRACE(standing ? "found standing" : "made now");
    ASSERT_TRUE(test::remove_tree(tmp_.join("state")));
    if (standing) {
      ASSERT_TRUE(test::make_dirs_for_test(tmp_.join("state")));
    }
    // Which folders were flushed is remembered in the process; without this the second round would
    // count as the same run and flush nothing.
    forget_durable_dirs();  // a new run
    // The recorded paths pile up over the whole test, so each round counts from its own start.
    const auto before = data_flushes();
    for (int i = 0; i < 2; ++i) {
      ++n;
      put("", "f" + std::to_string(n) + ".jpg", "bytes", 1714397045 + n);
      const RebuildResult r = rebuild_list(cfg_, "pixel", false);
      ASSERT_TRUE(r.ok) << r.error;
      // Not exactly 1: the second round begins with the list deleted, so its first rebuild adds f1
      // and f2 again along with f3.
      EXPECT_GE(r.counts.added, 1);
      // Stays at 1 after the second list too, which shows that the flush is not repeated for each
      // list.
      EXPECT_EQ(data_flushes() - before, 1) << "after list " << i + 1 << " of the run";
    }
  }
}

}  // namespace
}  // namespace qn
