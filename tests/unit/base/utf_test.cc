#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.h"

namespace qn {
namespace {

std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string show(const std::string& s) { return test::hex_of(s, " "); }

struct StrictCase {
  std::string in;
  std::optional<std::u16string> out;
};

TEST(Utf8Strict, FollowsTheWellFormedTable) {
  const StrictCase cases[] = {
      // clang-format off
      {"", u""},
      {"abc", u"abc"},
      {bytes_of({0xc3, 0xbc}), u"\u00fc"},
      {bytes_of({0xc2, 0x80}), u"\u0080"},              // smallest two-byte value
      {bytes_of({0xdf, 0xbf}), u"\u07ff"},
      {bytes_of({0xe0, 0xa0, 0x80}), u"\u0800"},        // smallest three-byte value
      {bytes_of({0xed, 0x9f, 0xbf}), u"\ud7ff"},        // just below the surrogates
      {bytes_of({0xee, 0x80, 0x80}), u"\ue000"},        // just above them
      {bytes_of({0xef, 0xbf, 0xbf}), u"\uffff"},
      {bytes_of({0xf0, 0x90, 0x80, 0x80}), u"\U00010000"},
      {bytes_of({0xf0, 0x9f, 0x98, 0x80}), u"\U0001F600"},  // emoji: a surrogate pair
      {bytes_of({0xf4, 0x8f, 0xbf, 0xbf}), u"\U0010FFFF"},
      {bytes_of({0xc3}), std::nullopt},                      // truncated
      {bytes_of({0xe2, 0x82}), std::nullopt},                // truncated
      {bytes_of({0xf0, 0x9f, 0x98}), std::nullopt},          // truncated
      {bytes_of({0x80}), std::nullopt},                      // stray continuation
      {bytes_of({0x61, 0xbf}), std::nullopt},                // stray continuation after text
      {bytes_of({0xc3, 0xbc, 0xbc}), std::nullopt},          // one continuation too many
      {bytes_of({0xc0, 0xaf}), std::nullopt},                // overlong
      {bytes_of({0xc1, 0xbf}), std::nullopt},                // overlong
      {bytes_of({0xe0, 0x80, 0xaf}), std::nullopt},          // overlong three-byte
      {bytes_of({0xe0, 0x9f, 0xbf}), std::nullopt},          // overlong three-byte
      {bytes_of({0xf0, 0x8f, 0xbf, 0xbf}), std::nullopt},    // overlong four-byte
      {bytes_of({0xed, 0xa0, 0x80}), std::nullopt},          // encoded high surrogate
      {bytes_of({0xed, 0xbf, 0xbf}), std::nullopt},          // encoded low surrogate
      {bytes_of({0xf4, 0x90, 0x80, 0x80}), std::nullopt},    // above U+10FFFF
      {bytes_of({0xf5, 0x80, 0x80, 0x80}), std::nullopt},
      {bytes_of({0xff}), std::nullopt},
      {bytes_of({0xfe}), std::nullopt},
      {bytes_of({0xc3, 0x41}), std::nullopt},                // lead followed by ASCII
  };
  // clang-format on
  for (const StrictCase& c : cases) {
    EXPECT_EQ(utf8_to_utf16_strict(c.in), c.out) << show(c.in);
  }
}

TEST(Utf8Lenient, ReplacesEachMaximalIllFormedSubpart) {
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      // clang-format off
      {"plain", u"plain"},
      {bytes_of({0x61, 0x80, 0x62}), u"a\ufffdb"},
      {bytes_of({0x80, 0x80}), u"\ufffd\ufffd"},                // each stray byte on its own
      {bytes_of({0xe2, 0x82, 0x61}), u"\ufffda"},               // one U+FFFD for E2 82
      {bytes_of({0xf0, 0x9f, 0x98}), u"\ufffd"},                // truncated at the end
      {bytes_of({0xc0, 0xaf}), u"\ufffd\ufffd"},                // C0 is never a lead
      {bytes_of({0xe0, 0x80, 0xaf}), u"\ufffd\ufffd\ufffd"},    // 80 not allowed after E0
      {bytes_of({0xed, 0xa0, 0x80}), u"\ufffd\ufffd\ufffd"},    // A0 not allowed after ED
      {bytes_of({0xf4, 0x90, 0x80, 0x80}), u"\ufffd\ufffd\ufffd\ufffd"},
      {bytes_of({0xf1, 0x80, 0x80, 0xe1, 0x80, 0xc2}), u"\ufffd\ufffd\ufffd"},
      {bytes_of({0xf0, 0x9f, 0x98, 0x80, 0xff}), u"\U0001F600\ufffd"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16_lenient(c.in), c.out) << show(c.in);
    EXPECT_EQ(utf16_units(c.in), c.out.size()) << show(c.in);
  }
}

TEST(Utf16ToUtf8, RoundTripsAndReplacesLoneSurrogates) {
  EXPECT_EQ(utf16_to_utf8(u"\u00fcber \U0001F600 \uffff"),
            "\xc3\xbc"
            "ber \xf0\x9f\x98\x80 \xef\xbf\xbf");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xd83d') + u"x"), "\xef\xbf\xbdx");  // high alone
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xde00')), "\xef\xbf\xbd");          // low alone
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xd83d')), "\xef\xbf\xbd");          // at the end
}

TEST(Utf8PrefixBytes, CutsOnlyBetweenSequences) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // two units
  const std::string text = "ab" + emoji + "\xc3\xbc";
  EXPECT_EQ(utf8_prefix_bytes(text, 0), 0u);
  EXPECT_EQ(utf8_prefix_bytes(text, 2), 2u);
  EXPECT_EQ(utf8_prefix_bytes(text, 3), 2u);  // half a pair is not taken
  EXPECT_EQ(utf8_prefix_bytes(text, 4), 6u);
  EXPECT_EQ(utf8_prefix_bytes(text, 5), 8u);
  EXPECT_EQ(utf8_prefix_bytes(text, 100), text.size());
}

}  // namespace
}  // namespace qn
