#include "intake/file_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/utf.h"
#include "phone.h"
#include "wire/line_transport.h"

namespace qn {
namespace {

using test::to_name_hex;

TEST(CleanFileName, OfferedNamesBecomeTheirCleanedNames) {
  const struct {
    const char* offered;
    const char* cleaned;
  } cases[] = {
      // clang-format off
      {"IMG_1234.jpg", "IMG_1234.jpg"},
      {"a:b*c?.jpg", "a_b_c_.jpg"},
      {"a/b\\c.jpg", "a_b_c.jpg"},
      {"Photo\tA.jpg", "Photo_A.jpg"},
      {".hidden.png", "_hidden.png"},
      {"...", "___"},
      {"holiday. ", "holiday__"},
      {" leading.jpg", " leading.jpg"},
      {"\xc3\xbc" "ber.jpg", "\xc3\xbc" "ber.jpg"},
      {"CON", "_ON"},
      {"con.txt", "_on.txt"},
      {"Nul .jpg", "_ul .jpg"},
      {"COM1.jpg", "_OM1.jpg"},
      {"lpt9", "_pt9"},
      {"COM0.txt", "_OM0.txt"},
      {"COM10.jpg", "COM10.jpg"},
      {"CONCERT.jpg", "CONCERT.jpg"},
      {"LPT", "LPT"},
      {"CON.", "CON_"},
      {"AUX ", "AUX_"},
      {"com1 ", "com1_"},
      {"CO", "CO"},
      // Beyond the table: the other forbidden signs, DEL, a second leading dot, devices.
      {"\"<>|x", "____x"},
      {"a\x7f" "b", "a\x7f" "b"},
      {"..x", "_.x"},
      {"PRN.tar.gz", "_RN.tar.gz"},
      {"aux", "_ux"},
      {"LPT0 x", "_PT0 x"},
      {"COMa", "COMa"},
      {"NUL\x01", "NUL_"},  // the control character becomes "_", which is no word end
      {"\xf0\x9f\x98\x80.jpg", "\xf0\x9f\x98\x80.jpg"},  // a surrogate pair stays
      // Characters that make a name show as another: C1 controls, bidirectional controls,
      // line and paragraph separators; their neighbours stay.
      {"evil\xe2\x80\xae" "gpj.exe", "evil_gpj.exe"},       // U+202E right-to-left override
      {"a\xc2\x80" "b\xc2\x85" "c\xc2\x9f", "a_b_c_"},      // U+0080, U+0085, U+009F
      {"a\xc2\xa0" "b\xc2\xa9", "a\xc2\xa0" "b\xc2\xa9"},  // U+00A0, U+00A9 stay
      {"\xe2\x80\xaa" "x\xe2\x80\xac" "y\xe2\x80\xad", "_x_y_"},  // U+202A, U+202C, U+202D
      {"\xe2\x81\xa6" "x\xe2\x81\xa7" "y\xe2\x81\xa8" "z\xe2\x81\xa9", "_x_y_z_"},  // isolates
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a_b_c"},     // U+2028, U+2029
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},       // U+2027, U+202F, U+2065, U+206A stay
      {"CON\xc2\x85", "CON_"},            // "_" after the letters is no word end
      {"\xe2\x80\xae.", "__"},            // replaced first, then the trailing dot
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::optional<std::string> got = clean_file_name(to_name_hex(c.offered));
    ASSERT_TRUE(got.has_value()) << c.offered;
    EXPECT_EQ(*got, c.cleaned) << c.offered;
    // A replaced character of two or three bytes becomes one: the name limits that count
    // UTF-16 units see the name as the phone offered it.
    EXPECT_EQ(utf16_units(*got), utf16_units(c.offered)) << c.offered;
  }
}

TEST(CleanFileName, NameHexOutcomes) {
  const struct {
    std::string name_hex;
    std::optional<std::string> cleaned;  // UTF-8; nothing when rejected
  } cases[] = {
      // clang-format off
      {"616", std::nullopt},             // odd number of digits
      {"00", std::nullopt},              // NUL byte
      {"6100", std::nullopt},            // NUL byte at the end
      {"c3", std::nullopt},              // truncated sequence
      {"ff", std::nullopt},              // never in UTF-8
      {"c0af", std::nullopt},            // overlong
      {"c3bc", "\xc3\xbc"},              // accepted
      {"", std::nullopt},
      {"eda080", std::nullopt},          // an encoded surrogate
      {"f4908080", std::nullopt},        // above U+10FFFF
      {"f09f9880", "\xf0\x9f\x98\x80"},  // emoji: kept whole
      {"e282ac", "\xe2\x82\xac"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::optional<std::string> got = clean_file_name(c.name_hex);
    ASSERT_EQ(got.has_value(), c.cleaned.has_value()) << c.name_hex;
    EXPECT_EQ(file_name_accepted(c.name_hex), c.cleaned.has_value()) << c.name_hex;
    if (got) {
      EXPECT_EQ(*got, *c.cleaned) << c.name_hex;
    }
  }
}

TEST(CleanFileName, LengthLimits) {
  std::string a767, a768;
  for (int i = 0; i < 767; ++i) a767 += "61";
  a768 = a767 + "61";
  const std::optional<std::string> longest = clean_file_name(a767);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(*longest, std::string(767, 'a'));
  EXPECT_FALSE(clean_file_name(a768).has_value());        // 1536 digits
  EXPECT_FALSE(clean_file_name(a767 + "6").has_value());  // 1535 digits
  EXPECT_TRUE(file_name_accepted(a767));
  EXPECT_FALSE(file_name_accepted(a768));
  EXPECT_FALSE(file_name_accepted(a767 + "6"));
  // The emoji stays its four bytes, two UTF-16 units.
  EXPECT_EQ(*clean_file_name("f09f9880"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_units(*clean_file_name("f09f9880")), 2u);
}

// The allocation-free verdict the command loop uses must never disagree with the cleaning:
// names from bytes around every UTF-8 boundary, NULs, odd lengths and upper-case digits.
TEST(FileNameAccepted, AgreesWithCleaningOnGeneratedNames) {
  std::mt19937 rng(7);
  const unsigned char bytes[] = {0x00, 0x01, 0x2e, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    std::string hex;
    const int len = static_cast<int>(rng() % 6) + (rng() % 50 == 0 ? 760 : 0);
    for (int i = 0; i < len; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, rng() % 20 == 0 ? "%02X" : "%02x",
                    bytes[rng() % sizeof bytes]);
      hex += two;
    }
    if (rng() % 10 == 0) hex += "6";
    EXPECT_EQ(file_name_accepted(hex), clean_file_name(hex).has_value()) << hex;
  }
}

}  // namespace
}  // namespace qn
