// POSIX-only file promises: names that stand for something other than a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// A FIFO or a device under a log or list name must be refused at once: an open that waits
// for a reader would hang whoever logs, the listener included.
TEST(PosixFs, AppendRefusesWhatIsNotARegularFileWithoutBlocking) {
  test::TempDir tmp;
  const std::string fifo = tmp.join("quill_nest.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string dir = tmp.join("state");
  ASSERT_TRUE(test::make_dirs_for_test(dir));
  const struct {
    const char* name;
    std::string path;
    bool line_start;
    bool reader;  // a reader holds the FIFO open meanwhile
  } cases[] = {
      // clang-format off
      {"FIFO, no reader", fifo, false, false},
      {"FIFO, no reader, line start", fifo, true, false},
      {"FIFO with a reader", fifo, false, true},
      {"FIFO with a reader, line start", fifo, true, true},
      {"character device", "/dev/null", false, false},
      {"directory", dir, true, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (c.reader) {
      ASSERT_GE(reader, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const AppendResult r = platform().fs->fs_append(c.path, "line\n", c.line_start);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(r.open.ok());
    EXPECT_EQ(r.written, 0u);
    if (reader >= 0) {
      char got[8];
      EXPECT_LE(::read(reader, got, sizeof got), 0) << "nothing reached the FIFO";
      ::close(reader);
    }
  }
}

}  // namespace
}  // namespace qn

namespace qn {
namespace {

// The limit is what the directory's file system really takes, counted in bytes.
TEST(PosixFs, NameLimitIsTheFileSystemsInBytes) {
  test::TempDir tmp;
  const NameLimit limit = platform().fs->fs_name_limit(tmp.path());
  EXPECT_FALSE(limit.utf16_units);
  ASSERT_GT(limit.max, 0u);
  ASSERT_LT(limit.max, 4096u);
  const std::string longest(limit.max, 'n');
  EXPECT_TRUE(test::write_file(tmp.join(longest), "x"));
  EXPECT_FALSE(test::write_file(tmp.join(longest + "n"), "x"));
}

}  // namespace
}  // namespace qn

namespace qn {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A file that will hold keys has its final mode before the call returns: the umask narrows
// what open grants and never decides, and a new key file is the owner's alone.
TEST(PosixFs, CreateNewHasItsModeWhateverTheUmask) {
  test::TempDir tmp;
  const std::string like = tmp.join("quill_nest.cfg");
  const std::string made = tmp.join("quill_nest.cfg.new");
  struct Row {
    const char* what;
    mode_t like_mode;  // 0: no like
    mode_t umask;
    mode_t want;
  } rows[] = {
      // clang-format off
      {"new file, umask 0", 0, 0, 0600},
      {"new file, umask 022", 0, 022, 0600},
      {"like 0640, umask 077", 0640, 077, 0640},
      {"like 0664, umask 022", 0664, 022, 0664},
      {"like 0604, umask 0", 0604, 0, 0604},
      {"like 0400: still written by its maker", 0400, 022, 0400},
      // clang-format on
  };
  const bool root = ::geteuid() == 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(made);
    test::remove_tree(like);
    ASSERT_TRUE(test::write_file(like, "old"));
    if (r.like_mode) {
      ASSERT_EQ(::chmod(like.c_str(), r.like_mode), 0);
    }
    // A group of its own where the test may give one.
    if (root) {
      ASSERT_EQ(::chown(like.c_str(), 4321, 4322), 0);
    }
    const mode_t old_umask = ::umask(r.umask);
    Status st;
    File f = platform().fs->fs_create_new(made, r.like_mode ? like : std::string(), st);
    ::umask(old_umask);
    ASSERT_TRUE(f.valid()) << st.code;
    const mode_t m = mode_of(made);
    EXPECT_TRUE(S_ISREG(m));
    EXPECT_EQ(m & 07777, r.want) << std::oct << (m & 07777);
    struct stat got {};
    ASSERT_EQ(::stat(made.c_str(), &got), 0);
    if (root && r.like_mode) {
      EXPECT_EQ(got.st_gid, 4322u);
    }
    EXPECT_EQ(platform().fs->fs_write(f, "key", 3).bytes, 3u);
    platform().fs->fs_close(f);
  }
  if (!root) std::puts("not root: the group taken from like not checked");

  // Without its like there is no mode to give: nothing is made.
  test::remove_tree(made);
  Status st;
  EXPECT_FALSE(platform().fs->fs_create_new(made, tmp.join("missing.cfg"), st).valid());
  EXPECT_EQ(st.err, Err::not_found);
  EXPECT_FALSE(test::file_exists(made));
}

// A link at the name is never written through, whatever it points at, and stays as it was.
TEST(PosixFs, CreateNewNeverFollowsALink) {
  test::TempDir tmp;
  const std::string victim = tmp.join("root_only");
  const std::string dir = tmp.join("elsewhere");
  const std::string link = tmp.join("quill_nest.cfg.new");
  ASSERT_TRUE(test::make_dirs_for_test(dir));
  struct Row {
    const char* what;
    std::string points_at;
    bool victim_exists;
  } rows[] = {
      // clang-format off
      {"to a file", victim, true},
      {"to nothing", victim, false},
      {"to a folder", dir, false},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(victim);
    ::unlink(link.c_str());
    if (r.victim_exists) {
      ASSERT_TRUE(test::write_file(victim, "secret"));
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    }
    ASSERT_EQ(::symlink(r.points_at.c_str(), link.c_str()), 0);
    for (const char* like : {"", "victim"}) {
      Status st;
      File f = platform().fs->fs_create_new(link, *like ? victim : std::string(), st);
      EXPECT_FALSE(f.valid());
      platform().fs->fs_close(f);
      if (r.victim_exists || !*like) {
        EXPECT_EQ(st.err, Err::exists);
      }
      EXPECT_TRUE(S_ISLNK(mode_of(link))) << "the link stays";
      if (r.victim_exists) {
        EXPECT_EQ(test::read_file(victim), "secret");
        EXPECT_EQ(mode_of(victim) & 07777, 0600u);
      } else {
        EXPECT_FALSE(test::file_exists(victim));
      }
    }
  }
  EXPECT_EQ(test::list_dir(dir), std::vector<std::string>{});
}

// Every link on the way is resolved, a relative one against its own folder, a folder's too.
TEST(PosixFs, RealPathResolvesEveryLink) {
  test::TempDir tmp;
  ASSERT_TRUE(test::make_dirs_for_test(tmp.join("etc")));
  ASSERT_TRUE(test::make_dirs_for_test(tmp.join("data")));
  const std::string real = tmp.join("etc/quill_nest.cfg");
  ASSERT_TRUE(test::write_file(real, "port = 1\n"));
  char* resolved = ::realpath(real.c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string want = resolved;
  std::free(resolved);
  ASSERT_EQ(::symlink("../etc/quill_nest.cfg", tmp.join("data/quill_nest.cfg").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("data/quill_nest.cfg").c_str(), tmp.join("chain.cfg").c_str()), 0);
  ASSERT_EQ(::symlink("etc", tmp.join("conf").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.cfg", tmp.join("dangling.cfg").c_str()), 0);
  ASSERT_EQ(::symlink("loop_b", tmp.join("loop_a").c_str()), 0);
  ASSERT_EQ(::symlink("loop_a", tmp.join("loop_b").c_str()), 0);

  for (const char* name : {"etc/quill_nest.cfg", "data/quill_nest.cfg", "chain.cfg",
                           "conf/quill_nest.cfg", "conf/../data/quill_nest.cfg"}) {
    SCOPED_TRACE(name);
    Status st;
    EXPECT_EQ(platform().fs->fs_real_path(tmp.join(name), st), want);
    EXPECT_TRUE(st.ok());
  }
  Status st;
  EXPECT_FALSE(platform().fs->fs_real_path(tmp.join("dangling.cfg"), st).has_value());
  EXPECT_EQ(st.err, Err::not_found);
  EXPECT_FALSE(platform().fs->fs_real_path(tmp.join("loop_a"), st).has_value());
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace qn
