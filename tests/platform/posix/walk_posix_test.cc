// POSIX-only promises for walking a tree: links are reported, never looked through; mode
// bits tell who else may read a file.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/contract.h"

namespace qn::test {
namespace {

using FsPosix = FilesTest;

TEST_F(FsPosix, StatReportsALinkAsALinkWhateverItPointsTo) {
  const std::string target_dir = path("real");
  ASSERT_TRUE(platform().fs->fs_make_dir(target_dir).ok());
  ASSERT_TRUE(make_file(path("real.txt"), "x"));
  struct Case {
    const char* link;
    std::string target;
  } cases[] = {{"to_dir", target_dir}, {"to_file", path("real.txt")}, {"dangling", path("none")}};
  // Nothing is ever created at "none", so a stat that followed links would find no entry for the
  // dangling case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(::symlink(c.target.c_str(), path(c.link).c_str()), 0);
    std::optional<EntryInfo> info = platform().fs->fs_stat(path(c.link));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, EntryKind::link);
  }
  // The listing has to agree with fs_stat. The directory also holds real and real.txt, for which
  // is_link must be false.
  std::optional<std::vector<DirEntry>> listed = platform().fs->fs_list_dir(root());
  ASSERT_TRUE(listed.has_value());
  // Counted because the loop alone would not notice a link that the listing leaves out.
  int links = 0;
  for (const DirEntry& e : *listed) {
    SCOPED_TRACE(e.name);
    bool is_link = e.name == "to_dir" || e.name == "to_file" || e.name == "dangling";
    EXPECT_EQ(e.is_link, is_link);
    if (is_link) {
      ++links;
      EXPECT_FALSE(e.is_dir || e.is_file) << "a link is neither, whatever it points to";
    }
  }
  EXPECT_EQ(links, 3);
}

// Either read bit is enough: 0640 counts through the group and 0604 through the others, while 0620
// gives the group only write and stays false.
TEST_F(FsPosix, OthersMayReadFollowsTheGroupAndOtherReadBits) {
  const std::string p = path("key");
  ASSERT_TRUE(make_file(p, "secret"));
  struct Case {
    mode_t mode;
    bool others;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0620, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // chmod sets the mode exactly, where a mode passed at creation would be cut down by the umask.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    std::optional<EntryInfo> info = platform().fs->fs_stat(p);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->others_may_read, c.others);
  }
}

}  // namespace
}  // namespace qn::test
