#include "wire/command_scan.h"

#include <array>
#include <cstring>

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

// The classes again as arithmetic without branches, which the compiler applies to many
// bytes at once.
unsigned lower_hex(unsigned char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c - '0') < 10) |
         static_cast<unsigned>(static_cast<unsigned char>(c - 'a') < 6);
}
unsigned word(unsigned char c) {
  return static_cast<unsigned>(c > ' ') |
         (static_cast<unsigned>(c != 0) & static_cast<unsigned>(c != ' ') &
          static_cast<unsigned>(static_cast<unsigned char>(c - '\t') > '\r' - '\t'));
}

// True when every byte of [p, end) is of class cls (kLowerHex or kWord). No early exit.
bool all_of_class(const char* p, const char* end, unsigned char cls) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const auto n = static_cast<std::size_t>(end - p);
  unsigned all = 1;
  if (cls == kLowerHex) {
    for (std::size_t i = 0; i < n; ++i) all &= lower_hex(b[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) all &= word(b[i]);
  }
  return all != 0;
}

// One blank of the pattern, then one field of at most width characters of class cls;
// false when not even one character matches.
bool field(std::string_view text, std::size_t& pos, std::size_t width, unsigned char cls,
           std::string_view& out) {
  while (pos < text.size() && is(text[pos], kSpace)) ++pos;
  const std::size_t start = pos;
  const std::size_t end = text.size() - start < width ? text.size() : start + width;
  // The long fields (name, signature) usually end at a single blank or the line's end:
  // when the run up to there is all of the class, it is the field. A blank is of no field's
  // class, so no longer run can match; anything else is scanned byte by byte.
  if (width > 20 && (cls == kLowerHex || cls == kWord)) {
    const char* from = text.data() + start;
    const void* blank = std::memchr(from, ' ', end - start);
    const char* stop = blank ? static_cast<const char*>(blank) : text.data() + end;
    if (stop > from && all_of_class(from, stop, cls)) {
      pos = static_cast<std::size_t>(stop - text.data());
      out = text.substr(start, pos - start);
      return true;
    }
  }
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
