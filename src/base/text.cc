#include "base/text.h"

#include <array>
#include <cstddef>

namespace qn {
namespace {

struct DeviceRow {
  const char* letters;
  bool digit;  // COMn and LPTn: one digit 0..9 follows the letters
};

// Tested in this order; the first row that finds a reserved name ends the walk.
constexpr std::array<DeviceRow, 6> kDeviceRows = {{
    {"CON", false},
    {"PRN", false},
    {"AUX", false},
    {"NUL", false},
    {"COM", true},
    {"LPT", true},
}};

// One walk for UTF-16 units and for bytes: only ASCII letters, digits, dots and blanks
// decide, and no unit of a longer character is one of those.
template <class Unit>
bool reserved_device(std::basic_string_view<Unit> name) {
  auto upper = [](Unit u) { return u >= 'a' && u <= 'z' ? static_cast<Unit>(u - ('a' - 'A')) : u; };
  // The unit at i, or 0 past the end (the terminator the rows look at).
  auto at = [&](std::size_t i) { return i < name.size() ? name[i] : Unit{0}; };
  auto ends_word = [](Unit u) { return u == 0 || u == ' ' || u == '.'; };
  if (name.size() < 3) return false;
  for (const DeviceRow& row : kDeviceRows) {
    bool letters = true;
    for (std::size_t i = 0; i < 3; ++i) {
      if (upper(name[i]) != static_cast<Unit>(row.letters[i])) letters = false;
    }
    if (!letters) continue;
    if (!row.digit) {
      if (ends_word(at(3))) return true;
    } else {
      const Unit d = at(3);
      if (d >= '0' && d <= '9' && ends_word(at(4))) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
  std::size_t e = text.size();
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                   text[e - 1] == '\n')) {
    --e;
  }
  return text.substr(b, e - b);
}

bool is_reserved_device_name(std::u16string_view name) { return reserved_device(name); }
bool is_reserved_device_name(std::string_view name) { return reserved_device(name); }

}  // namespace qn
