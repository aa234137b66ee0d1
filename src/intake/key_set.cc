/*
 * Keeps string views in a hash table, probed slot by slot from the hash's low bits and wrapping at
 * the end. Insertion and lookup share one search, which stops at the key or at a free slot. Keys
 * are never removed, so a free slot proves the key absent.
 */
#include "intake/key_set.h"

#include <cstring>
#include <functional>

namespace qn {
namespace {

// At most seven slots in ten are used, which keeps the probe runs short.
std::size_t slots_for(std::size_t n) {
  // The division comes first, so 16 slots take 7 keys; an eighth asks for 32, which take 21.
  std::size_t slots = 16;
  while (slots / 10 * 7 < n) slots *= 2;
  return slots;
}

}  // namespace

std::uint64_t KeySet::hash_of(std::string_view key) noexcept {
  return std::hash<std::string_view>{}(key);
}

std::size_t KeySet::find(std::string_view key, std::uint64_t h) const noexcept {
  // Needs a table with slots: at size 0 the mask would wrap to all ones.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (!s.data) return i;
    if (s.hash == h && s.len == key.size() && std::memcmp(s.data, key.data(), key.size()) == 0)
      return i;
  }
}

void KeySet::reserve(std::size_t n) {
  if (slots_for(n) > slots_.size()) grow(slots_for(n));
}

void KeySet::grow(std::size_t slots) {
  // Allocated before the swap, so a throw here leaves the set as it was.
  std::vector<Slot> old(slots);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.data) slots_[find(std::string_view(s.data, s.len), s.hash)] = s;
  }
}

void KeySet::insert(std::string_view key) { insert(key, Lookup{hash_of(key)}); }

void KeySet::insert(std::string_view key, Lookup started) {
  // Must come before the search, which needs a free slot to stop at. An empty table has room for
  // 0, so the first insert makes 16 slots.
  if (count_ + 1 > slots_.size() / 10 * 7) grow(slots_for(count_ + 1));
  const std::uint64_t h = started.hash;
  Slot& s = slots_[find(key, h)];
  if (s.data) return;
  // An empty text still needs a non-null pointer to mark its slot as used.
  s = {h, key.data() ? key.data() : "", key.size()};
  ++count_;
}

bool KeySet::contains(std::string_view key) const noexcept { return contains(key, start(key)); }

KeySet::Lookup KeySet::start(std::string_view key) const noexcept {
  const Lookup l{hash_of(key)};
  if (!slots_.empty()) __builtin_prefetch(&slots_[l.hash & (slots_.size() - 1)]);
  return l;
}

bool KeySet::contains(std::string_view key, Lookup started) const noexcept {
  if (slots_.empty()) return false;
  return slots_[find(key, started.hash)].data != nullptr;
}

}  // namespace qn
