#include "base/civil_date.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

// Known day numbers (counted by an independent calendar) around the places the arithmetic
// can slip: the epoch, the March-based year, century years with and without a leap day, and
// dates before 1970 and before the 400-year era boundary.
TEST(CivilDate, DaysFromCivilMatchesTheCalendar) {
  struct Case {
    int y, m, d;
    std::int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},    {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},  {1900, 2, 28, -25509}, {1900, 3, 1, -25508},
      {2038, 1, 19, 24855}, {1600, 1, 1, -135140}, {2024, 12, 31, 20088},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << '-' << c.m << '-' << c.d;
  }
}

}  // namespace
}  // namespace qn
