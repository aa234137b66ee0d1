#include "intake/file_name.h"

#include <array>

#include "base/text.h"
#include "base/utf.h"
#include "wire/protocol.h"

namespace qn {
namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// hex_value as a table: every offered command's name is checked, so one lookup per digit.
constexpr auto kHexValues = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(hex_value(static_cast<char>(c)));
  return t;
}();

// Characters that would make a name show as something it is not: C1 controls, the
// bidirectional embeddings, overrides and isolates ("evil\u202egpj.exe" reads as a .jpg),
// and the line and paragraph separators, which break a log line apart.
bool is_deceptive(char32_t u) {
  return (u >= 0x80 && u <= 0x9F) || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) ||
         u == 0x2028 || u == 0x2029;
}

bool is_forbidden(char32_t u) {
  if (u < 32 || is_deceptive(u)) return true;
  for (char c : std::string_view("\\/:*?\"<>|")) {
    if (u == static_cast<unsigned char>(c)) return true;
  }
  return false;
}

}  // namespace

bool file_name_accepted(std::string_view name_hex) noexcept {
  const std::size_t n = name_hex.size();
  if (n % 2 != 0 || n < 2 || n > kNameHexMax) return false;
  char bytes[kNameHexMax / 2];
  unsigned high_bits = 0;
  for (std::size_t i = 0; i < n; i += 2) {
    const int hi = kHexValues[static_cast<unsigned char>(name_hex[i])];
    const int lo = kHexValues[static_cast<unsigned char>(name_hex[i + 1])];
    if (hi < 0 || lo < 0 || (hi | lo) == 0) return false;
    bytes[i / 2] = static_cast<char>(hi * 16 + lo);
    high_bits |= static_cast<unsigned>(hi);
  }
  // Cleaning only replaces units, so a well-formed name of at least one byte is accepted;
  // a name of ASCII bytes alone (no digit pair from 8 up) is well-formed as it stands.
  return (high_bits & 8) == 0 || utf8_well_formed(std::string_view(bytes, n / 2));
}

std::optional<std::string> clean_file_name(std::string_view name_hex) {
  const std::size_t n = name_hex.size();
  if (n % 2 != 0 || n < 2 || n > kNameHexMax) return std::nullopt;

  std::string bytes;
  bytes.reserve(n / 2);
  for (std::size_t i = 0; i < n; i += 2) {
    const int hi = kHexValues[static_cast<unsigned char>(name_hex[i])];
    const int lo = kHexValues[static_cast<unsigned char>(name_hex[i + 1])];
    if (hi < 0 || lo < 0 || (hi | lo) == 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }

  // A replaced character becomes one "_" however many bytes it had, so the name keeps
  // its count of UTF-16 units (every replaced character is one unit) and never grows.
  std::string name;
  name.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = utf8_char_at(bytes, i);
    if (!c.ok) return std::nullopt;
    if (is_forbidden(c.cp)) {
      name += '_';
    } else {
      name.append(bytes, i, c.used);
    }
    i += c.used;
  }
  // A dot or a blank is one byte, never part of a longer sequence.
  if (name[0] == '.') name[0] = '_';
  for (std::size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) {
    name[i - 1] = '_';
  }
  if (is_reserved_device_name(std::string_view(name))) name[0] = '_';
  return name;
}

}  // namespace qn
