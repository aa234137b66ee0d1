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

}  // namespace
}  // namespace qn
