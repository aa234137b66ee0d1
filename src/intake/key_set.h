// Sets of texts for the received list's lookups.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qn {

// The one hash every set here takes, so a lookup hashes its key once for all of them.
std::uint64_t key_hash(std::string_view key) noexcept;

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
  bool empty() const noexcept { return count_ == 0; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* data = nullptr;  // null: an empty slot
    std::size_t len = 0;
  };

  // The slot holding key, or the empty slot where it would go.
  std::size_t find(std::string_view key, std::uint64_t h) const noexcept;
  void grow(std::size_t slots);

  std::vector<Slot> slots_;  // empty, or a power of two in size
  std::size_t count_ = 0;
};

// The complete lines of one text, built once and then only read, from any number of
// threads. A slot is 8 bytes: where the line starts in the text and 24 bits of its hash;
// its length is where the LF stands, so a million lines of a list file cost 16 MiB beside
// the text itself. A lookup reads one slot (two when probe runs meet) and touches the text
// only when the hash bits agree.
class LineIndex {
 public:
  // The longest text it indexes (offsets have 40 bits).
  static constexpr std::size_t kMaxText = (std::size_t{1} << 40) - 2;

  // Indexes every line of text[0, end) that an LF ends; the text must stay where it is
  // while the index is used. False when memory cannot be had (the index is then empty).
  bool build(const char* text, std::size_t end) noexcept;
  void prefetch(std::uint64_t h) const noexcept;
  bool contains(std::string_view key, std::uint64_t h) const noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  // The slot holding the line equal to key, or the empty slot where it would go.
  std::size_t find(std::string_view key, std::uint64_t h) const noexcept;

  const char* text_ = nullptr;
  std::size_t end_ = 0;
  std::unique_ptr<std::uint64_t[]> slots_;  // 0: empty; else tag << 40 | (offset + 1)
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// Keys added one at a time by several threads, found without a lock by several others.
// Each key is numbered in the order it came (its seq) and remembers who added it first.
// It holds at most max_keys keys of at most max_bytes in all. The table doubles as it
// fills; a table once published is never changed again but by the adds it still takes
// before the next one replaces it, and it is kept until the set goes, so a reader that
// looks at an older one finds every key added before it was replaced. Adding is for one
// thread at a time (the caller's lock); finding is for any thread at any time.
class SharedKeys {
 public:
  struct Entry {
    std::uint64_t hash;
    std::uint64_t adder;  // who added it first
    std::uint32_t seq;    // how many keys came before it
    std::uint32_t len;
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };

  SharedKeys(std::size_t max_keys, std::size_t max_bytes) noexcept;
  ~SharedKeys();
  SharedKeys(const SharedKeys&) = delete;
  SharedKeys& operator=(const SharedKeys&) = delete;

  enum class Added { added, present, full };
  // Adds key unless it is there already (present) or there is no room (full: the cap, or
  // memory that cannot be had). Callers serialise.
  Added add(std::string_view key, std::uint64_t h, std::uint64_t adder) noexcept;
  // The entry equal to key, or null. Any thread, while adds go on.
  const Entry* find(std::string_view key, std::uint64_t h) const noexcept;
  void prefetch(std::uint64_t h) const noexcept;
  // How many keys were added; an entry whose seq is below a count read once is one of them.
  std::uint32_t count() const noexcept { return count_.load(std::memory_order_acquire); }
  // No room for another key (the adders' question).
  bool full() const noexcept;

 private:
  struct Table {
    std::size_t mask;
    Table* older;  // the one it replaced, kept for readers that still look at it
    std::atomic<const Entry*>* slots() noexcept {
      return reinterpret_cast<std::atomic<const Entry*>*>(this + 1);
    }
  };
  static Table* make_table(std::size_t slots) noexcept;
  static const Entry* find_in(Table* t, std::string_view key, std::uint64_t h) noexcept;

  const std::size_t max_keys_;
  const std::size_t max_bytes_;
  std::size_t bytes_ = 0;  // the adders' alone
  std::atomic<std::uint32_t> count_{0};
  std::atomic<Table*> table_{nullptr};
};

}  // namespace qn
