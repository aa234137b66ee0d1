// Directory listings and the wall clock, as the clean-up of old partial files uses them,
// through the real layer and the unarmed fault double.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/contract.h"

namespace qn::test {
namespace {

class ListDir : public FilesContract {};

TEST_P(ListDir, NamesKindsSizesAndWhenTouched) {
  Fs& fs = *platform().fs;
  ASSERT_TRUE(make_file(path("abc"), "123"));
  ASSERT_TRUE(fs.fs_make_dir(path("sub")).ok());
  // A file given an old last-write time (as a verified upload is) still counts as touched
  // now: only a file nobody wrote or changed for long may look old.
  Status st;
  File f = fs.fs_open_exclusive(path("dated"), st);
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(fs.fs_set_mtime(f, 1000000000).ok());
  fs.fs_close(f);
  const std::int64_t now = platform().sys->sys_unix_now();

  std::optional<std::vector<DirEntry>> list = fs.fs_list_dir(root());
  ASSERT_TRUE(list.has_value());
  std::sort(list->begin(), list->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(list->size(), 3u);
  const struct {
    const char* name;
    bool is_dir, is_file;
    std::int64_t size;
  } want[] = {{"abc", false, true, 3}, {"dated", false, true, 0}, {"sub", true, false, -1}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    const DirEntry& e = (*list)[i];
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.is_dir, want[i].is_dir);
    EXPECT_EQ(e.is_file, want[i].is_file);
    if (want[i].size >= 0) {
      EXPECT_EQ(e.size, want[i].size);
    }
    EXPECT_LE(std::abs(e.touched - now), 120) << "touched " << e.touched << ", now " << now;
  }
  EXPECT_FALSE(fs.fs_list_dir(path("missing")).has_value());
}

INSTANTIATE_TEST_SUITE_P(Layers, ListDir, ::testing::ValuesIn(kLayers), layer_name);

}  // namespace
}  // namespace qn::test
