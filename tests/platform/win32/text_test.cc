// UTF-8 <-> UTF-16 and the \\?\ form of long paths.
#include <gtest/gtest.h>

#include <string>

#include "platform/contract.h"
#include "platform/win32/text.h"

namespace qn::win32 {
namespace {

TEST(Win32Text, WidenAndNarrowRoundTrip) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  // Lengths are given for the "a\0b" pair because a plain literal would end at the NUL and test
  // nothing past "a". The UTF-8 literal is split before its "e" since a hex escape takes every hex
  // digit that follows it.
  const Case cases[] = {
      // clang-format off
      {"", L""},
      {"IMG_1234.jpg", L"IMG_1234.jpg"},
      {"Gr\xC3\xBC\xC3\x9F" "e\xE2\x9C\x93", L"Gr\u00FC\u00DFe\u2713"},
      {"\xF0\x9F\x93\xB7", L"\xD83D\xDCF7"},  // one emoji, a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(widen(c.utf8), c.wide);
    EXPECT_EQ(narrow(c.wide), c.utf8);
  }
}

TEST(Win32Text, WidenRefusesIllFormedUtf8) {
  // In turn: an overlong "/", a lead byte with no continuation, a lead byte followed by a letter,
  // a byte UTF-8 never uses, an overlong three-byte form, an encoded surrogate (U+D800) and a
  // value above U+10FFFF.
  const char* bad[] = {"\xC0\xAF",     "\xC3",         "a\xC3z",          "\xFF",
                       "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
  for (const char* b : bad) EXPECT_FALSE(widen(b).has_value()) << testing::PrintToString(b);
}

TEST(Win32Text, NarrowReplacesALoneSurrogate) {
  // The literal is split so that the escape stops at D800 and does not take in the "b". The
  // expected bytes EF BF BD are U+FFFD, the replacement character.
  EXPECT_EQ(narrow(std::wstring(L"a\xD800"
                                L"b")),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Win32Text, LongPathsGetThePrefixedForm) {
  const std::wstring tail(300, L'x');
  struct Case {
    std::wstring in, out;
  };
  // Only long absolute paths change, and their forward slashes become backslashes, since Windows
  // does not translate separators behind the prefix. Paths already prefixed, device paths and
  // paths that depend on a current directory or drive come back as they were, however long.
  const Case cases[] = {
      // clang-format off
      {L"C:\\Photos\\a.jpg", L"C:\\Photos\\a.jpg"},
      {L"C:/Photos/a.jpg", L"C:/Photos/a.jpg"},
      {L"D:\\" + tail, L"\\\\?\\D:\\" + tail},
      {L"d:/Photos/" + tail, L"\\\\?\\d:\\Photos\\" + tail},
      {L"\\\\nas\\share\\" + tail, L"\\\\?\\UNC\\nas\\share\\" + tail},
      {L"//nas/share/" + tail, L"\\\\?\\UNC\\nas\\share\\" + tail},
      {L"\\\\?\\C:\\" + tail, L"\\\\?\\C:\\" + tail},
      {L"\\\\.\\pipe\\" + tail, L"\\\\.\\pipe\\" + tail},
      {L"relative\\" + tail, L"relative\\" + tail},
      {L"\\rooted\\" + tail, L"\\rooted\\" + tail},
      {L"C:drive_relative\\" + tail, L"C:drive_relative\\" + tail},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(long_path(c.in), c.out) << narrow(c.in.substr(0, 20));

  // "C:\" is 3 units, so this path has exactly kLongPathUnits and is the shortest to get the
  // prefix; one unit less stays as it is.
  const std::wstring at_limit = L"C:\\" + std::wstring(kLongPathUnits - 3, L'y');
  const std::wstring below = at_limit.substr(0, kLongPathUnits - 1);
  EXPECT_EQ(long_path(at_limit), L"\\\\?\\" + at_limit);
  EXPECT_EQ(long_path(below), below);
}

using Win32LongPath = qn::test::FilesTest;

// Wine has no MAX_PATH limit, so this shows that the prefixed form the calls are given is a
// valid path (separators swapped, nothing lost), not that the limit is lifted.
TEST_F(Win32LongPath, FilesDeepInALongTreeWork) {
  Fs& fs = *platform().fs;
  std::string dir = root();
  for (int i = 0; i < 8; ++i) {
    dir += "/" + std::string(40, static_cast<char>('a' + i));  // forward slashes on purpose
    ASSERT_TRUE(fs.fs_make_dir(dir).ok()) << dir.size();
  }
  // Eight levels of 41 characters add 328 to the root, so the path is past MAX_PATH (260) wherever
  // the root lies.
  ASSERT_GT(dir.size(), 300u);
  const std::string file = dir + "/Grüße.txt";
  ASSERT_TRUE(make_file(file, "deep"));
  EXPECT_TRUE(fs.fs_exists(file));
  EXPECT_EQ(content(file), "deep");
  // The file ends in "deep" without a line break, so asking for a line start puts one in first.
  // The count of 2 covers only "er", not that break.
  EXPECT_EQ(fs.fs_append(file, "er", true).written, 2u);
  EXPECT_TRUE(fs.fs_free_space(dir).has_value());
  ASSERT_TRUE(fs.fs_rename_noreplace(file, dir + "/moved.txt").ok());
  EXPECT_EQ(content(dir + "\\moved.txt"), "deep\ner");
  EXPECT_TRUE(fs.fs_remove(dir + "/moved.txt").ok());
}

TEST_F(Win32LongPath, IllFormedUtf8PathsAreRefused) {
  Fs& fs = *platform().fs;
  Status st;
  File f = fs.fs_open_exclusive(path("bad\xFFname"), st);
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(st.err, Err::other);
  EXPECT_EQ(st.code, 1113u);  // ERROR_NO_UNICODE_TRANSLATION
  EXPECT_EQ(fs.fs_make_dir(path("\xC3")).code, 1113u);
  EXPECT_FALSE(fs.fs_exists(path("\xC3")));
}

}  // namespace
}  // namespace qn::win32
