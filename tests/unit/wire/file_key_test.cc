#include "wire/file_key.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

// What the received list holds must read back as the offer it came from, field for field:
// a key that came back different would be offered, and uploaded, again.
TEST(FileKey, FormatsAndParsesBackTheOfferedFields) {
  const FileKey rows[] = {
      {"1234", "1700000000", "494d475f303030312e6a7067"},
      {"0", "0", "61"},
      {"007", "-5", "ff"},  // as offered: the key keeps the phone's spelling
      {"999999999999999999", "999999999999999999", std::string_view("e6", 2)},
  };
  for (const FileKey& k : rows) {
    const std::string text = k.text();
    EXPECT_EQ(text,
              std::string(k.size) + " " + std::string(k.mtime) + " " + std::string(k.name_hex));
    const std::optional<FileKey> back = FileKey::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->size, k.size);
    EXPECT_EQ(back->mtime, k.mtime);
    EXPECT_EQ(back->name_hex, k.name_hex);
    std::string appended = "x";
    k.append_to(appended);
    EXPECT_EQ(appended, "x" + text);
  }
}

TEST(FileKey, ParseRefusesAnythingButThreeFieldsAndSingleBlanks) {
  for (const char* bad :
       {"", "1", "1 2", "1 2 ", " 1 2 ab", "1  2 ab", "1 2  ab", "1 2 ab cd", "1 2 ab "}) {
    EXPECT_FALSE(FileKey::parse(bad)) << '"' << bad << '"';
  }
}

// The status page sums these over every line of a list, whatever the line holds.
TEST(FileKey, SizeIsTheLeadingDigitsUpToTheCap) {
  struct Row {
    std::string_view line;
    std::int64_t size;
  } rows[] = {
      {"1234 5 ab", 1234},
      {"", 0},
      {"x12 3 ab", 0},
      {"0012 3 ab", 12},
      {"12x", 12},
      {"99999999999999999999999 1 ab", 999999999999999999},  // no further once past 2^58
      {"288230376151711743 1 a", 288230376151711743},        // 2^58 - 1: still read
  };
  for (const Row& r : rows) EXPECT_EQ(file_key_size(r.line), r.size) << r.line;
}

}  // namespace
}  // namespace qn
