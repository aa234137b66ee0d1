/*
 * Checks that ListLineCount gives the same line count and size sum however a list's text is cut
 * into pieces, and that list_search_end stops at the first NUL. One table of texts feeds the
 * whole, two-piece and byte-by-byte runs.
 */
#include "intake/list_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

struct Row {
  const char* what;
  std::string text;
  std::int64_t lines, sizes;
};

// Sizes add up the first number of each ended line, so 12 and 300 give 312. The cap holds per
// line, not for the sum: the capped line still gains 1 from the next.
const Row kRows[] = {
    {"empty", "", 0, 0},
    {"keys", "12 5 61\n300 6 62\n", 2, 312},
    {"an unterminated last line is no line yet", "12 5 61\n300 6 62", 1, 12},
    {"a line that is no key counts, sizing 0", "12 5 61\nxyz\n\n", 3, 12},
    {"leading zeros", "0000000000000000000000000007 1 61\n", 1, 7},
    {"a size past the cap stops there", "99999999999999999999999 1 61\n1 1 62\n", 2,
     999999999999999999 + 1},
    {"CR stays in the line", "5 1 61\r\n", 1, 5},
    {"lines behind a NUL count", std::string("5 1 61\n\0\n7 1 62\n", 16), 3, 12},
};

// The status page reads a list in pieces of whatever size the file gives: every way of
// cutting it must count the same lines and sizes as the whole.
TEST(ListLineCount, CountsTheSameWhereverThePiecesEnd) {
  for (const Row& r : kRows) {
    ListLineCount whole;
    whole.take(r.text);
    EXPECT_EQ(whole.lines(), r.lines) << r.what;
    EXPECT_EQ(whole.sizes(), r.sizes) << r.what;
    EXPECT_EQ(list_lines_in(r.text), r.lines) << r.what;
    // Both ends are included, so an empty piece before or after the text must change nothing.
    for (std::size_t cut = 0; cut <= r.text.size(); ++cut) {
      ListLineCount two;
      two.take(std::string_view(r.text).substr(0, cut));
      two.take(std::string_view(r.text).substr(cut));
      EXPECT_EQ(two.lines(), r.lines) << r.what << " cut at " << cut;
      EXPECT_EQ(two.sizes(), r.sizes) << r.what << " cut at " << cut;
    }
    ListLineCount bytes;
    for (const char c : r.text) bytes.take(std::string_view(&c, 1));
    EXPECT_EQ(bytes.lines(), r.lines) << r.what;
    EXPECT_EQ(bytes.sizes(), r.sizes) << r.what;
  }
}

TEST(ListSearchEnd, EndsAtTheFirstNul) {
  // The literal is split because "\0" followed by 7 would be read as the single octal escape \07.
  const std::string with_nul(
      "5 1 61\n\0"
      "7 1 62\n\0",
      16);
  EXPECT_EQ(list_search_end(with_nul.data(), with_nul.size()), 7u);
  const std::string plain = "5 1 61\n7 1 62\n";
  EXPECT_EQ(list_search_end(plain.data(), plain.size()), plain.size());
  EXPECT_EQ(list_search_end(plain.data(), 0), 0u);
}

}  // namespace
}  // namespace qn
