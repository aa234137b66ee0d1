#include "base/text.h"

#include <array>
#include <cstddef>
#include <string>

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

// The length of the well-formed UTF-8 sequence of one code point from U+0080 on at the
// start of s (no overlong form, no surrogate, nothing past U+10FFFF); 0 when there is none.
std::size_t sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  if (n == 0 || s.size() < n || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return n;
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

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_reserved_device_name(std::string_view name) {
  // The byte at i, or 0 past the end (the terminator the rows look at).
  auto at = [&](std::size_t i) { return i < name.size() ? name[i] : '\0'; };
  auto ends_word = [](char c) { return c == '\0' || c == ' ' || c == '.'; };
  if (name.size() < 3) return false;
  for (const DeviceRow& row : kDeviceRows) {
    bool letters = true;
    for (std::size_t i = 0; i < 3; ++i) {
      if (ascii_lower(name[i]) != ascii_lower(row.letters[i])) letters = false;
    }
    if (!letters) continue;
    if (!row.digit) {
      if (ends_word(at(3))) return true;
    } else {
      const char d = at(3);
      if (d >= '0' && d <= '9' && ends_word(at(4))) return true;
    }
  }
  return false;
}

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t n = c >= 0x80 ? sequence_length(text) : 0;
    // C2 80 to C2 9F are the C1 controls: one '?' each, as for any other control.
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    if (n > 0 && !c1) out.append(text.substr(0, n));
    else out += c >= 0x20 && c < 0x7F ? text[0] : '?';
    text.remove_prefix(n > 0 ? n : 1);
  }
  return out;
}

}  // namespace qn
