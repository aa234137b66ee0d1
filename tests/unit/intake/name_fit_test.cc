/*
 * Runs fitted_name over a table of cleaned names and compares each result with the exact name
 * expected, or with none. Some long names appear under both a byte limit and a UTF-16 limit, so
 * they must be cut in one and fit whole in the other. The loop finds where the base ends, makes
 * the call, then checks the result again without the table: it must be well-formed UTF-8 and
 * within the limit, measured in the limit's own unit.
 */
#include "intake/name_fit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf.h"

namespace qn {
namespace {

constexpr NameLimit kLinux{255, false};   // bytes of UTF-8
constexpr NameLimit kWindows{255, true};  // UTF-16 units

// n counts copies, not bytes: rep(kCjk, 85) is 255 bytes but 85 units, so it just fills kLinux.
std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kE = "\xc3\xa9";              // é: 2 bytes, 1 unit
const std::string kCjk = "\xe4\xb8\xad";        // 中: 3 bytes, 1 unit
const std::string kEmoji = "\xf0\x9f\x98\x80";  // 😀: 4 bytes, 2 units

TEST(FittedName, CutsToTheLimitKeepingNumberAndExtension) {
  const struct {
    const char* what;
    std::string cleaned;
    // 1 asks for the plain name; from 2 up the number's text counts against the limit, 4 for "
    // (2)" and 7 for " (9999)".
    int n;
    NameLimit limit;
    std::optional<std::string> want;
  } cases[] = {
      // clang-format off
      {"fits", "IMG_1234.jpg", 1, kLinux, "IMG_1234.jpg"},
      {"fits numbered", "IMG_1234.jpg", 2, kLinux, "IMG_1234 (2).jpg"},
      {"exactly the limit", rep("m", 251) + ".jpg", 1, kLinux, rep("m", 251) + ".jpg"},
      {"its (2) is 4 over", rep("m", 251) + ".jpg", 2, kLinux, rep("m", 247) + " (2).jpg"},
      {"(9999)", rep("m", 251) + ".jpg", 9999, kLinux, rep("m", 244) + " (9999).jpg"},
      {"ASCII, no extension", rep("x", 300), 1, kLinux, rep("x", 255)},
      {"ASCII, no extension, numbered", rep("x", 300), 3, kLinux, rep("x", 251) + " (3)"},
      {"2-byte at the cut", rep(kE, 200) + ".jpg", 1, kLinux, rep(kE, 125) + ".jpg"},
      {"2-byte, units fit", rep(kE, 200) + ".jpg", 1, kWindows, rep(kE, 200) + ".jpg"},
      {"3-byte, no extension", rep(kCjk, 100), 1, kLinux, rep(kCjk, 85)},
      {"3-byte, numbered", rep(kCjk, 100), 2, kLinux, rep(kCjk, 83) + " (2)"},
      {"3-byte, units fit", rep(kCjk, 100), 2, kWindows, rep(kCjk, 100) + " (2)"},
      {"3-byte over 255 units", rep(kCjk, 300) + ".png", 1, kWindows, rep(kCjk, 251) + ".png"},
      {"4-byte at the cut", rep(kEmoji, 70) + ".png", 1, kLinux, rep(kEmoji, 62) + ".png"},
      {"4-byte, units fit", rep(kEmoji, 70) + ".png", 1, kWindows, rep(kEmoji, 70) + ".png"},
      {"4-byte pair kept whole", rep(kEmoji, 130) + ".png", 1, kWindows,
       rep(kEmoji, 125) + ".png"},
      {"4-byte pair, numbered", rep(kEmoji, 130) + ".png", 2, kWindows,
       rep(kEmoji, 123) + " (2).png"},
      {"a cut before a blank", rep("a", 254) + " b", 1, kLinux, rep("a", 254) + "_"},
      {"a cut before a dot", rep("a", 253) + "..bc", 1, kLinux, rep("a", 252) + ".bc"},
      {"a cut whole name before a blank", "ab." + rep("x", 251) + " " + rep("x", 50), 1,
       kLinux, "ab." + rep("x", 251) + "_"},
      {"a blank before the number stays", rep("a", 250) + " bcdef", 2, kLinux,
       rep("a", 250) + "  (2)"},
      {"a long extension is cut with the name", "ab." + rep("x", 300), 1, kLinux,
       "ab." + rep("x", 252)},
      {"a long extension, numbered", "ab." + rep("x", 300), 2, kLinux,
       "ab." + rep("x", 248) + " (2)"},
      {"the base keeps five characters", "abcdefg." + rep("y", 250), 1, kLinux,
       "abcdefg." + rep("y", 247)},
      {"nothing fits", "abcdefgh.jpg", 2, NameLimit{6, false}, std::nullopt},
      {"five characters and the number", "abcdefgh", 2, NameLimit{9, false}, "abcde (2)"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t dot = c.cleaned.rfind('.');
    // With no dot the whole name is the base. "ab." and 300 letters x give a base of 2 and an
    // extension of 301.
    const std::size_t base_len = dot == std::string::npos ? c.cleaned.size() : dot;
    const std::optional<std::string> got = fitted_name(c.cleaned, base_len, c.n, c.limit);
    // Ends the test on a mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // With 200 two-byte letters and .jpg under kLinux, 251 bytes remain for the base: 125 letters
    // take 250 and the odd byte stays unused.
    EXPECT_EQ(*got, *c.want);
    EXPECT_TRUE(utf8_well_formed(*got)) << "cut inside a sequence";
    EXPECT_LE(c.limit.utf16_units ? utf16_units(*got) : got->size(), c.limit.max);
  }
}

}  // namespace
}  // namespace qn
