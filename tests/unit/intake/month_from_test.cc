// Month folders chosen by the capture date the verified file records (month_from = taken).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/upload.h"
#include "intake_fixture.h"
#include "phone.h"
#include "platform/platform.h"
#include "support/capture_fixtures.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::IntakeTest;
using test::kMtime;
using test::Op;

std::string month_of(std::int64_t unix_seconds) {
  const std::optional<CivilTime> t = platform().sys->sys_local_time(unix_seconds);
  if (!t) return {};
  char month[16];
  std::snprintf(month, sizeof month, "%04d_%02d", t->year, t->month);
  return month;
}

// Taken in July 2019, as the camera wrote it; kMtime is in April 2024.
std::string july_2019_jpeg() {
  return test::jpeg(test::tiff(false, {}, {{test::kTagDateTimeOriginal, "2019:07:14 10:30:00"}}));
}

class MonthFromTest : public IntakeTest {
 protected:
  std::unique_ptr<test::TestSession> session_by(MonthFrom from, int split_month = 1,
                                                MonthLayout layout = MonthLayout::flat) {
    auto ts = session(split_month);
    ts->session.folders.month_from = from;
    ts->session.folders.month_layout = layout;
    return ts;
  }
  // The folder a path under the phone folder ("2019/07") names.
  std::string under_phone_dir(const std::string& sub) const {
    std::string dir = phone_dir_;
    std::size_t from = 0;
    while (from < sub.size()) {
      const std::size_t slash = std::min(sub.find('/', from), sub.size());
      dir = test::join_path(dir, sub.substr(from, slash - from));
      from = slash + 1;
    }
    return dir;
  }
  // The mtime of a stored file, as its folder lists it.
  std::optional<std::int64_t> mtime_of(const std::string& dir, const std::string& name) {
    const auto entries = platform().fs->fs_list_dir(dir);
    if (!entries) return std::nullopt;
    for (const DirEntry& e : *entries) {
      if (e.name == name) return e.mtime;
    }
    return std::nullopt;
  }
};

TEST_F(MonthFromTest, TheFolderComesFromTheDateTheSettingNames) {
  const std::string mtime_month = month_of(kMtime);
  ASSERT_EQ(mtime_month.substr(0, 4), "2024");
  const std::string film = test::mp4_moov_last(3692302200);  // 2020-12-31 23:30 UTC
  const std::string broken = july_2019_jpeg().substr(0, 60);
  // Taken late on 30 June in New York: June wherever the PC is.
  const std::string june_west =
      test::jpeg(test::tiff(false, {},
                            {{test::kTagDateTimeOriginal, "2012:06:30 23:10:00"},
                             {test::kTagOffsetTimeOriginal, "-04:00"}}));
  // Saved again by an editor in 2008; its name says 2003.
  const std::string edited =
      test::jpeg(test::tiff(false, {{test::kTagDateTime, "2008:01:02 03:04:05"}}, {}));
  const struct {
    const char* what;
    MonthFrom from;
    int split_month;
    std::string bytes;
    std::string folder;  // under the phone folder, '/' between folders; empty: the phone folder
    MonthLayout layout = MonthLayout::flat;
    std::string name = {};  // the offered name; empty: one of its own
  } cases[] = {
      {"taken: the capture date", MonthFrom::taken, 1, july_2019_jpeg(), "2019_07"},
      {"modified: the mtime, as always", MonthFrom::modified, 1, july_2019_jpeg(), mtime_month},
      {"taken, a film: its UTC time in local time", MonthFrom::taken, 1, film,
       month_of(1609457400)},
      {"taken, no date in the file: the mtime", MonthFrom::taken, 1, "plain text", mtime_month},
      {"taken, a damaged file: the mtime", MonthFrom::taken, 1, broken, mtime_month},
      {"taken without split_month: no month folder", MonthFrom::taken, 0, july_2019_jpeg(), ""},
      {"taken: the date as written, not moved by its offset", MonthFrom::taken, 1, june_west,
       "2012_06"},
      {"taken, no date in the file: the messenger's name", MonthFrom::taken, 1, "plain bytes",
       "2019_10", MonthLayout::flat, "IMG-20191006-WA0002.jpg"},
      {"taken: the name over an editor's later save", MonthFrom::taken, 1, edited, "2003_04",
       MonthLayout::flat, "IMG_20030405_101010.jpg"},
      {"taken: the last save when the name has none", MonthFrom::taken, 1, edited, "2008_01"},
      {"modified: the name is not looked at", MonthFrom::modified, 1, "plain bytes", mtime_month,
       MonthLayout::flat, "IMG_20030405_101010.jpg"},
      {"taken, YYYY/MM", MonthFrom::taken, 1, july_2019_jpeg(), "2019/07", MonthLayout::year_month},
      {"modified, YYYY/YYYY-MM", MonthFrom::modified, 1, july_2019_jpeg(),
       "2024/2024-" + mtime_month.substr(5), MonthLayout::year_dated_month},
  };
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ts = session_by(c.from, c.split_month, c.layout);
    std::string name = "f";
    name += std::to_string(++request);
    name += ".jpg";
    if (!c.name.empty()) name = c.name;
    const FileOffer offer =
        test::make_offer(name, static_cast<std::int64_t>(c.bytes.size()), kMtime);
    const test::Exchange ex = run_exchange(*ts, offer, c.bytes);
    EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
    const std::string dir = under_phone_dir(c.folder);
    EXPECT_EQ(test::read_file(test::join_path(dir, name)), c.bytes);
    EXPECT_EQ(mtime_of(dir, name), kMtime) << "the file keeps the phone's mtime";
    EXPECT_EQ(last_log(), "pixel: saved " + test::join_path(dir, name) + " (" +
                              std::to_string(c.bytes.size()) + " bytes)");
    EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
  }
}

// The month of a file filed by its capture date is known only once it is verified: an
// upload cut short makes no month folder, and its resumption files it by the date.
TEST_F(MonthFromTest, TheMonthFolderIsMadeOnlyAtPlacement) {
  const std::string file = july_2019_jpeg();
  const FileOffer offer = test::make_offer("a.jpg", static_cast<std::int64_t>(file.size()), kMtime);
  {
    auto ts = session_by(MonthFrom::taken);
    const test::Exchange cut = run_exchange(*ts, offer, file, {.cut_at = 40});
    EXPECT_EQ(cut.end, UploadEnd::end_session);
  }
  EXPECT_EQ(test::list_dir(phone_dir_), std::vector<std::string>{".partial"});
  auto ts = session_by(MonthFrom::taken);
  const test::Exchange ex = run_exchange(*ts, offer, file);
  EXPECT_EQ(ex.first, "SEND 40");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
  EXPECT_EQ(test::list_dir(phone_dir_), (std::vector<std::string>{".partial", "2019_07"}));
  EXPECT_EQ(test::read_file(test::join_path(in_phone_dir("2019_07"), "a.jpg")), file);
}

// The month folder is made durable before the file is moved into it, as the upload's own
// folders are; when that fails the verified file waits in its partial file, and the next
// offer, with nothing left to send, files it.
TEST_F(MonthFromTest, AMonthFolderThatCannotBeMadeDurableKeepsTheVerifiedFile) {
  const std::string file = july_2019_jpeg();
  const FileOffer offer = test::make_offer("a.jpg", static_cast<std::int64_t>(file.size()), kMtime);
  const std::string month_dir = in_phone_dir("2019_07");
  // The photos, phone and partial folders are flushed first; the fourth is the month's.
  fp_.arm(Op::fs_flush_dir, {.nth = 4});
  {
    auto ts = session_by(MonthFrom::taken);
    const test::Exchange ex = run_exchange(*ts, offer, file);
    EXPECT_EQ(ex.first, "SEND 0");
    EXPECT_EQ(ex.reply, "ERR the PC cannot write to the folder");
    EXPECT_EQ(ex.end, UploadEnd::replied);
    EXPECT_EQ(last_log(), "pixel: cannot write in " + month_dir + " (" + error_text(5) + ")");
    EXPECT_EQ(fp_.paths(Op::fs_flush_dir).back(), phone_dir_);
    EXPECT_EQ(list_file(), "<missing>");
    EXPECT_EQ(test::read_file(partial_path(offer)), file);
  }
  fp_.disarm(Op::fs_flush_dir);
  auto ts = session_by(MonthFrom::taken);
  const test::Exchange ex = run_exchange(*ts, offer, file);
  EXPECT_EQ(ex.first, "SEND " + std::to_string(file.size()));
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
  EXPECT_EQ(test::read_file(test::join_path(month_dir, "a.jpg")), file);
  EXPECT_EQ(list_file(), offer.file_key + "\n");
}

// A month folder the session made for an earlier upload and that was removed since is made
// again when the move finds it gone.
TEST_F(MonthFromTest, AMonthFolderRemovedBetweenUploadsIsMadeAgain) {
  const std::string file = july_2019_jpeg();
  auto ts = session_by(MonthFrom::taken);
  const auto size = static_cast<std::int64_t>(file.size());
  ASSERT_EQ(run_exchange(*ts, test::make_offer("a.jpg", size, kMtime), file).reply,
            saved_reply(*ts, "1"));
  ASSERT_TRUE(test::remove_tree(in_phone_dir("2019_07")));
  const test::Exchange ex = run_exchange(*ts, test::make_offer("b.jpg", size, kMtime, "2"), file);
  EXPECT_EQ(ex.reply, saved_reply(*ts, "2"));
  EXPECT_EQ(test::read_file(test::join_path(in_phone_dir("2019_07"), "b.jpg")), file);
}

}  // namespace
}  // namespace qn
