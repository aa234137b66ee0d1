/*
 * Drives one session's received list through load, lookup and save, on a real file in a temporary
 * folder and a platform whose file calls can be made to fail or stop short. A test usually writes
 * the file's bytes first and loads after that, since a loaded list answers from what the load took
 * in and from its own saves. Loading again under the same name shows what a later session would
 * know, which can differ from what the saving session knows.
 */
#include "intake/received_list.h"

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Fault;
using test::Op;

// Member order matters: use_ takes fp_.platform(), so fp_ must be built before it and outlive it.
class ReceivedListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_host_dirs({tmp_.path(), tmp_.join("quill_nest.cfg"), tmp_.path()});
    ASSERT_TRUE(test::make_dirs_for_test(tmp_.join("state")));
    // Must be the path the code under test derives for "pixel", or the loads would not see what
    // write_list wrote.
    list_path_ = test::join_path(tmp_.join("state"), "pixel.txt");
  }

  void write_list(std::string_view bytes) { ASSERT_TRUE(test::write_file(list_path_, bytes)); }
  // An absent list reads as "<missing>", so it cannot pass for an empty one; an absent log reads
  // as "", which means nothing was logged.
  std::string list_file() { return test::read_file(list_path_).value_or("<missing>"); }
  std::string log() { return test::read_file(tmp_.join("quill_nest.log")).value_or(""); }
  // The state-directory separator pattern, so faults never hit the log file.
  std::string state_part() const {
    const char sep = platform().sys->sys_path_separator();
    // Separators on both sides make the pattern match a whole folder name, not a longer name with
    // "state" in it.
    return std::string(1, sep) + "state" + sep;
  }

  test::TempDir tmp_;
  test::FaultPlatform fp_;
  ScopedPlatform use_{fp_.platform()};
  std::string list_path_;
};

TEST_F(ReceivedListTest, AKeyMatchesOnlyAWholeLineBeforeTheFirstNul) {
  using namespace std::string_literals;
  const struct {
    // A std::string, because some rows hold a NUL, at which a plain C string would end.
    std::string file;
    const char* key;
    bool found;
  } cases[] = {
      // clang-format off
      {"7 100 61\n", "7 100 61", true},                       // the first line
      {"1 1 61\n7 100 61\n9 9 99\n", "7 100 61", true},       // a middle line
      {"7 100 61\n", "17 100 61", false},
      {"7 100 61\n", "7 100 6162", false},
      {"17 100 61\n7 100 6162\n", "7 100 61", false},         // no part of a line matches
      {"0007 100 61\n", "7 100 61", false},                   // keys are texts, not numbers
      {"7 100 61\n", "0007 100 61", false},
      {"1 1 61\r\n7 100 61\r\n", "7 100 61", false},          // CR LF lines
      {"1 1 61\n7 100 61", "7 100 61", false},                // no LF behind the last line
      {"1 1 61\n\0 7 100 61\n"s, "7 100 61", false},          // behind a NUL
      {"1 1 61\n7 100 61\0\n"s, "7 100 61", false},           // its LF behind a NUL
      {"1 1 61\n\0 7 100 61\n"s, "1 1 61", true},             // before the NUL
      {"7 100 61\n7 100 61\n", "7 100 61", true},             // the same key twice
      {"", "7 100 61", false},
      {"\n\n7 100 61\n", "7 100 61", true},                   // empty lines around
  };
  // clang-format on
  for (const auto& c : cases) {
    write_list(c.file);
    // Each row loads the same name again, so the load has to notice the rewritten file. Row four's
    // file holds "7 100 61", which row five must not find.
    const ReceivedList list = load_received_list("pixel");
    EXPECT_EQ(is_received(list, c.key), c.found)
        << "file " << testing::PrintToString(c.file) << " key " << c.key;
  }
}

// Lists shorter and longer than the loader's look-ahead, with a repeated line: every line
// is found, once, and nothing else.
TEST_F(ReceivedListTest, EveryLineOfAnyLengthOfListIsFound) {
  for (int n : {1, 2, 7, 8, 9, 16, 17, 100}) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::to_string(i) + " 100 61\n";
    // Repeats the first line, so the file has n + 1 lines but n different ones: for n = 8, nine
    // lines and a count of 8.
    text += "0 100 61\n";
    write_list(text);
    const ReceivedList list = load_received_list("pixel");
    EXPECT_EQ(loaded_line_count(list), static_cast<std::size_t>(n)) << n;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(is_received(list, std::to_string(i) + " 100 61")) << n;
    EXPECT_FALSE(is_received(list, std::to_string(n) + " 100 61")) << n;
  }
}

TEST_F(ReceivedListTest, ReadInSmallPiecesStillFindsEveryLine) {
  write_list("1 1 61\n22 22 6262\n333 333 636363\n");
  // Each read yields at most 5 bytes, so lines are split between reads: the first piece is "1 1
  // 6", the second starts with "1\n".
  fp_.arm(Op::fs_read, {.persistent = true, .short_to = 5});
  const ReceivedList list = load_received_list("pixel");
  EXPECT_TRUE(is_received(list, "1 1 61"));
  EXPECT_TRUE(is_received(list, "22 22 6262"));
  EXPECT_TRUE(is_received(list, "333 333 636363"));
  // The file has 33 bytes, which takes at least seven reads of 5.
  EXPECT_GT(fp_.hits(Op::fs_read), 5);
}

TEST_F(ReceivedListTest, NoListFileMeansNothingReceivedAndTheFirstSaveCreatesIt) {
  ReceivedList list = load_received_list("pixel");
  EXPECT_FALSE(is_received(list, "7 100 61"));
  mark_received(list, "7 100 61", "pixel");
  EXPECT_TRUE(is_received(list, "7 100 61"));
  EXPECT_EQ(list_file(), "7 100 61\n");
  // A list that does not exist yet is a normal start, not an error to log.
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(is_received(load_received_list("pixel"), "7 100 61"));
}

TEST_F(ReceivedListTest, AnUnterminatedLastLineIsMendedByTheNextEntry) {
  write_list("1 1 61\n2 2 62");
  ReceivedList list = load_received_list("pixel");
  EXPECT_FALSE(is_received(list, "2 2 62"));

  // The append puts the missing LF before its own line, which completes "2 2 62"; the session that
  // denied that key above must now know it.
  mark_received(list, "3 3 63", "pixel");
  EXPECT_EQ(list_file(), "1 1 61\n2 2 62\n3 3 63\n");
  // This session and later ones agree with the file.
  const ReceivedList reloaded = load_received_list("pixel");
  for (const char* key : {"1 1 61", "2 2 62", "3 3 63"}) {
    EXPECT_TRUE(is_received(list, key)) << key;
    EXPECT_TRUE(is_received(reloaded, key)) << key;
  }
}

TEST_F(ReceivedListTest, AnEntryBehindANulIsKnownOnlyToTheSessionThatAddedIt) {
  using namespace std::string_literals;
  write_list("1 1 61\n\0junk\n"s);
  ReceivedList list = load_received_list("pixel");
  mark_received(list, "3 3 63", "pixel");
  EXPECT_TRUE(is_received(list, "3 3 63"));
  // The entry lands at the file's end, behind the NUL where a load stops, so only the saving
  // session's memory has it.
  EXPECT_EQ(list_file(), "1 1 61\n\0junk\n3 3 63\n"s);
  EXPECT_FALSE(is_received(load_received_list("pixel"), "3 3 63"));
}

TEST_F(ReceivedListTest, AListThatCannotBeOpenedForTheAppendIsLoggedAndNotLearnt) {
  write_list("1 1 61\n");
  ReceivedList list = load_received_list("pixel");
  // Not persistent, so it fails one append and the retry below goes through.
  fp_.arm(Op::fs_append, {.path_contains = state_part()});
  mark_received(list, "3 3 63", "pixel");
  // Nothing reached the file, so the session must not claim the key.
  EXPECT_FALSE(is_received(list, "3 3 63"));
  EXPECT_EQ(list_file(), "1 1 61\n");
  EXPECT_NE(log().find("  pixel: could not update the received list\r\n"), std::string::npos);

  // The next save tries the file again.
  mark_received(list, "3 3 63", "pixel");
  EXPECT_TRUE(is_received(list, "3 3 63"));
  EXPECT_EQ(list_file(), "1 1 61\n3 3 63\n");
}

TEST_F(ReceivedListTest, AShortWriteIsLoggedButLearntAndTheNextEntryStartsItsOwnLine) {
  ReceivedList list = load_received_list("pixel");
  // Only "3 3" of the line "3 3 63\n" is written.
  fp_.arm(Op::fs_append, {.short_to = 3, .path_contains = state_part()});
  mark_received(list, "3 3 63", "pixel");
  EXPECT_TRUE(is_received(list, "3 3 63"));
  EXPECT_EQ(list_file(), "3 3");
  EXPECT_NE(log().find("  pixel: could not update the received list\r\n"), std::string::npos);

  // The file does not end in LF, so one goes first; without it the two entries would run together
  // as "3 34 4 64".
  mark_received(list, "4 4 64", "pixel");
  EXPECT_EQ(list_file(), "3 3\n4 4 64\n");
  const ReceivedList reloaded = load_received_list("pixel");
  EXPECT_TRUE(is_received(reloaded, "4 4 64"));
  EXPECT_FALSE(is_received(reloaded, "3 3 63"));
}

TEST_F(ReceivedListTest, AListPathOverTheLimitIsNeverOpened) {
  // Pads the folder name so that the path has at least 1100 characters, however long the temporary
  // folder's own path is.
  const std::string deep = tmp_.join(std::string(1100 - tmp_.path().size(), 'd'));
  set_host_dirs({deep, deep + "/quill_nest.cfg", deep});
  // An empty path stands for "no usable list": the load then opens nothing, and the save neither
  // appends nor remembers the key.
  EXPECT_EQ(received_list_path("pixel"), "");
  ReceivedList list = load_received_list("pixel");
  mark_received(list, "3 3 63", "pixel");
  EXPECT_FALSE(is_received(list, "3 3 63"));
  EXPECT_EQ(fp_.calls(Op::fs_open_read), 0);
  EXPECT_EQ(fp_.paths(Op::fs_append).size(), 0u);
}

}  // namespace
}  // namespace qn
