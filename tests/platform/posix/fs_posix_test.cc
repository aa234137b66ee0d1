// POSIX-only file promises: names that stand for something other than a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
