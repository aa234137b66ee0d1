#include "intake/name_fit.h"

#include <algorithm>

namespace qn {
namespace {

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// Units of the character that starts at i.
std::size_t char_units(std::u16string_view s, std::size_t i) {
  return is_high_surrogate(s[i]) && i + 1 < s.size() ? 2 : 1;
}

// What one character costs against the limit.
std::size_t char_cost(std::u16string_view s, std::size_t i, const NameLimit& limit) {
  const std::size_t units = char_units(s, i);
  if (limit.utf16_units) return units;
  if (units == 2) return 4;
  const char16_t u = s[i];
  return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
}

std::size_t cost(std::u16string_view s, const NameLimit& limit) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < s.size(); i += char_units(s, i)) total += char_cost(s, i, limit);
  return total;
}

struct Prefix {
  std::size_t units = 0;
  std::size_t chars = 0;
};

// The longest prefix of s, in whole characters, that costs at most room.
Prefix prefix_within(std::u16string_view s, std::size_t room, const NameLimit& limit) {
  Prefix p;
  std::size_t spent = 0;
  while (p.units < s.size()) {
    const std::size_t c = char_cost(s, p.units, limit);
    if (spent + c > room) break;
    spent += c;
    p.units += char_units(s, p.units);
    ++p.chars;
  }
  return p;
}

std::size_t char_count(std::u16string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_units(s, i)) ++n;
  return n;
}

// head cut to fit in front of tail; nothing when fewer than kMinKeptChars characters (or
// all of head, when it has fewer) would stay.
std::optional<std::u16string> cut_before(std::u16string_view head, std::u16string_view tail,
                                         const NameLimit& limit) {
  const std::size_t tail_cost = cost(tail, limit);
  if (tail_cost > limit.max) return std::nullopt;
  const Prefix kept = prefix_within(head, limit.max - tail_cost, limit);
  const std::size_t needed = std::min(kMinKeptChars, char_count(head));
  if (kept.chars < needed) return std::nullopt;
  std::u16string name(head.substr(0, kept.units));
  name += tail;
  // Windows drops a trailing dot or blank from a name, so a cut never leaves one at the end.
  if (tail.empty()) {
    for (std::size_t i = name.size(); i > 0 && (name[i - 1] == u'.' || name[i - 1] == u' '); --i) {
      name[i - 1] = u'_';
    }
  }
  return name;
}

}  // namespace

std::optional<std::u16string> fitted_name(std::u16string_view cleaned, std::size_t base_len, int n,
                                          const NameLimit& limit) {
  std::u16string number;
  if (n > 1) {
    number = u" (";
    for (char c : std::to_string(n)) number += static_cast<char16_t>(c);
    number += u')';
  }
  const std::u16string_view base = cleaned.substr(0, base_len);
  const std::u16string_view ext = cleaned.substr(base_len);
  std::u16string tail = number;
  tail += ext;

  std::u16string whole(base);
  whole += tail;
  if (cost(whole, limit) <= limit.max) return whole;
  if (std::optional<std::u16string> kept_ext = cut_before(base, tail, limit)) return kept_ext;
  return cut_before(cleaned, number, limit);
}

}  // namespace qn
