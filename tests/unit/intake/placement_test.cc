#include "intake/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/path_limit.h"
#include "base/utf.h"
#include "intake_fixture.h"

namespace qn {
namespace {

using test::bytes_of_size;
using test::IntakeTest;
using test::kMtime;
using test::Op;

std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(SplitName, SplitsAtTheLastDot) {
  const struct {
    const char* cleaned;
    std::size_t base_len;
    const char* ext;
    const char* second;  // candidate 2
  } cases[] = {
      // clang-format off
      {"IMG_1234.jpg", 8, ".jpg", "IMG_1234 (2).jpg"},
      {"archive.tar.gz", 11, ".gz", "archive.tar (2).gz"},
      {"notes", 5, "", "notes (2)"},
      {"a.b", 1, ".b", "a (2).b"},
      {" leading.jpg", 8, ".jpg", " leading (2).jpg"},
      {"_.x", 1, ".x", "_ (2).x"},
      {"\xf0\x9f\x98\x80.jpg", 4, ".jpg", "\xf0\x9f\x98\x80 (2).jpg"},  // bytes of UTF-8
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::string cleaned = c.cleaned;
    const NameSplit split = split_name(cleaned);
    EXPECT_EQ(split.base_len, c.base_len) << c.cleaned;
    EXPECT_EQ(split.ext, c.ext) << c.cleaned;
    const std::string dir = "D";
    const std::string sep(1, platform().sys->sys_path_separator());
    EXPECT_EQ(candidate_path(dir, cleaned, split, 1), dir + sep + c.cleaned);
    EXPECT_EQ(candidate_path(dir, cleaned, split, 2), dir + sep + c.second);
  }
  const std::string notes = "notes";
  EXPECT_EQ(candidate_path("D", notes, split_name(notes), 9999),
            "D" + std::string(1, platform().sys->sys_path_separator()) + "notes (9999)");
}

using PlacementTest = IntakeTest;

// The log's line for an upload of offered that ended as the file at path: saved there, or,
// for an identical file there already, not stored again (and never "saved").
std::string placed_line(const std::string& offered, const std::string& path, std::size_t size,
                        bool duplicate) {
  if (duplicate)
    return "pixel: " + offered + " is already stored as " + path + ", not stored again";
  return "pixel: saved " + path + " (" + std::to_string(size) + " bytes)";
}

TEST_F(PlacementTest, NameCollisionsEndInANewNameOrADuplicate) {
  const std::string a = bytes_of_size(5000, 1);
  const std::string b = bytes_of_size(5000, 2);
  constexpr const char* kFolder = "<folder>";
  const struct {
    const char* what;
    const char* name;
    std::string upload;
    std::map<std::string, std::string> existing;
    const char* saved_as;
    bool duplicate;
  } cases[] = {
      // clang-format off
      {"free name", "IMG_1234.jpg", a, {}, "IMG_1234.jpg", false},
      {"same bytes", "IMG_1234.jpg", a, {{"IMG_1234.jpg", a}}, "IMG_1234.jpg", true},
      {"other bytes", "IMG_1234.jpg", a, {{"IMG_1234.jpg", b}}, "IMG_1234 (2).jpg", false},
      {"duplicate of (2)", "IMG_1234.jpg", a,
       {{"IMG_1234.jpg", b}, {"IMG_1234 (2).jpg", a}}, "IMG_1234 (2).jpg", true},
      {"(2) taken too", "IMG_1234.jpg", a,
       {{"IMG_1234.jpg", b}, {"IMG_1234 (2).jpg", b}}, "IMG_1234 (3).jpg", false},
      {"several dots", "archive.tar.gz", a, {{"archive.tar.gz", b}}, "archive.tar (2).gz", false},
      {"no dot", "notes", a, {{"notes", b}}, "notes (2)", false},
      {"a folder of that name", "IMG_1234.jpg", a, {{"IMG_1234.jpg", kFolder}},
       "IMG_1234 (2).jpg", false},
      {"existing file goes on", "IMG_1234.jpg", a, {{"IMG_1234.jpg", a + "more"}},
       "IMG_1234 (2).jpg", false},
      {"existing file is shorter", "IMG_1234.jpg", a, {{"IMG_1234.jpg", a.substr(0, 4999)}},
       "IMG_1234 (2).jpg", false},
      {"differs in the second block", "big.bin", bytes_of_size(200000, 3),
       {{"big.bin", flipped(bytes_of_size(200000, 3), 70000)}}, "big (2).bin", false},
      {"both empty", "empty.txt", "", {{"empty.txt", ""}}, "empty.txt", true},
  };
  // clang-format on
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::remove_tree(folder_));
    ASSERT_TRUE(test::make_dirs_for_test(phone_dir_));
    std::map<std::string, std::filesystem::file_time_type> times;
    for (const auto& [name, bytes] : c.existing) {
      if (bytes == kFolder) {
        ASSERT_TRUE(test::make_dirs_for_test(in_phone_dir(name)));
      } else {
        ASSERT_TRUE(test::write_file(in_phone_dir(name), bytes));
      }
      times[name] = std::filesystem::last_write_time(test::to_fs_path(in_phone_dir(name)));
    }
    auto ts = session();
    const std::string req = std::to_string(++request);
    const FileOffer offer =
        test::make_offer(c.name, static_cast<std::int64_t>(c.upload.size()), kMtime + request, req);
    const std::size_t logged = log().size();
    const test::Exchange ex = run_exchange(*ts, offer, c.upload);

    EXPECT_EQ(ex.reply, saved_reply(*ts, req));
    EXPECT_EQ(test::read_file(in_phone_dir(c.saved_as)), c.upload);
    EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
    ASSERT_EQ(log().size(), logged + 1);
    EXPECT_EQ(last_log(),
              placed_line(c.name, in_phone_dir(c.saved_as), c.upload.size(), c.duplicate));
    EXPECT_TRUE(is_received(ts->session.received, offer.file_key));
    // Existing files keep their bytes and times; only a new name appears.
    for (const auto& [name, bytes] : c.existing) {
      if (bytes != kFolder) {
        EXPECT_EQ(test::read_file(in_phone_dir(name)), bytes) << name;
      }
      EXPECT_EQ(std::filesystem::last_write_time(test::to_fs_path(in_phone_dir(name))), times[name])
          << name;
    }
    EXPECT_EQ(test::list_dir(phone_dir_).size(), c.existing.size() + (c.duplicate ? 1 : 2));
  }
}

TEST_F(PlacementTest, AFailedMoveKeepsThePartialFileForTheNextOffer) {
  const std::string file = bytes_of_size(900);
  FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime, "7");
  fp_.arm(Op::fs_move_noreplace, {.status = {Err::other, 5}});
  {
    auto ts = session();
    const test::Exchange ex = run_exchange(*ts, offer, file);
    EXPECT_EQ(ex.reply, "ERR the PC could not save the file");
    EXPECT_EQ(ex.end, UploadEnd::replied);
    EXPECT_FALSE(is_received(ts->session.received, offer.file_key));
  }
  EXPECT_EQ(log(),
            std::vector<std::string>{"pixel: could not save IMG_1234.jpg (" + error_text(5) + ")"});
  EXPECT_EQ(test::read_file(partial_path(offer)), file);
  EXPECT_FALSE(test::file_exists(in_phone_dir("IMG_1234.jpg")));
  EXPECT_EQ(list_file(), "<missing>");

  // The next offer finds the partial file complete: only the digest line travels.
  offer.request = "8";
  expect_resume_sends_only_the_digest(offer, file);
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
}

// A file of the same bytes already there stands for the upload once its folder has been
// flushed (a run may have ended between its move and that flush); when the flush fails,
// nothing is confirmed and the partial file waits for the next offer.
TEST_F(PlacementTest, ADuplicateIsConfirmedOnlyOnceItsFolderIsFlushed) {
  const std::string file = bytes_of_size(900);
  ASSERT_TRUE(test::make_dirs_for_test(phone_dir_));
  ASSERT_TRUE(test::write_file(in_phone_dir("IMG_1234.jpg"), file));
  FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime, "7");
  // The photos and phone folders, found standing, are made durable at their first use in
  // the run, then the new partial folder; the fourth flush is the duplicate's name.
  fp_.arm(Op::fs_flush_dir, {.nth = 4});
  {
    auto ts = session();
    const test::Exchange ex = run_exchange(*ts, offer, file);
    EXPECT_EQ(ex.reply, "ERR the PC could not save the file");
    EXPECT_FALSE(is_received(ts->session.received, offer.file_key));
  }
  EXPECT_EQ(fp_.paths(Op::fs_flush_dir),
            (std::vector<std::string>{tmp_.path(), folder_, phone_dir_, phone_dir_}));
  EXPECT_EQ(last_log(), "pixel: could not save IMG_1234.jpg (" + error_text(5) + ")");
  EXPECT_EQ(list_file(), "<missing>");
  EXPECT_EQ(test::read_file(partial_path(offer)), file);

  offer.request = "8";
  expect_resume_sends_only_the_digest(offer, file);
  EXPECT_EQ(test::list_dir(phone_dir_), (std::vector<std::string>{".partial", "IMG_1234.jpg"}));
  EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
}

// Another program creates the name between the test and the move: the move refuses, and
// the name counts as taken (a duplicate when it holds the same bytes), not as "not saved".
TEST_F(PlacementTest, ANameTakenBetweenTheTestAndTheMoveIsTreatedAsTaken) {
  const std::string a = bytes_of_size(900, 1);
  const struct {
    const char* what;
    std::string taker;  // what the other program put under the name
    const char* saved_as;
    std::size_t files;  // in the phone folder afterwards, .partial included
  } cases[] = {
      // clang-format off
      {"other bytes: the next number", bytes_of_size(900, 2), "IMG_1234 (2).jpg", 3},
      {"same bytes: a duplicate", a, "IMG_1234.jpg", 2},
  };
  // clang-format on
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::remove_tree(folder_));
    ASSERT_TRUE(test::make_dirs_for_test(phone_dir_));
    ASSERT_TRUE(test::write_file(in_phone_dir("IMG_1234.jpg"), c.taker));
    // The test still finds the plain name free: the other program came just after it.
    fp_.arm(Op::fs_exists, {.exists = false, .path_contains = "IMG_1234.jpg"});
    auto ts = session();
    const std::string req = std::to_string(++request);
    const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime + request, req);
    const test::Exchange ex = run_exchange(*ts, offer, a);
    EXPECT_EQ(fp_.hits(Op::fs_exists), 1);
    EXPECT_EQ(ex.reply, saved_reply(*ts, req));
    EXPECT_EQ(last_log(), placed_line("IMG_1234.jpg", in_phone_dir(c.saved_as), 900, c.taker == a));
    EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), c.taker);
    EXPECT_EQ(test::read_file(in_phone_dir(c.saved_as)), a);
    EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
    EXPECT_EQ(test::list_dir(phone_dir_).size(), c.files);
    EXPECT_TRUE(is_received(ts->session.received, offer.file_key));
  }
}

TEST_F(PlacementTest, WhenEveryNumberIsTakenTheSearchStopsAt9999) {
  const std::string sep(1, platform().sys->sys_path_separator());
  fp_.arm(Op::fs_exists,
          {.persistent = true, .exists = true, .path_contains = phone_dir_ + sep + "IMG_1234"});
  auto ts = session();
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 3, kMtime);
  const test::Exchange ex = run_exchange(*ts, offer, "abc");

  EXPECT_EQ(ex.reply, "ERR the PC could not save the file");
  const std::vector<std::string> tried = fp_.paths(Op::fs_exists);
  ASSERT_EQ(tried.size(), 9999u);
  EXPECT_EQ(tried.front(), in_phone_dir("IMG_1234.jpg"));
  EXPECT_EQ(tried[1], in_phone_dir("IMG_1234 (2).jpg"));
  EXPECT_EQ(tried.back(), in_phone_dir("IMG_1234 (9999).jpg"));
  EXPECT_EQ(fp_.calls(Op::fs_move_noreplace), 0);
  EXPECT_EQ(last_log(), "pixel: could not save IMG_1234.jpg (" +
                            error_text(platform().fs->fs_condition_code(FsCondition::exists)) +
                            ")");
  EXPECT_EQ(test::read_file(partial_path(offer)), "abc");
}

TEST_F(PlacementTest, ACandidatePathOverTheLimitIsNotSaved) {
  // Folders of 200 units each, so that no single name exceeds what file systems take.
  folder_ = tmp_.path();
  while (test::join_path(folder_, "pixel").size() < 800) {
    folder_ = test::join_path(folder_, std::string(200, 'f'));
  }
  phone_dir_ = test::join_path(folder_, "pixel");
  partial_dir_ = test::join_path(phone_dir_, ".partial");
  const std::size_t room = kPathMaxUnits - phone_dir_.size() - 1;  // units for the name

  const struct {
    const char* what;
    std::string name;
    bool plain_taken;
    int exists_calls;
  } cases[] = {
      // clang-format off
      {"plain name too long", std::string(room - 3, 'a') + ".jpg", false, 0},
      {"numbered name too long", std::string(room - 4, 'b') + ".jpg", true, 1},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::make_dirs_for_test(phone_dir_));
    if (c.plain_taken) {
      ASSERT_TRUE(test::write_file(in_phone_dir(c.name), "other"));
    }
    auto ts = session();
    const int exists_before = fp_.calls(Op::fs_exists);
    const FileOffer offer = test::make_offer(c.name, 3, kMtime);
    const test::Exchange ex = run_exchange(*ts, offer, "abc");
    EXPECT_EQ(ex.reply, "ERR the PC could not save the file");
    EXPECT_EQ(fp_.calls(Op::fs_exists) - exists_before, c.exists_calls);
    EXPECT_EQ(last_log(),
              "pixel: could not save " + c.name + " (" +
                  error_text(platform().fs->fs_condition_code(FsCondition::name_too_long)) + ")");
    EXPECT_EQ(test::read_file(partial_path(offer)), "abc");
  }
}

// Names over the file system's limit are stored shortened; the log names the stored file and
// the received list keeps the phone's own name, so the next offer still gets HAVE.
TEST_F(PlacementTest, ANameOverTheFileSystemLimitIsStoredShortened) {
  const std::string m251 = std::string(251, 'm') + ".jpg";  // 255 bytes: just fits
  const std::string m247_2 = std::string(247, 'm') + " (2).jpg";
  const std::string a = bytes_of_size(700, 1);
  const std::string b = bytes_of_size(700, 2);

  auto ts = session();
  FileOffer first = test::make_offer(m251, 700, kMtime, "1");
  ASSERT_EQ(run_exchange(*ts, first, a).reply, saved_reply(*ts, "1"));
  FileOffer second = test::make_offer(m251, 700, kMtime + 1, "2");
  ASSERT_EQ(run_exchange(*ts, second, b).reply, saved_reply(*ts, "2"));

  EXPECT_EQ(test::read_file(in_phone_dir(m251)), a);
  EXPECT_EQ(test::read_file(in_phone_dir(m247_2)), b);
  EXPECT_EQ(last_log(), "pixel: saved " + in_phone_dir(m247_2) + " (700 bytes)");
  EXPECT_EQ(list_file(), first.file_key + "\n" + second.file_key + "\n");
  EXPECT_TRUE(is_received(ts->session.received, second.file_key));

  // The limit counts in the file system's own units: bytes here, UTF-16 units on Windows.
  const auto cjk = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xe4\xb8\xad";
    return s;
  };
  const struct {
    const char* what;
    NameLimit limit;
    std::string name;
    std::string stored;
  } cases[] = {
      // clang-format off
      {"bytes", {255, false}, cjk(100), cjk(85)},
      {"units", {70, true}, cjk(80), cjk(70)},
  };
  // clang-format on
  int request = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fp_.set_name_limit(c.limit);
    const std::string req = std::to_string(++request);
    FileOffer offer = test::make_offer(c.name, 700, kMtime + request, req);
    ASSERT_EQ(run_exchange(*ts, offer, a).reply, saved_reply(*ts, req));
    EXPECT_EQ(last_log(), "pixel: saved " + in_phone_dir(c.stored) + " (700 bytes)");
    EXPECT_EQ(test::read_file(in_phone_dir(c.stored)), a);
  }
}

TEST_F(PlacementTest, AListThatCannotBeUpdatedStillGetsSavedWithTheLogLineFirst) {
  const std::string sep(1, platform().sys->sys_path_separator());
  fp_.arm(Op::fs_append, {.persistent = true, .path_contains = sep + "state" + sep});
  auto ts = session();
  const FileOffer offer = test::make_offer("a.jpg", 3, kMtime);
  const test::Exchange ex = run_exchange(*ts, offer, "abc");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
  EXPECT_EQ(log(),
            (std::vector<std::string>{"pixel: could not update the received list",
                                      "pixel: saved " + in_phone_dir("a.jpg") + " (3 bytes)"}));
  EXPECT_FALSE(is_received(ts->session.received, offer.file_key));
}

TEST_F(PlacementTest, ConcurrentUploadsOfOneNameGetDistinctNames) {
  constexpr int kUploads = 8;
  std::vector<std::unique_ptr<test::TestSession>> sessions;
  for (int i = 0; i < kUploads; ++i) sessions.push_back(session());
  std::vector<test::Exchange> results(kUploads);
  std::vector<std::thread> phones;
  for (int i = 0; i < kUploads; ++i) {
    phones.emplace_back([&, i] {
      const FileOffer offer = test::make_offer("IMG_1234.jpg", 4000, kMtime + i);
      results[i] = run_exchange(*sessions[i], offer, bytes_of_size(4000, 100 + i));
    });
  }
  for (std::thread& t : phones) t.join();

  std::vector<std::string> expected = {"IMG_1234.jpg"};
  for (int n = 2; n <= kUploads; ++n)
    expected.push_back("IMG_1234 (" + std::to_string(n) + ").jpg");
  expected.push_back(".partial");
  std::sort(expected.begin(), expected.end());
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(results[i].reply, saved_reply(*sessions[i], "1")) << i;
  }
  EXPECT_EQ(test::list_dir(phone_dir_), expected);
}

// True when another thread can take the placement lock now (asked from another thread:
// the caller may hold it).
bool placement_lock_free(std::mutex& placement) {
  return std::async(std::launch::async,
                    [&placement] {
                      std::unique_lock lock(placement, std::try_to_lock);
                      return lock.owns_lock();
                    })
      .get();
}

// The lock covers a name's test and the move under it, and nothing that waits for the disk:
// not the flush that makes the move durable, not the comparison with a taken name, not the
// duplicate's flush and delete, not the received list or the log.
TEST_F(PlacementTest, TheLockIsHeldOnlyAcrossANamesTestAndItsMove) {
  const std::string ours = bytes_of_size(900, 1);
  const struct {
    const char* what;
    const char* existing;  // the bytes under the plain name, or none
    const char* saved_as;
  } cases[] = {
      {"a free name", nullptr, "IMG_1234.jpg"},
      {"the same bytes there: a duplicate", "same", "IMG_1234.jpg"},
      {"other bytes there: the next number", "other", "IMG_1234 (2).jpg"},
  };
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::remove_tree(folder_));
    if (c.existing) {
      ASSERT_TRUE(test::make_dirs_for_test(phone_dir_));
      ASSERT_TRUE(test::write_file(in_phone_dir("IMG_1234.jpg"), std::string(c.existing) == "same"
                                                                     ? ours
                                                                     : bytes_of_size(900, 2)));
    }
    std::map<std::string, int> held, free;
    std::mutex mu;
    const auto note = [&](const char* op) {
      return [&, op](const std::string&) {
        const bool is_free = placement_lock_free(placement_);
        std::lock_guard hold(mu);
        ++(is_free ? free : held)[op];
      };
    };
    for (const auto& [op, name] : {std::pair{Op::fs_exists, "exists"},
                                   {Op::fs_move_noreplace, "move"},
                                   {Op::fs_flush_dir, "flush_dir"},
                                   {Op::fs_read, "read"},
                                   {Op::fs_remove, "remove"},
                                   {Op::fs_append, "append"}}) {
      fp_.watch(op, note(name));
    }
    auto ts = session();
    const std::string req = std::to_string(++request);
    const test::Exchange ex =
        run_exchange(*ts, test::make_offer("IMG_1234.jpg", 900, kMtime + request, req), ours);
    for (Op op : {Op::fs_exists, Op::fs_move_noreplace, Op::fs_flush_dir, Op::fs_read,
                  Op::fs_remove, Op::fs_append}) {
      fp_.watch(op, {});
    }
    EXPECT_EQ(ex.reply, saved_reply(*ts, req));
    const bool duplicate = c.existing && std::string(c.existing) == "same";
    EXPECT_EQ(last_log(), placed_line("IMG_1234.jpg", in_phone_dir(c.saved_as), 900, duplicate));
    // Only placement's own tests of a name and its move happen under the lock.
    EXPECT_EQ(
        held.count("flush_dir") + held.count("read") + held.count("remove") + held.count("append"),
        0u);
    EXPECT_GE(held["exists"], 1);
    EXPECT_EQ(held["move"], c.existing && std::string(c.existing) == "same" ? 0 : 1);
    EXPECT_GE(free["flush_dir"], 1) << "the move or the duplicate is made durable";
    if (c.existing) {
      EXPECT_GE(free["read"], 1) << "the taken name is compared";
    }
  }
}

// A move whose flush fails is not confirmed: the file stands under its name, unlisted, and
// the next offer of it finds it there as a duplicate.
TEST_F(PlacementTest, AMoveThatCannotBeMadeDurableIsNotConfirmed) {
  const std::string file = bytes_of_size(900);
  FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime, "7");
  // Of the flushes in the phone's folder the first makes the partial folder durable, the
  // second the moved name.
  fp_.arm(Op::fs_flush_dir, {.nth = 2, .path_contains = phone_dir_});
  {
    auto ts = session();
    const test::Exchange ex = run_exchange(*ts, offer, file);
    EXPECT_EQ(ex.reply, "ERR the PC could not save the file");
    EXPECT_FALSE(is_received(ts->session.received, offer.file_key));
  }
  EXPECT_EQ(fp_.hits(Op::fs_flush_dir), 1);
  EXPECT_EQ(last_log(), "pixel: could not save IMG_1234.jpg (" + error_text(5) + ")");
  EXPECT_EQ(list_file(), "<missing>");
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
  fp_.disarm(Op::fs_flush_dir);

  auto ts = session();
  offer.request = "8";
  EXPECT_EQ(run_exchange(*ts, offer, file).reply, saved_reply(*ts, "8"));
  EXPECT_EQ(test::list_dir(phone_dir_), (std::vector<std::string>{".partial", "IMG_1234.jpg"}));
  EXPECT_EQ(list_file(), offer.file_key + "\n");
}

// Many phones at once: 16 sessions place files whose names and bytes meet in every way
// (one name with one set of bytes from several sessions, one name with other bytes, names of
// their own), straight through and with the disk's waits drawn out so flushes and
// comparisons overlap. No name is taken twice, no bytes are stored twice under one name, and
// every file confirmed is in the folder.
TEST_F(PlacementTest, SixteenSessionsPlacingAtOnceLoseNothingAndStoreNothingTwice) {
  constexpr int kSessions = 16;
  constexpr int kFiles = 12;
  constexpr std::size_t kSize = 3000;
  const std::string kShared[] = {"IMG_0001.jpg", "IMG_0002.jpg", "notes"};
  for (const bool slow_disk : {false, true}) {
    SCOPED_TRACE(slow_disk ? "with slow flushes and reads" : "straight through");
    ASSERT_TRUE(test::remove_tree(folder_));
    if (slow_disk) {
      const auto pause = [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      };
      fp_.watch(Op::fs_flush_dir, pause);
      fp_.watch(Op::fs_read, pause);
    }
    struct Sent {
      std::string name;
      unsigned seed;
      std::optional<std::string> reply, want;
    };
    std::vector<std::unique_ptr<test::TestSession>> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(session());
    std::vector<std::vector<Sent>> sent(kSessions);
    std::vector<std::thread> phones;
    for (int s = 0; s < kSessions; ++s) {
      phones.emplace_back([&, s] {
        for (int f = 0; f < kFiles; ++f) {
          Sent one;
          if (f % 3 == 2) {
            one.name = "s" + std::to_string(s) + "_" + std::to_string(f) + ".jpg";
            one.seed = 1000u + static_cast<unsigned>(s * kFiles + f);
          } else {
            one.name = kShared[(s + f) % 3];
            one.seed = static_cast<unsigned>((s * 7 + f) % 4);  // four sets of bytes a name
          }
          const std::string req = std::to_string(f + 1);
          // A time of its own makes each offer a file key of its own.
          const FileOffer offer = test::make_offer(one.name, kSize, kMtime + s * kFiles + f, req);
          one.reply = run_exchange(*sessions[s], offer, bytes_of_size(kSize, one.seed)).reply;
          one.want = saved_reply(*sessions[s], req);
          sent[s].push_back(std::move(one));
        }
      });
    }
    for (std::thread& t : phones) t.join();
    fp_.watch(Op::fs_flush_dir, {});
    fp_.watch(Op::fs_read, {});

    // What each name's family (the name and its numbered forms) should hold: each set of
    // bytes sent under that name, once.
    std::map<std::string, std::set<unsigned>> wanted;
    for (const auto& one_session : sent) {
      for (const Sent& one : one_session) {
        EXPECT_EQ(one.reply, one.want) << one.name;
        wanted[one.name].insert(one.seed);
      }
    }
    std::map<std::string, std::vector<std::string>> family;  // by the plain name
    for (const std::string& stored : test::list_dir(phone_dir_)) {
      if (stored == ".partial") continue;
      std::string plain = stored;
      if (const std::size_t open = plain.find(" ("); open != std::string::npos) {
        plain.erase(open, plain.find(')', open) + 1 - open);
      }
      family[plain].push_back(stored);
    }
    EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
    ASSERT_EQ(family.size(), wanted.size());
    for (const auto& [name, seeds] : wanted) {
      SCOPED_TRACE(name);
      std::set<std::string> contents;
      for (const std::string& stored : family[name]) {
        contents.insert(test::read_file(in_phone_dir(stored)).value_or("<unreadable>"));
      }
      EXPECT_EQ(family[name].size(), seeds.size()) << "one file for each set of bytes";
      EXPECT_EQ(contents.size(), family[name].size()) << "no bytes stored twice";
      for (unsigned seed : seeds) {
        EXPECT_TRUE(contents.count(bytes_of_size(kSize, seed))) << "seed " << seed;
      }
    }
  }
}

}  // namespace
}  // namespace qn
