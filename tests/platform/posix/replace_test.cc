// POSIX-only: a replaced file keeps the old one's owner and mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/contract.h"

namespace qn::test {
namespace {

using PosixReplace = FilesTest;

TEST_F(PosixReplace, KeepsOwnerAndMode) {
  const std::string src = path("cfg.new");
  const std::string dst = path("quill_nest.cfg");
  ASSERT_TRUE(make_file(src, "new"));
  ASSERT_TRUE(make_file(dst, "old"));
  ASSERT_EQ(::chmod(dst.c_str(), 0640), 0);
  ASSERT_EQ(::chmod(src.c_str(), 0666), 0);
  // A group and owner of their own, where the test may give them.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dst.c_str(), 4321, 4322), 0);
  }

  ASSERT_TRUE(platform().fs->fs_replace(src, dst).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  } else {
    std::puts("not root: owner change not checked");
  }
  EXPECT_EQ(content(dst), "new");
}

// A configuration reached through a link (as the package's data directory reaches the one
// in /etc): the file behind it gets the new content, and the link stays a link.
TEST_F(PosixReplace, ThroughALinkReplacesTheFileItNames) {
  const std::string target = path("etc.cfg");
  const std::string link = path("quill_nest.cfg");
  const std::string src = path("quill_nest.cfg.new");
  ASSERT_TRUE(make_file(target, "old"));
  ASSERT_TRUE(make_file(src, "new"));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  ASSERT_TRUE(platform().fs->fs_replace(src, link).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(content(target), "new");
  EXPECT_FALSE(platform().fs->fs_exists(src));
}

TEST_F(PosixReplace, APrivateFileIsTheOwnersAlone) {
  const std::string f = path("keys.cfg");
  ASSERT_TRUE(make_file(f, "key = k"));
  ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  ASSERT_TRUE(platform().fs->fs_make_private(f).ok());
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(platform().fs->fs_make_private(path("missing")).ok());
}

}  // namespace
}  // namespace qn::test
