#include "session/command_scan.h"

#include <array>

namespace qn {
namespace {

// What each byte is to the pattern, one table lookup per byte.
enum : unsigned char { kSpace = 1, kDigit = 2, kLowerHex = 4, kWord = 8 };

constexpr auto kClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 1; c < 256; ++c) t[static_cast<std::size_t>(c)] = kWord;  // %s: all but NUL
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<unsigned char>(c)] = kSpace;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] |= kDigit | kLowerHex;
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] |= kLowerHex;
  return t;
}();

bool is(char ch, unsigned char cls) {
  return (kClasses[static_cast<unsigned char>(ch)] & cls) != 0;
}

// One blank of the pattern, then one field of at most width characters of class cls;
// false when not even one character matches.
bool field(std::string_view text, std::size_t& pos, std::size_t width, unsigned char cls,
           std::string_view& out) {
  while (pos < text.size() && is(text[pos], kSpace)) ++pos;
  const std::size_t start = pos;
  const std::size_t end = text.size() - start < width ? text.size() : start + width;
  while (pos < end && is(text[pos], cls)) ++pos;
  out = text.substr(start, pos - start);
  return pos > start;
}

}  // namespace

bool scan_command(std::string_view line, CommandFields& c) noexcept {
  std::size_t pos;
  if (line.substr(0, 5) == "FILE ") {
    c.is_file = true;
    pos = 4;  // the fields are scanned from the blank after the verb
  } else if (line.substr(0, 4) == "HAS ") {
    c.is_file = false;
    pos = 3;
  } else {
    return false;
  }
  return field(line, pos, 20, kDigit, c.request) && field(line, pos, 18, kDigit, c.size) &&
         field(line, pos, 18, kDigit, c.mtime) && field(line, pos, 1536, kLowerHex, c.name_hex) &&
         field(line, pos, 64, kWord, c.signature);
}

}  // namespace qn
