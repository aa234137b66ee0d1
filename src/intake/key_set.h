// A set of texts kept elsewhere, for the received list's lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qn {

// Holds views, not copies: the texts must not move or go away while the set holds them.
// Open addressing with linear probing in a power-of-two table; each slot keeps the text's
// hash beside its view, so a lookup reads the slots and touches a text only when the hashes
// agree: about two memory reads for a key among 100,000. Growing may throw std::bad_alloc,
// as the standard containers do. One thread at a time.
class KeySet {
 public:
  // Makes room for n texts in all without growing again.
  void reserve(std::size_t n);
  // Adds key unless an equal text is in the set already.
  void insert(std::string_view key);
  bool contains(std::string_view key) const noexcept;

  // A lookup in two steps: start() hashes the key and has its first slot fetched, so the
  // caller can do other work (a digest) while the memory answers; contains() with the
  // same key then finishes it. In a large set the slot is a cache miss otherwise.
  struct Lookup {
    std::uint64_t hash = 0;
  };
  Lookup start(std::string_view key) const noexcept;
  bool contains(std::string_view key, Lookup started) const noexcept;
  // insert with a lookup started for key (the slot may have moved since if the set grew:
  // then it is only slower).
  void insert(std::string_view key, Lookup started);
  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* data = nullptr;  // null: an empty slot
    std::size_t len = 0;
  };

  static std::uint64_t hash_of(std::string_view key) noexcept;
  // The slot holding key, or the empty slot where it would go.
  std::size_t find(std::string_view key, std::uint64_t h) const noexcept;
  void grow(std::size_t slots);

  std::vector<Slot> slots_;  // empty, or a power of two in size
  std::size_t count_ = 0;
};

}  // namespace qn
