#include "intake/key_set.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace qn {
namespace {

TEST(KeySet, FindsWhatWasInsertedAndNothingElse) {
  const std::string text = "7 100 61|17 100 61|7 100 6162||0007 100 61";
  KeySet set;
  EXPECT_FALSE(set.contains("7 100 61"));  // an empty set
  EXPECT_FALSE(set.contains(""));
  std::size_t start = 0;
  for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
    set.insert(std::string_view(text).substr(start, bar - start));
  set.insert(std::string_view(text).substr(start));
  set.insert(std::string_view(text).substr(0, 8));  // "7 100 61" again
  EXPECT_EQ(set.size(), 5u);
  const struct {
    const char* key;
    bool found;
  } cases[] = {
      // clang-format off
      {"7 100 61", true},   {"17 100 61", true},  {"7 100 6162", true}, {"", true},
      {"0007 100 61", true}, {"7 100 6", false},  {"7 100 616", false}, {" 7 100 61", false},
      {"7 100 62", false},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(set.contains(c.key), c.found) << '"' << c.key << '"';
}

// Enough keys that the table grows several times and probe runs meet: every key stays
// findable where it was put, and keys that differ in one character are not found.
TEST(KeySet, ManyKeysAcrossGrowth) {
  std::deque<std::string> keys;
  KeySet set;
  for (int i = 0; i < 20000; ++i) {
    keys.push_back(std::to_string(1000 + i) + " 1714397045 " + std::to_string(i * 7919));
    set.insert(keys.back());
    if (i % 4999 == 0) {
      EXPECT_TRUE(set.contains(keys.front()));
    }
  }
  EXPECT_EQ(set.size(), keys.size());
  for (const std::string& k : keys) {
    ASSERT_TRUE(set.contains(k)) << k;
    ASSERT_TRUE(set.contains(k, set.start(k))) << k;  // the lookup in two steps
    // The first field alone tells the keys apart, so a changed last digit is no key.
    std::string other = k;
    other.back() = other.back() == '9' ? '0' : static_cast<char>(other.back() + 1);
    EXPECT_FALSE(set.contains(other)) << other;
    EXPECT_FALSE(set.contains(other, set.start(other))) << other;
  }
  KeySet reserved;
  reserved.reserve(keys.size());
  for (const std::string& k : keys) reserved.insert(k);
  EXPECT_EQ(reserved.size(), keys.size());
  EXPECT_TRUE(reserved.contains(keys[12345]));
  EXPECT_FALSE(reserved.contains(keys[12345] + "0"));
}

}  // namespace
}  // namespace qn
