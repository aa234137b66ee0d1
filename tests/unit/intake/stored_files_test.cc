#include "intake/stored_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "intake/file_name.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// A stored name gets a key exactly when an offer of that very name is cleaned to it, so the
// key is one a phone's offer of the file builds: the rule is checked against the cleaning
// itself, not against a list of its own.
TEST(StoredFiles, ANameIsKeyedWhenItCleansToItself) {
  const struct {
    std::string name;
    StoredKey verdict;
  } cases[] = {
      {"IMG_1234.jpg", StoredKey::keyed},
      {"\xC3\xBC"
       "ber.jpg",
       StoredKey::keyed},
      {" leading blank.jpg", StoredKey::keyed},
      {"IMG (1).jpg", StoredKey::keyed},      // placement numbers from 2
      {"IMG (02).jpg", StoredKey::keyed},     // never with a leading 0
      {"IMG (10000).jpg", StoredKey::keyed},  // beyond the last number placement gives
      {"a (2).b.jpg", StoredKey::keyed},      // the number stands before the last dot only
      {"IMG (2).jpg", StoredKey::numbered_copy},
      {"IMG (9999).jpg", StoredKey::numbered_copy},
      {"no extension (3)", StoredKey::numbered_copy},
      {"a:b.jpg", StoredKey::not_own_name},
      {".hidden", StoredKey::not_own_name},
      {"holiday.", StoredKey::not_own_name},
      {"CON.txt", StoredKey::not_own_name},
      {"tab\there", StoredKey::not_own_name},
      {"evil\xE2\x80\xAEgpj.exe", StoredKey::not_own_name},  // a bidirectional override
      {"\xFF\xFE", StoredKey::not_own_name},                 // not UTF-8
      {std::string(768, 'a'), StoredKey::not_own_name},      // longer than an offer's name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    std::string key;
    EXPECT_EQ(stored_file_key({"dir", c.name, 900, 1714397045}, key), c.verdict);
    if (c.verdict == StoredKey::keyed) {
      const std::string name_hex = test::hex_of(c.name);
      EXPECT_EQ(key, "900 1714397045 " + name_hex);
      EXPECT_TRUE(clean_file_name(name_hex));
    }
  }
}

TEST(StoredFiles, ThePhoneFolderAndItsMonthFoldersAreListedAndNothingElse) {
  test::TempDir tmp;
  const std::string phone = tmp.join("photos/pixel");
  for (const char* dir :
       {"", "/2024_04", "/2019_07", "/.partial", "/holiday", "/2024_4", "/2021/03", "/2022/2022-11",
        "/2022/2021-11", "/2022/holiday", "/20221/01"}) {
    ASSERT_TRUE(test::make_dirs_for_test(phone + dir));
  }
  for (const char* file :
       {"/a.jpg", "/2024_04/b.jpg", "/2019_07/c.jpg", "/.partial/0123", "/holiday/d.jpg",
        "/2024_4/e.jpg", "/2021/03/f.jpg", "/2022/2022-11/g.jpg", "/2022/2021-11/h.jpg",
        "/2022/holiday/i.jpg", "/20221/01/j.jpg", "/2021/k.jpg"}) {
    ASSERT_TRUE(test::write_file(phone + file, "bytes"));
  }
  const auto files = list_stored_files(tmp.join("photos"), "pixel");
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const StoredFile& f : *files) {
    EXPECT_EQ(f.size, 5);
    std::string sub = f.dir.substr(phone.size());
    std::replace(sub.begin(), sub.end(), '\\', '/');
    names.push_back(sub + "|" + f.name);
  }
  std::sort(names.begin(), names.end());
  // Every layout's month folders, whichever the setting names: a year folder's months of the
  // year's own number only, and nothing loose in a year folder.
  EXPECT_EQ(names, (std::vector<std::string>{"/2019_07|c.jpg", "/2021/03|f.jpg",
                                             "/2022/2022-11|g.jpg", "/2024_04|b.jpg", "|a.jpg"}));
  EXPECT_FALSE(list_stored_files(tmp.join("photos"), "other"));
}

TEST(StoredFiles, TheHintCountsOnlyWhileTheListIsMissingOrEmpty) {
  test::TempDir tmp;
  set_host_dirs({tmp.path(), tmp.join("quill_nest.cfg"), tmp.path()});
  ASSERT_TRUE(test::make_dirs_for_test(tmp.join("state")));
  const std::string photos = tmp.join("photos");
  ASSERT_TRUE(test::make_dirs_for_test(photos + "/pixel/2024_04"));
  for (const char* file : {"/a.jpg", "/2024_04/b.jpg", "/2024_04/b (2).jpg", "/.dotted"}) {
    ASSERT_TRUE(test::write_file(photos + "/pixel" + file, "x"));
  }
  const std::string list = tmp.join("state/pixel.txt");
  EXPECT_EQ(files_without_list(photos, "pixel"), 2) << "no list";
  ASSERT_TRUE(test::write_file(list, ""));
  EXPECT_EQ(files_without_list(photos, "pixel"), 2) << "an empty list";
  ASSERT_TRUE(test::write_file(list, "1 2 61\n"));
  EXPECT_EQ(files_without_list(photos, "pixel"), 0) << "a list with a line";
  EXPECT_EQ(files_without_list("", "pixel"), 0) << "no folder set";
  EXPECT_EQ(files_without_list(photos, "nobody"), 0) << "no phone folder";
  EXPECT_EQ(no_list_hint("pixel", 2),
            "pixel: no received list, but 2 files in its folder; 'quill_nest rebuild-list "
            "pixel' avoids receiving them again");
}

}  // namespace
}  // namespace qn
