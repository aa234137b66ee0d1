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

}  // namespace
}  // namespace qn
