/*
 * Everything that reads UTF-8 here walks it through scan_one and steps on by the bytes it reports,
 * so checks, conversions and counts agree on where each character ends. That step is at least one
 * byte even for bad input, which is what ends the loops. The strict functions stop at the first
 * ill-formed sequence, while the lenient conversion and both counters take it as one unit and go
 * on. The way back from UTF-16 joins surrogate pairs itself.
 */
#include "base/utf.h"

#include <cstdint>

namespace qn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

using Scan = Utf8Char;

// Reads one sequence by the Unicode table of well-formed UTF-8. An ill-formed sequence
// takes its maximal subpart: the lead byte and the continuation bytes that were still
// allowed where they stood, at least one byte.
Scan scan_one(std::string_view t, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(t[i]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, false};  // stray continuation, C0, C1, F5..FF
  }

  for (std::size_t k = 1; k < len; ++k) {
    // Text cut short: E2 82 at the end gives used 2, so the caller's walk ends exactly at the end.
    if (i + k >= t.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(t[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // The byte that does not fit is left unread, as it may start a character: in C3 41, C3 is
    // ill-formed alone and 41 is read next as 'A'.
    if (b < min || b > max) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

void put_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600: its upper bits 0x3D give D83D, its lower ten 0x200 give DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// A surrogate must be replaced before it gets here, or it would come out as three ill-formed
// bytes.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Utf8Char utf8_char_at(std::string_view text, std::size_t i) noexcept { return scan_one(text, i); }

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view text) {
  std::u16string out;
  // Enough for any input: no sequence gives more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Scan s = scan_one(text, i);
    if (!s.ok) return std::nullopt;
    put_utf16(out, s.cp);
    i += s.used;
  }
  return out;
}

bool utf8_well_formed(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const Scan s = scan_one(text, i);
    if (!s.ok) return false;
    i += s.used;
  }
  return true;
}

std::u16string utf8_to_utf16_lenient(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Scan s = scan_one(text, i);
    put_utf16(out, s.ok ? s.cp : kReplacement);
    i += s.used;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    // The bound is tested before the next unit is read; a high surrogate at the very end falls to
    // the branch below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    put_utf8(out, u);
  }
  return out;
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Scan s = scan_one(text, i);
    units += s.utf16_units();
    i += s.used;
  }
  return units;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Scan s = scan_one(text, i);
    const std::size_t u = s.utf16_units();
    // Stops at the first character that does not fit, even if a later, smaller one would: with one
    // unit left, a four-byte character ends the prefix before it.
    if (units + u > max_units) break;
    units += u;
    i += s.used;
  }
  return i;
}

}  // namespace qn
