/*
 * Checks the text log from the form of one line up to its size limit. Each fixture points the host
 * directories at a temporary one, calls log_event and reads quill_nest.log back from the disk. The
 * EventLog tests cover cutting, appending and paths; the LogSize tests install a fault platform to
 * refuse renames and count calls. Directories and limit are set through global functions, so they
 * must be in place before the first line is logged.
 */
#include "base/event_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/log_rotation.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// The year is padded to four digits (987 becomes 0987), and line breaks inside the message stay as
// they are: CR LF is added even after a message that already ends in a newline.
TEST(FormatLogLine, FramesTimeAndMessage) {
  struct Row {
    CivilTime t;
    std::string message, line;
  } rows[] = {
      // clang-format off
      {{2026, 3, 2, 9, 5, 3}, "listening", "2026-03-02 09:05:03  listening\r\n"},
      {{987, 12, 31, 23, 59, 59}, "", "0987-12-31 23:59:59  \r\n"},
      {{2030, 1, 1, 0, 0, 0}, "a\r\nb\n", "2030-01-01 00:00:00  a\r\nb\n\r\n"},
  };
  // clang-format on
  for (const Row& r : rows) EXPECT_EQ(format_log_line(r.t, r.message), r.line);
}

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override { use_data_dir(dir_); }
  void use_data_dir(const fs::path& d) {
    HostDirs dirs;
    dirs.data_dir = test::to_utf8(d);
    set_host_dirs(dirs);
  }
  std::string log_text() {
    // Binary mode keeps CR LF visible to the checks. A missing file reads as an empty string,
    // which expect_line rejects by its length.
    std::ifstream in(dir_ / "quill_nest.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Must stay above dir_, which is initialised from its path.
  test::TempDir tmp_;
  const fs::path dir_ = test::to_fs_path(tmp_.path());
};

// 21 characters: 10 of date, a space, 8 of time and two spaces.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  )");

// One logged line: a valid stamp, then exactly message, then CR LF.
void expect_line(const std::string& line, const std::string& message) {
  // Stamp and CR LF make 23 bytes, the whole line for an empty message. Anything shorter would
  // make the size() - 23 below wrap round, so the helper stops here.
  ASSERT_GE(line.size(), 21u + 2u);
  EXPECT_TRUE(std::regex_match(line.substr(0, 21), kStamp)) << line.substr(0, 21);
  EXPECT_EQ(line.substr(21, line.size() - 23), message);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

// The limit counts bytes, not characters: in the last row 1498 letters and a two-byte character
// make 1500 bytes, and the cut leaves the character's first byte alone at the end.
TEST_F(EventLog, MessageIsCutAt1499Bytes) {
  std::string pattern;
  // Running digits, unlike one repeated letter, would also show a line that kept the wrong part of
  // the message.
  for (int i = 0; pattern.size() < 4000; ++i) pattern += std::to_string(i % 10);
  struct Row {
    const char* name;
    std::string message, kept;
  } rows[] = {
      // clang-format off
      {"empty", "", ""},
      {"1498 bytes", pattern.substr(0, 1498), pattern.substr(0, 1498)},
      {"1499 bytes", pattern.substr(0, 1499), pattern.substr(0, 1499)},
      {"1500 bytes", pattern.substr(0, 1500), pattern.substr(0, 1499)},
      {"4000 bytes", pattern, pattern.substr(0, 1499)},
      {"cut inside a character", std::string(1498, 'a') + "\xC3\xA9", std::string(1498, 'a') + "\xC3"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts without a log, so the whole file is the one line to compare.
    fs::remove(dir_ / "quill_nest.log");
    log_event("%s", r.message.c_str());
    expect_line(log_text(), r.kept);
  }
}

TEST_F(EventLog, AppendsFormattedLinesAndRecreatesTheFile) {
  log_event("listening on %s:%d, folder %s, %d phone(s) in cfg", "0.0.0.0", 8737, "/srv", 2);
  log_event("two\nlines");
  std::string text = log_text();
  // The second message holds a bare newline, so the first CR LF can only be the end of the first
  // line.
  std::size_t first_end = text.find("\r\n") + 2;
  expect_line(text.substr(0, first_end),
              "listening on 0.0.0.0:8737, folder /srv, 2 phone(s) in cfg");
  expect_line(text.substr(first_end), "two\nlines");

  // The next call has to create the file again and write only its own line there.
  fs::remove(dir_ / "quill_nest.log");
  log_event("again %d", 3);
  expect_line(log_text(), "again 3");
}

// The line is neither kept for later nor a reason to create the folder: once the directory is
// valid again, the log holds only the second message.
TEST_F(EventLog, MissingDataDirectoryDropsTheLine) {
  use_data_dir(dir_ / "missing");
  log_event("lost");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  use_data_dir(dir_);
  log_event("kept");
  expect_line(log_text(), "kept");
}

// A data directory of exactly units characters under base, made of short components.
fs::path nested_dir(const fs::path& base, std::size_t units) {
  // base must be at least two characters shorter than units, enough for a separator and a
  // one-letter name. Components stop at 150 characters to stay below the usual limit of 255 for
  // one name.
  fs::path d = base;
  std::size_t len = test::to_utf8(base).size();
  while (len < units) {
    std::size_t part = std::min<std::size_t>(150, units - len - 1);
    // With 152 characters to fill, a part of 150 and its separator would leave 1, too little for
    // another name. A part of 149 leaves 2, which the next round fills with a separator and one
    // 'd'.
    if (units - len - 1 - part == 1) --part;  // never leave room for a lone separator
    d /= std::string(part, 'd');
    len += part + 1;
  }
  fs::create_directories(d);
  return d;
}

// "quill_nest.log" has 14 characters, so a directory of 1008 gives 1008 + 1 + 14 = 1023 and is
// logged to; 1009 gives 1024 and no file appears.
TEST_F(EventLog, LogPathMustFitTheLimit) {
  // The data directory plus the separator and "quill_nest.log" may take 1023 units.
  for (std::size_t units : {std::size_t{1008}, std::size_t{1009}}) {
    SCOPED_TRACE(units);
    fs::path d = nested_dir(dir_ / std::to_string(units), units);
    // A path one character off would test the wrong side of the limit.
    ASSERT_EQ(test::to_utf8(d).size(), units);
    use_data_dir(d);
    log_event("deep");
    EXPECT_EQ(fs::exists(d / "quill_nest.log"), units == 1008);
  }
}

// The log's size limit, through the fault double (which also counts the stats).
class LogSize : public ::testing::Test {
 protected:
  using Op = test::Op;
  // 21 + 4 + 2 bytes.
  static constexpr std::int64_t kLine = 27;  // a stamp, "line", CR LF
  static constexpr std::int64_t kLimit = kLogMegabyte;

  LogSize() : use_(fp_.platform()) {
    set_log_limit_mb(1);
    use_dir("first");
  }
  // The limit outlives the fixture; 0 turns it off for the tests that follow.
  ~LogSize() override { set_log_limit_mb(0); }

  // A data directory of its own: the log's size is learned anew for every path.
  void use_dir(const std::string& name) {
    dir_ = tmp_.join(name);
    // Fatal assertions need a function returning void, so this cannot stand in the constructor
    // itself.
    ASSERT_TRUE(test::make_dirs_for_test(dir_));
    HostDirs dirs;
    dirs.data_dir = dir_;
    set_host_dirs(dirs);
  }
  std::string log_path(const char* suffix = "") const {
    return test::join_path(dir_, "quill_nest.log") + suffix;
  }
  std::optional<std::string> old_log() const { return test::read_file(log_path(".1")); }
  // The messages of the log's lines, without their stamps.
  std::vector<std::string> messages_from(std::size_t at) const {
    // at must be the start of a line: 0 for a fresh log, or the filler's length, since the filler
    // has no CR LF of its own. A tail without CR LF is left out.
    const std::string text = test::read_file(log_path()).value_or("");
    std::vector<std::string> out;
    while (at < text.size()) {
      const std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) break;
      out.push_back(text.substr(at + 21, end - at - 21));
      at = end + 2;
    }
    return out;
  }
  static std::string filler(std::int64_t bytes) {
    return std::string(static_cast<std::size_t>(bytes), 'f');
  }
  static std::string passed_notice() {
    return "quill_nest.log passed 1 MB (log_max_mb): the earlier lines are in quill_nest.log.1";
  }
  static std::string refused_note() {
    // 32 is the code the tests arm the refused renames with; its text comes from the platform, so
    // the comparison does not depend on the system's wording.
    return "cannot rename quill_nest.log to quill_nest.log.1 (" +
           platform().sys->sys_error_text(32) + "): the log goes on growing past 1 MB (log_max_mb)";
  }

  // use_ is built from fp_.platform(), so fp_ has to be declared first and is destroyed after it.
  test::FaultPlatform fp_;
  ScopedPlatform use_;
  test::TempDir tmp_;
  std::string dir_;
};

// The limit itself may be reached: with kLimit - 27 bytes before it, the 27-byte line ends exactly
// there and stays. One byte more in the log and the line goes to a new file.
TEST_F(LogSize, ALineThatWouldPassTheLimitStartsANewLog) {
  struct Row {
    const char* name;
    int limit_mb;
    std::int64_t before;  // bytes in the log before the line
    bool older_copy;      // a quill_nest.log.1 is there already
    bool rename_refused;
    bool rotated;
  } rows[] = {
      // clang-format off
      {"below the limit",                   1, kLimit - kLine - 1, false, false, false},
      {"the line ends at the limit",        1, kLimit - kLine,     false, false, false},
      {"the line would pass it by a byte",  1, kLimit - kLine + 1, false, false, true},
      {"already past, an older copy goes",  1, kLimit + 5000,      true,  false, true},
      {"rename refused: the log grows",     1, kLimit - kLine + 1, true,  true,  false},
      {"no limit",                          0, kLimit + 5000,      false, false, false},
      // clang-format on
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new path makes the log learn its size afresh and keeps an earlier row's files out of this
    // one.
    use_dir("row" + std::to_string(n++));
    set_log_limit_mb(r.limit_mb);
    ASSERT_TRUE(test::write_file(log_path(), filler(r.before)));
    if (r.older_copy) {
      ASSERT_TRUE(test::write_file(log_path(".1"), "older"));
    }
    if (r.rename_refused) {
      // Both kinds of move are refused, so the row holds whichever one is used when an older copy
      // is in the way.
      fp_.arm(Op::fs_move_noreplace, {.persistent = true, .status = {Err::sharing, 32}});
      fp_.arm(Op::fs_replace, {.persistent = true, .status = {Err::sharing, 32}});
    }

    log_event("line");

    const std::string text = test::read_file(log_path()).value_or("");
    if (r.rotated) {
      // The old log holds the filler alone: the line that caused the rename is not in it, and an
      // older copy has been replaced.
      EXPECT_EQ(old_log(), filler(r.before));
      EXPECT_EQ(messages_from(0), (std::vector<std::string>{passed_notice(), "line"}));
    } else {
      ASSERT_GE(text.size(), static_cast<std::size_t>(r.before));
      EXPECT_EQ(text.substr(0, static_cast<std::size_t>(r.before)), filler(r.before));
      std::vector<std::string> want{"line"};
      // The note about the refusal is written ahead of the line that met it.
      if (r.rename_refused) want.insert(want.begin(), refused_note());
      EXPECT_EQ(messages_from(static_cast<std::size_t>(r.before)), want);
      EXPECT_EQ(old_log(), r.older_copy ? std::optional<std::string>("older") : std::nullopt);
    }
    // The faults are persistent and would otherwise refuse the renames of later rows.
    fp_.disarm(Op::fs_move_noreplace);
    fp_.disarm(Op::fs_replace);
  }
}

// A log that cannot be renamed says so once and is tried again only after another limit's
// worth of lines, not at every line; then the rename goes through.
TEST_F(LogSize, ARefusedRenameIsSaidOnceAndTriedAgainALimitLater) {
  // The log already stands at the limit, so the very first line calls for a rename.
  ASSERT_TRUE(test::write_file(log_path(), filler(kLimit)));
  fp_.arm(Op::fs_move_noreplace, {.persistent = true, .status = {Err::sharing, 32}});
  const std::string big(1400, 'b');
  std::int64_t logged = 0;
  // Each line takes 1400 + 23 = 1423 bytes. The loop ends with logged between kLimit - 2000 and
  // kLimit - 578, so the second limit's worth is not yet used up and the refusal note still has
  // room.
  for (int i = 0; logged < kLimit - 2000; ++i) {
    log_event("%s", big.c_str());
    logged += 1400 + 23;
  }
  EXPECT_EQ(fp_.calls(Op::fs_move_noreplace), 1);
  EXPECT_FALSE(old_log());
  const std::vector<std::string> grown = messages_from(static_cast<std::size_t>(kLimit));
  ASSERT_FALSE(grown.empty());
  EXPECT_EQ(grown.front(), refused_note());
  EXPECT_EQ(std::count(grown.begin(), grown.end(), refused_note()), 1);

  fp_.disarm(Op::fs_move_noreplace);
  // Three lines add 4269 bytes, more than the 2000 at most that were left, so the second try falls
  // among them. It succeeds, and the lines after it go to the fresh log without a third.
  for (int i = 0; i < 3; ++i) log_event("%s", big.c_str());
  EXPECT_EQ(fp_.calls(Op::fs_move_noreplace), 2);
  ASSERT_TRUE(old_log());
  const std::vector<std::string> fresh = messages_from(0);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.front(), passed_notice());
}

// One stat when the log is first seen; then the appends are counted. When the count says the
// limit is near, the file itself decides: one removed meanwhile is not renamed.
TEST_F(LogSize, CountsItsSizeAndLooksAgainOnlyWhenARenameSeemsDue) {
  // Room for exactly three lines: the third ends at the limit, so no rename is due yet.
  ASSERT_TRUE(test::write_file(log_path(), filler(kLimit - 3 * kLine)));
  for (int i = 0; i < 3; ++i) log_event("line");
  EXPECT_EQ(fp_.calls(Op::fs_stat), 1);
  EXPECT_FALSE(old_log());

  // The counted size does not notice the removal and still stands at the limit, so the next line
  // makes the log look at the file again.
  std::filesystem::remove(test::to_fs_path(log_path()));
  log_event("line");
  EXPECT_EQ(fp_.calls(Op::fs_stat), 2);
  EXPECT_EQ(fp_.calls(Op::fs_move_noreplace), 0);
  EXPECT_FALSE(old_log());
  EXPECT_EQ(messages_from(0), std::vector<std::string>{"line"});
  // Counting has restarted with the new file: 20 lines add only 540 bytes. Had the old count been
  // kept, these lines would bring more stats.
  for (int i = 0; i < 20; ++i) log_event("line");
  EXPECT_EQ(fp_.calls(Op::fs_stat), 2);
}

}  // namespace
}  // namespace qn
