#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

TEST(TrimBlanks, Table) {
  struct Row {
    std::string in, out;
  } rows[] = {
      // clang-format off
      {"", ""},
      {" \t ", ""},
      {"  a b  ", "a b"},
      {"\tkey\t=\tv\r\n", "key\t=\tv"},
      {"v \r\n \r", "v"},
      {"\r\nv", "\r\nv"},  // CR and LF are only dropped at the end
      {"x", "x"},
  };
  // clang-format on
  for (const Row& r : rows) EXPECT_EQ(trim_blanks(r.in), r.out) << "input: [" << r.in << "]";
}

// What a peer or an unchecked file says is shown, but can never steer the terminal it is
// shown on.
TEST(ShownText, ControlCharactersAndBrokenUtf8BecomeQuestionMarks) {
  struct Case {
    const char* what;
    std::string text, shown;
  } cases[] = {
      // clang-format off
      {"plain text", "ERR the PC cannot write to the folder", "ERR the PC cannot write to the folder"},
      {"printable UTF-8", "NO Schlüssel für 📷 falsch ✓", "NO Schlüssel für 📷 falsch ✓"},
      {"escape sequences", "NO \x1b[2J\x1b]0;title\x07gone", "NO ?[2J?]0;title?gone"},
      {"every C0 control, DEL", std::string("a\0b\tc\x7f" "d\x1f", 8), "a?b?c?d?"},
      {"C1 controls as UTF-8", "x\xc2\x9b" "31m\xc2\x85y\xc2\xa0z", "x?31m?y\xc2\xa0z"},
      {"bytes that are not UTF-8", "a\x9b" "b\xff\xc0\xaf" "c\xe2\x82", "a?b???c??"},
      {"surrogates, overlong, past U+10FFFF", "\xed\xa0\x80|\xe0\x80\xaf|\xf4\x90\x80\x80",
       "???|???|????"},
      {"a sequence cut by the end", "ok \xf0\x9f\x93", "ok ???"},
      {"nothing", "", ""},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(shown_text(c.text), c.shown) << c.what;
}

// Configuration words, phone names and host names match in any ASCII case; nothing else
// is folded, so a letter beyond ASCII or a byte next to the letters never matches another.
TEST(EqualIgnoringCase, FoldsAsciiLettersOnly) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      // clang-format off
      {"yes", "YES", true},
      {"Taken", "tAKEN", true},
      {"Host", "host", true},
      {"", "", true},
      {"pixel", "pixel ", false},           // lengths differ
      {"pixe1", "pixel", false},
      {"@", "`", false},                    // the bytes next to A..Z and a..z
      {"[", "{", false},
      {"Z", "z", true},
      {"A", "a", true},
      {"\xc3\x9c", "\xc3\xbc", false},      // \u00dc and \u00fc: only ASCII is folded
      {"\xc3\xbc", "\xc3\xbc", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace qn
