/*
 * Checks the paths and folder names the program builds for stored photos, partial uploads,
 * received lists and logs, and the recognisers that must accept those same names again. The
 * fixture points the process-wide host directories at a relative "data" folder for each test, and
 * the expected strings are put together with the platform's own separator. Builders and
 * recognisers are tested as pairs, so a change to one side alone fails here.
 */
#include "base/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "base/dirs.h"
#include "base/path_limit.h"
#include "platform/platform.h"

namespace qn {
namespace {

class Layout : public ::testing::Test {
 protected:
  // The current directories are saved before they are replaced, because they are shared by the
  // whole process and TearDown has to put them back for the tests that follow.
  void SetUp() override {
    saved_ = host_dirs();
    HostDirs d;
    d.data_dir = "data";
    d.config_path = "data" + s("quill_nest.ini");
    set_host_dirs(d);
  }
  void TearDown() override { set_host_dirs(saved_); }
  // The separator before part.
  static std::string s(std::string_view part) {
    std::string out(1, platform().sys->sys_path_separator());
    out += part;
    return out;
  }
  HostDirs saved_;
};

// The names every stored folder already holds: a change here would lose a phone's files,
// its unfinished uploads, its received list or the log to the next run.
TEST_F(Layout, NamesTheFilesEveryRunFinds) {
  EXPECT_EQ(phone_folder("photos", "pixel"), "photos" + s("pixel"));
  EXPECT_EQ(partial_folder("photos", "pixel"), "photos" + s("pixel") + s(".partial"));
  EXPECT_EQ(state_folder(), "data" + s("state"));
  EXPECT_EQ(received_list_path("pixel"), "data" + s("state") + s("pixel.txt"));
  EXPECT_EQ(log_path(), "data" + s("quill_nest.log"));
  EXPECT_EQ(rotated_log_path(), "data" + s("quill_nest.log.1"));
}

TEST_F(Layout, ListPathBeyondTheLimitIsNone) {
  const std::string fixed = received_list_path("");
  // With an empty name only the fixed part is left: "data", "state", ".txt" and two separators, 15
  // characters. The name may fill the rest, so a path of exactly kPathMaxUnits is still returned
  // and one character more gives an empty string.
  const std::size_t room = kPathMaxUnits - fixed.size();
  EXPECT_EQ(received_list_path(std::string(room, 'a')).size(), kPathMaxUnits);
  EXPECT_EQ(received_list_path(std::string(room + 1, 'a')), "");
}

TEST_F(Layout, MonthFolderNamesAreTheOnesRecognised) {
  struct Row {
    CivilTime t;
    const char* name;
  } rows[] = {
      {{2024, 5, 31, 23, 59, 59}, "2024_05"},
      {{987, 12, 1, 0, 0, 0}, "0987_12"},
      {{9999, 1, 1, 0, 0, 0}, "9999_01"},
  };
  for (const Row& r : rows) {
    const std::string folder = month_folder(r.t);
    EXPECT_EQ(folder, s(r.name));
    // month_folder puts one separator in front, and the recogniser takes the bare name, so the
    // first character is dropped.
    EXPECT_TRUE(is_month_folder_name(folder.substr(1))) << folder;
  }
  for (const char* other :
       {"2024_5", "2024-05", "2024_055", "20245_05", "abcd_ef", ".partial", ""}) {
    EXPECT_FALSE(is_month_folder_name(other)) << other;
  }
}

// Each layout's path for a month, the setting's text that names it, and the names the
// stored files' walk takes for its year and month folders.
TEST_F(Layout, EachLayoutPlacesAMonthWhereItsNameSays) {
  const CivilTime may{2024, 5, 31, 23, 59, 59};
  const struct {
    const char* setting;
    MonthLayout layout;
    std::string sub;  // under the phone folder
  } rows[] = {
      {"YYYY_MM", MonthLayout::flat, "2024_05"},
      {"YYYY/MM", MonthLayout::year_month, "2024" + s("05")},
      {"YYYY/YYYY-MM", MonthLayout::year_dated_month, "2024" + s("2024-05")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setting);
    EXPECT_EQ(month_subfolder(may, r.layout), r.sub);
    EXPECT_EQ(month_folder(may, r.layout), s(r.sub));
    EXPECT_EQ(parse_month_layout(r.setting), r.layout);
    EXPECT_EQ(month_layout_text(r.layout), r.setting);
  }
  EXPECT_EQ(month_folder(may), s("2024_05")) << "the flat layout is the default";
  // Letter case does not matter, and a backslash counts as a slash.
  EXPECT_EQ(parse_month_layout("yyyy\\yyyy-mm"), MonthLayout::year_dated_month);
  for (const char* bad : {"", "YYYY-MM", "YYYY/MM/DD", "MM/YYYY", " YYYY/MM", "YYYY_MM_"}) {
    EXPECT_FALSE(parse_month_layout(bad)) << bad;
  }
  EXPECT_TRUE(is_year_folder_name("2024"));
  for (const char* bad : {"202", "20245", "2024_05", "abcd", ""}) {
    EXPECT_FALSE(is_year_folder_name(bad)) << bad;
  }
  EXPECT_TRUE(is_month_in_year_name("2024", "05"));
  EXPECT_TRUE(is_month_in_year_name("2024", "2024-05"));
  // A dated month must repeat the year of the folder above it, so "2023-05" is refused under
  // "2024".
  for (const char* bad : {"5", "005", "2023-05", "2024_05", "2024-5", "ab"}) {
    EXPECT_FALSE(is_month_in_year_name("2024", bad)) << bad;
  }
}

}  // namespace
}  // namespace qn
