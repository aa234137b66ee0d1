#include "intake/name_fit.h"

#include <algorithm>

#include "base/utf.h"

namespace qn {
namespace {

// Bytes of the character that starts at i.
std::size_t char_bytes(std::string_view s, std::size_t i) { return utf8_char_at(s, i).used; }

// What the character at i costs against the limit: its UTF-16 units, or its bytes.
std::size_t char_cost(std::string_view s, std::size_t i, const NameLimit& limit) {
  const Utf8Char c = utf8_char_at(s, i);
  return limit.utf16_units ? c.utf16_units() : c.used;
}

std::size_t cost(std::string_view s, const NameLimit& limit) {
  return limit.utf16_units ? utf16_units(s) : s.size();
}

struct Prefix {
  std::size_t bytes = 0;
  std::size_t chars = 0;
};

// The longest prefix of s, in whole characters, that costs at most room.
Prefix prefix_within(std::string_view s, std::size_t room, const NameLimit& limit) {
  Prefix p;
  std::size_t spent = 0;
  while (p.bytes < s.size()) {
    const std::size_t c = char_cost(s, p.bytes, limit);
    if (spent + c > room) break;
    spent += c;
    p.bytes += char_bytes(s, p.bytes);
    ++p.chars;
  }
  return p;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += char_bytes(s, i)) ++n;
  return n;
}

// head cut to fit in front of tail; nothing when fewer than kMinKeptChars characters (or
// all of head, when it has fewer) would stay.
std::optional<std::string> cut_before(std::string_view head, std::string_view tail,
                                      const NameLimit& limit) {
  const std::size_t tail_cost = cost(tail, limit);
  if (tail_cost > limit.max) return std::nullopt;
  const Prefix kept = prefix_within(head, limit.max - tail_cost, limit);
  const std::size_t needed = std::min(kMinKeptChars, char_count(head));
  if (kept.chars < needed) return std::nullopt;
  std::string name(head.substr(0, kept.bytes));
  name += tail;
  // Windows drops a trailing dot or blank from a name, so a cut never leaves one at the end.
  if (tail.empty()) {
    for (std::size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) {
      name[i - 1] = '_';
    }
  }
  return name;
}

}  // namespace

std::optional<std::string> fitted_name(std::string_view cleaned, std::size_t base_len, int n,
                                       const NameLimit& limit) {
  std::string number;
  if (n > 1) {
    number = " (";
    number += std::to_string(n);
    number += ')';
  }
  const std::string_view base = cleaned.substr(0, base_len);
  const std::string_view ext = cleaned.substr(base_len);
  std::string tail = number;
  tail += ext;

  std::string whole(base);
  whole += tail;
  if (cost(whole, limit) <= limit.max) return whole;
  if (std::optional<std::string> kept_ext = cut_before(base, tail, limit)) return kept_ext;
  return cut_before(cleaned, number, limit);
}

}  // namespace qn
