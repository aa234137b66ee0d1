// UTF-8 / UTF-16 helpers shared by both builds, so that limits counted in UTF-16 units and
// name decoding give the same result everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

// One character at byte i of text (i < text.size()). A well-formed sequence gives its code
// point and its length; an ill-formed one gives ok false and the length of its maximal
// ill-formed subpart (at least one byte), which the lenient conversions take as one U+FFFD.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t used = 0;  // bytes
  bool ok = false;
  // What the character counts as in UTF-16.
  constexpr std::size_t utf16_units() const noexcept { return ok && cp >= 0x10000 ? 2 : 1; }
};
Utf8Char utf8_char_at(std::string_view text, std::size_t i) noexcept;

// Strict: nothing unless text is well-formed UTF-8 (no overlongs, surrogates, stray or
// truncated sequences, nothing above U+10FFFF).
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view text);
// True exactly when utf8_to_utf16_strict gives a result; allocates nothing.
bool utf8_well_formed(std::string_view text) noexcept;
// Lenient: every ill-formed sequence becomes U+FFFD.
std::u16string utf8_to_utf16_lenient(std::string_view text);
// A lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// Number of UTF-16 units of the lenient conversion of text.
std::size_t utf16_units(std::string_view text);
// Bytes of the longest prefix of text whose lenient conversion has at most max_units units;
// it never ends inside a sequence, so a pair of surrogates is kept whole or dropped whole.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_units);

}  // namespace qn
