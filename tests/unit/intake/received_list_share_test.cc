// One phone's sessions share one loaded list: each sees the file as it stood at its own
// handshake and its own saves, the phone's memory for the list is bounded, and every
// append is flushed soon, batched, off the sessions' threads, and at a session's end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "intake/list_flusher.h"
#include "intake/make_dirs.h"
#include "intake/received_list.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Op;

class SharedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_host_dirs({tmp_.path(), tmp_.join("quill_nest.cfg"), tmp_.path()});
    ASSERT_TRUE(test::make_dirs_for_test(tmp_.join("state")));
    list_path_ = test::join_path(tmp_.join("state"), "pixel.txt");
  }
  void TearDown() override { list_limits() = ListLimits{}; }

  void write_list(std::string_view bytes) { ASSERT_TRUE(test::write_file(list_path_, bytes)); }
  std::string list_file() { return test::read_file(list_path_).value_or("<missing>"); }
  int list_reads() {
    int n = 0;
    for (const std::string& p : fp_.paths(Op::fs_read)) n += p == list_path_;
    return n;
  }
  int list_flushes() {
    int n = 0;
    for (const std::string& p : fp_.paths(Op::fs_flush_file)) n += p == list_path_;
    return n;
  }

  test::TempDir tmp_;
  test::FaultPlatform fp_;
  ScopedPlatform use_{fp_.platform()};
  std::string list_path_;
};

// Who sees what: A, B and C overlap; D starts after their saves. The file is read once for
// all of them while it grows only by their appends.
TEST_F(SharedListTest, SessionsShareOneLoadAndSeeOnlyWhatWasSavedBeforeTheirHandshake) {
  write_list("1 1 61\n2 2 62");  // an unterminated last line too
  ReceivedList a = load_received_list("pixel");
  const int reads = list_reads();
  ReceivedList b = load_received_list("pixel");
  mark_received(a, "3 3 63", "pixel");
  ReceivedList c = load_received_list("pixel");
  mark_received(b, "4 4 64", "pixel");
  mark_received(c, "3 3 63", "pixel");  // the same key again, from a later session
  ReceivedList d = load_received_list("pixel");
  EXPECT_EQ(list_reads(), reads) << "a session read the file again";
  EXPECT_EQ(list_file(), "1 1 61\n2 2 62\n3 3 63\n4 4 64\n3 3 63\n");

  const struct {
    const char* key;
    bool a, b, c, d;
  } cases[] = {
      // clang-format off
      {"1 1 61", true,  true,  true,  true},
      {"2 2 62", true,  true,  true,  true},   // complete once an append put an LF behind it
      {"3 3 63", true,  false, true,  true},
      {"4 4 64", false, true,  false, true},
      {"5 5 65", false, false, false, false},
      // clang-format on
  };
  for (const auto& k : cases) {
    EXPECT_EQ(is_received(a, k.key), k.a) << "a " << k.key;
    EXPECT_EQ(is_received(b, k.key), k.b) << "b " << k.key;
    EXPECT_EQ(is_received(c, k.key), k.c) << "c " << k.key;
    EXPECT_EQ(is_received(d, k.key, start_received_lookup(d, k.key)), k.d) << "d " << k.key;
  }

  // Another writer's line makes the next session load the file again, and see it.
  ASSERT_TRUE(platform().fs->fs_append(list_path_, "6 6 66\n", true).open.ok());
  ReceivedList e = load_received_list("pixel");
  EXPECT_GT(list_reads(), reads);
  EXPECT_TRUE(is_received(e, "6 6 66"));
  EXPECT_TRUE(is_received(e, "4 4 64"));
  EXPECT_FALSE(is_received(d, "6 6 66"));
  // A session's save after that reload is known to sessions on the new copy.
  mark_received(a, "7 7 67", "pixel");
  EXPECT_TRUE(is_received(a, "7 7 67"));
  EXPECT_TRUE(is_received(load_received_list("pixel"), "7 7 67"));
  EXPECT_FALSE(is_received(e, "7 7 67"));
}

// Sixteen sessions of one phone loading and saving at once: each finds its own saves and
// what stood before, and the file holds every line whole.
TEST_F(SharedListTest, SixteenSessionsAtOnceAgreeWithTheFile) {
  write_list("1 1 61\n");
  std::vector<std::thread> sessions;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int s = 0; s < 16; ++s) {
    sessions.emplace_back([&, s] {
      ReceivedList list = load_received_list("pixel");
      for (int i = 0; i < 20; ++i) {
        const std::string key = std::to_string(s) + " " + std::to_string(i) + " 61";
        mark_received(list, key, "pixel");
        if (!is_received(list, key) || !is_received(list, "1 1 61")) {
          std::lock_guard<std::mutex> hold(mu);
          wrong.push_back(key);
        }
      }
      end_received_list(list);
    });
  }
  for (std::thread& t : sessions) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  ReceivedList after = load_received_list("pixel");
  for (int s = 0; s < 16; ++s) {
    for (int i = 0; i < 20; ++i) {
      const std::string key = std::to_string(s) + " " + std::to_string(i) + " 61";
      EXPECT_TRUE(is_received(after, key)) << key;
      EXPECT_NE(list_file().find("\n" + key + "\n"), std::string::npos) << key;
    }
  }
}

// Beyond the cap a save still goes to the file, but no session remembers it: its offer is
// answered MISSING again. A later load knows it, but at most two copies of one phone's
// file are in memory at once.
TEST_F(SharedListTest, SavesBeyondTheCapReachTheFileButNotTheMemory) {
  list_limits() = ListLimits{kListLoadMaxBytes, 2, 1000};
  write_list("1 1 61\n");
  {
    ReceivedList a = load_received_list("pixel");
    ReceivedList b = load_received_list("pixel");
    for (const char* key : {"2 2 62", "3 3 63", "4 4 64"}) mark_received(a, key, "pixel");
    EXPECT_TRUE(is_received(a, "2 2 62"));
    EXPECT_TRUE(is_received(a, "3 3 63"));
    EXPECT_FALSE(is_received(a, "4 4 64"));
    mark_received(b, "5 5 65", "pixel");
    EXPECT_FALSE(is_received(b, "5 5 65"));
    // A later session loads the file again, which makes room, and sees every save.
    ReceivedList c = load_received_list("pixel");
    EXPECT_TRUE(is_received(c, "4 4 64"));
    EXPECT_TRUE(is_received(c, "5 5 65"));
    // With two copies of the file in use, a third is not loaded: the full one serves.
    mark_received(c, "6 6 66", "pixel");
    mark_received(c, "7 7 67", "pixel");
    mark_received(c, "8 8 68", "pixel");
    EXPECT_FALSE(is_received(load_received_list("pixel"), "8 8 68"));
  }
  EXPECT_EQ(list_file(), "1 1 61\n2 2 62\n3 3 63\n4 4 64\n5 5 65\n6 6 66\n7 7 67\n8 8 68\n");
  ReceivedList later = load_received_list("pixel");
  for (const char* key : {"1 1 61", "4 4 64", "5 5 65", "8 8 68"})
    EXPECT_TRUE(is_received(later, key)) << key;
}

// A file longer than the load limit: lines wholly inside it are known, the rest not, and
// what is appended behind the unread part is for its own session alone, as behind a NUL.
TEST_F(SharedListTest, AFileBeyondTheLoadLimitIsKnownUpToIt) {
  list_limits() = ListLimits{16, kListAddedMaxKeys, kListAddedMaxBytes};
  write_list("1 1 61\n22 22 6262\n3 3 63\n");  // the cut falls inside the second line
  ReceivedList a = load_received_list("pixel");
  EXPECT_TRUE(is_received(a, "1 1 61"));
  EXPECT_FALSE(is_received(a, "22 22 6262"));
  EXPECT_FALSE(is_received(a, "3 3 63"));
  EXPECT_FALSE(is_received(a, "22 22"));
  mark_received(a, "4 4 64", "pixel");
  EXPECT_TRUE(is_received(a, "4 4 64"));
  EXPECT_FALSE(is_received(load_received_list("pixel"), "4 4 64"));
  EXPECT_EQ(list_file(), "1 1 61\n22 22 6262\n3 3 63\n4 4 64\n");
}

TEST(SharedKeys, HoldsWhatWasAddedInOrderUpToItsLimits) {
  SharedKeys keys(3, 20);
  EXPECT_EQ(keys.find("a", key_hash("a")), nullptr);  // nothing made yet
  EXPECT_EQ(keys.add("1 1 61", key_hash("1 1 61"), 7), SharedKeys::Added::added);
  EXPECT_EQ(keys.add("1 1 61", key_hash("1 1 61"), 8), SharedKeys::Added::present);
  EXPECT_EQ(keys.add("2 2 62", key_hash("2 2 62"), 8), SharedKeys::Added::added);
  EXPECT_EQ(keys.add("33 33 6363", key_hash("33 33 6363"), 8), SharedKeys::Added::full);  // bytes
  EXPECT_EQ(keys.add("", key_hash(""), 9), SharedKeys::Added::added);
  EXPECT_EQ(keys.add("4 4 64", key_hash("4 4 64"), 9), SharedKeys::Added::full);  // keys
  EXPECT_EQ(keys.count(), 3u);
  const SharedKeys::Entry* first = keys.find("1 1 61", key_hash("1 1 61"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->adder, 7u);  // the first adder stays
  ASSERT_NE(keys.find("", key_hash("")), nullptr);
  EXPECT_EQ(keys.find("", key_hash(""))->seq, 2u);
  EXPECT_EQ(keys.find("1 1 6", key_hash("1 1 6")), nullptr);
}

// Readers look while the table doubles under them: every key a count they read covers is
// found, whichever table they meet.
TEST(SharedKeys, ReadersFindEveryCountedKeyWhileTheTableGrows) {
  constexpr int kKeys = 5000;
  SharedKeys keys(kKeys, std::size_t{1} << 20);
  std::vector<std::string> texts;
  for (int i = 0; i < kKeys; ++i) texts.push_back(std::to_string(i) + " 1714397045 61");
  std::atomic<bool> done{false};
  std::atomic<int> missed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        const std::uint32_t n = keys.count();
        for (std::uint32_t i = r; i < n; i += 7) {
          const SharedKeys::Entry* e = keys.find(texts[i], key_hash(texts[i]));
          if (!e || e->seq != i) missed.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(keys.add(texts[i], key_hash(texts[i]), 1), SharedKeys::Added::added);
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(keys.add("x", key_hash("x"), 1), SharedKeys::Added::full);
}

// The flusher's batching on a clock of its own: one flush per list per interval, at most
// an interval after the append, the folder with the list's first flush of the run.
TEST_F(SharedListTest, AListIsFlushedOnceAnIntervalAfterItsFirstUnflushedAppend) {
  ListFlusher flusher;
  const std::string other = test::join_path(tmp_.join("state"), "other.txt");
  write_list("1 1 61\n");
  ASSERT_TRUE(test::write_file(other, "2 2 62\n"));
  flusher.note_append(list_path_, 0);
  flusher.note_append(list_path_, 400);
  flusher.note_append(other, 500);
  flusher.flush_due(999);
  EXPECT_EQ(fp_.calls(Op::fs_flush_file), 0);
  flusher.flush_due(1000);
  EXPECT_EQ(fp_.paths(Op::fs_flush_file), std::vector<std::string>{list_path_});
  EXPECT_EQ(fp_.paths(Op::fs_flush_dir), std::vector<std::string>{tmp_.join("state")});
  flusher.note_append(list_path_, 1001);
  flusher.flush_due(1500);
  EXPECT_EQ(fp_.paths(Op::fs_flush_file), (std::vector<std::string>{list_path_, other}));
  flusher.flush_due(2001);
  EXPECT_EQ(list_flushes(), 2);
  EXPECT_EQ(fp_.calls(Op::fs_flush_dir), 2);  // once per list in the run
  flusher.flush_due(100000);
  flusher.flush_now(list_path_);
  EXPECT_EQ(fp_.calls(Op::fs_flush_file), 3) << "a list without new appends was flushed";

  // A failed flush of the folder is tried again with the list's next flush.
  fp_.arm(Op::fs_flush_dir, {});
  flusher.forget_folders();
  flusher.note_append(list_path_, 0);
  flusher.flush_now(list_path_);
  flusher.note_append(list_path_, 0);
  flusher.flush_now(list_path_);
  EXPECT_EQ(fp_.calls(Op::fs_flush_dir), 4);
}

// Through the sessions: a save is flushed by the flusher's thread, not the session's, within
// the interval; a session's end flushes its saves at once; the run's end flushes the rest.
TEST_F(SharedListTest, SavesAreFlushedOffTheSessionSoonAndAtTheSessionsEnd) {
  std::mutex mu;
  std::vector<std::thread::id> flushed_on;
  fp_.watch(Op::fs_flush_file, [&](const std::string&) {
    std::lock_guard<std::mutex> hold(mu);
    flushed_on.push_back(std::this_thread::get_id());
  });
  ListFlusher& flusher = list_flusher();
  flusher.start(20);
  {
    ReceivedList list = load_received_list("pixel");
    mark_received(list, "1 1 61", "pixel");
    for (int i = 0; i < 500 && list_flushes() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(list_flushes(), 1);
    {
      std::lock_guard<std::mutex> hold(mu);
      EXPECT_NE(flushed_on.at(0), std::this_thread::get_id());
    }
    flusher.stop();  // no thread from here on: what follows is flushed by the ends alone
    flusher.start(60000);
    mark_received(list, "2 2 62", "pixel");
    end_received_list(list);
    EXPECT_EQ(list_flushes(), 2);
    end_received_list(list);  // nothing new: no flush
    EXPECT_EQ(list_flushes(), 2);
    mark_received(list, "3 3 63", "pixel");
  }
  flusher.stop();
  EXPECT_EQ(list_flushes(), 3);
  EXPECT_EQ(list_file(), "1 1 61\n2 2 62\n3 3 63\n");
  fp_.watch(Op::fs_flush_file, {});
}

// The state folder's name is made durable once per run, whether or not it stood already.
TEST_F(SharedListTest, TheStateFoldersParentIsFlushedOnceARunEvenWhenItStood) {
  forget_durable_dirs();
  open_received_lists();
  close_received_lists();
  open_received_lists();  // the same run
  close_received_lists();
  int parent = 0;
  for (const std::string& p : fp_.paths(Op::fs_flush_dir)) parent += p == tmp_.path();
  EXPECT_EQ(parent, 1);
  forget_durable_dirs();
}

}  // namespace
}  // namespace qn
