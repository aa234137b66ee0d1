/*
 * Three hash sets of texts sharing one hash function and one scheme: a power-of-two table, probed
 * slot by slot from the hash's low bits until the text or an empty slot turns up. KeySet grows in
 * place and points at its callers' texts; LineIndex is sized once for a text and stores offsets
 * into it; SharedKeys copies its keys and publishes entries and tables through atomics, so lookups
 * need no lock. In all three the fill limit is what ends a probe, since a full table would have no
 * empty slot to stop at.
 */
#include "intake/key_set.h"

#include <cstring>
#include <functional>
#include <new>

namespace qn {
namespace {

// At most seven slots in ten are used, which keeps the probe runs short.
std::size_t slots_for(std::size_t n) {
  // 16 slots take 7 texts, 32 take 21 and 64 take 42, because the division by ten rounds down
  // first; an eighth text therefore asks for 32. The result must stay a power of two, as every
  // caller uses size - 1 as its mask.
  std::size_t slots = 16;
  while (slots / 10 * 7 < n) slots *= 2;
  return slots;
}

constexpr int kOffsetBits = 40;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

// The tag is the hash's top 24 bits, while the slot index comes from the low ones, so lines that
// crowd into one probe run still mostly differ in tag.
std::uint64_t tag_of(std::uint64_t h) { return h >> kOffsetBits; }

}  // namespace

std::uint64_t key_hash(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// The table must not be empty here: size() - 1 would wrap round. contains() tests for that first,
// and insert() grows before it looks.
std::size_t KeySet::find(std::string_view key, std::uint64_t h) const noexcept {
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
  // The new table is allocated before anything changes, so a std::bad_alloc leaves the set as it
  // was.
  std::vector<Slot> old(slots);
  old.swap(slots_);
  for (const Slot& s : old) {
    // The kept hash saves rehashing each text; as the texts are all different, find ends at an
    // empty slot.
    if (s.data) slots_[find(std::string_view(s.data, s.len), s.hash)] = s;
  }
}

void KeySet::insert(std::string_view key) { insert(key, Lookup{key_hash(key)}); }

void KeySet::insert(std::string_view key, Lookup started) {
  // Growing comes before the slot is looked up, since it would leave the reference below dangling.
  // An empty table gives a limit of 0, so the first insert allocates 16 slots.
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
  const Lookup l{key_hash(key)};
  if (!slots_.empty()) __builtin_prefetch(&slots_[l.hash & (slots_.size() - 1)]);
  return l;
}

bool KeySet::contains(std::string_view key, Lookup started) const noexcept {
  if (slots_.empty()) return false;
  return slots_[find(key, started.hash)].data != nullptr;
}

std::size_t LineIndex::find(std::string_view key, std::uint64_t h) const noexcept {
  const std::uint64_t tag = tag_of(h);
  for (std::size_t i = static_cast<std::size_t>(h) & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s >> kOffsetBits) != tag) continue;
    // Offsets are stored plus one, so a line at offset 0 whose tag is 0 is still told apart from
    // an empty slot.
    const std::size_t at = static_cast<std::size_t>((s & kOffsetMask) - 1);
    // The line at `at` ends at its LF: it equals key when key's bytes stand there and an
    // LF right behind them (a key holds no LF).
    if (at + key.size() < end_ && text_[at + key.size()] == '\n' &&
        std::memcmp(text_ + at, key.data(), key.size()) == 0) {
      return i;
    }
  }
}

bool LineIndex::build(const char* text, std::size_t end) noexcept {
  text_ = text;
  end_ = end > kMaxText ? kMaxText : end;
  slots_.reset();
  mask_ = 0;
  count_ = 0;
  // The LF count is an upper limit on the different lines, so the table is sized once and never
  // grows. Text behind the last LF is not indexed.
  std::size_t lf_count = 0;
  for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\n', text + end_ - p)));
       ++p) {
    ++lf_count;
  }
  if (lf_count == 0) return true;
  const std::size_t slots = slots_for(lf_count);
  slots_.reset(new (std::nothrow) std::uint64_t[slots]());
  if (!slots_) return false;
  mask_ = slots - 1;
  auto insert = [&](const char* line, std::size_t len, std::uint64_t h) {
    const std::size_t i = find(std::string_view(line, len), h);
    // A repeated line keeps the slot of its first occurrence and is counted once.
    if (slots_[i] != 0) return;
    slots_[i] = (tag_of(h) << kOffsetBits) | static_cast<std::uint64_t>(line - text_ + 1);
    ++count_;
  };
  // Each line's slot is fetched while the few lines before it go in: in a large list
  // every insert is a cache miss otherwise.
  constexpr std::size_t kAhead = 8;
  const char* line_at[kAhead];
  std::size_t len_of[kAhead];
  std::uint64_t hash_of[kAhead];
  std::size_t queued = 0;
  const char* start = text;
  for (const char* lf;
       (lf = static_cast<const char*>(std::memchr(start, '\n', text + end_ - start)));
       start = lf + 1, ++queued) {
    const std::size_t at = queued % kAhead;
    if (queued >= kAhead) insert(line_at[at], len_of[at], hash_of[at]);
    line_at[at] = start;
    len_of[at] = static_cast<std::size_t>(lf - start);
    hash_of[at] = key_hash(std::string_view(start, len_of[at]));
    prefetch(hash_of[at]);
  }
  for (std::size_t i = queued > kAhead ? queued - kAhead : 0; i < queued; ++i)
    insert(line_at[i % kAhead], len_of[i % kAhead], hash_of[i % kAhead]);
  return true;
}

void LineIndex::prefetch(std::uint64_t h) const noexcept {
  if (slots_) __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & mask_]);
}

bool LineIndex::contains(std::string_view key, std::uint64_t h) const noexcept {
  if (!slots_) return false;
  return slots_[find(key, h)] != 0;
}

SharedKeys::SharedKeys(std::size_t max_keys, std::size_t max_bytes) noexcept
    : max_keys_(max_keys), max_bytes_(max_bytes) {}

SharedKeys::~SharedKeys() {
  Table* t = table_.load(std::memory_order_acquire);
  if (t) {
    // The newest table holds every entry.
    for (std::size_t i = 0; i <= t->mask; ++i) {
      // Tables share their entries by pointer, so entries are freed through the newest table alone
      // and the older ones give back only their own memory. No reader may be left by now.
      const Entry* e = t->slots()[i].load(std::memory_order_relaxed);
      if (e) ::operator delete(const_cast<Entry*>(e));
    }
  }
  while (t) {
    Table* older = t->older;
    ::operator delete(t);
    t = older;
  }
}

SharedKeys::Table* SharedKeys::make_table(std::size_t slots) noexcept {
  void* mem =
      ::operator new(sizeof(Table) + slots * sizeof(std::atomic<const Entry*>), std::nothrow);
  // Header and slots are one block, which is why slots() starts right behind the header and a
  // single delete frees both.
  if (!mem) return nullptr;
  Table* t = ::new (mem) Table{slots - 1, nullptr};
  for (std::size_t i = 0; i < slots; ++i) {
    ::new (static_cast<void*>(&t->slots()[i])) std::atomic<const Entry*>(nullptr);
  }
  return t;
}

bool SharedKeys::full() const noexcept {
  // bytes_ is not atomic, so this belongs under the adders' lock. A false answer does not promise
  // room: add() also weighs the key's own length.
  return count_.load(std::memory_order_relaxed) >= max_keys_ || bytes_ >= max_bytes_;
}

const SharedKeys::Entry* SharedKeys::find_in(Table* t, std::string_view key,
                                             std::uint64_t h) noexcept {
  for (std::size_t i = static_cast<std::size_t>(h) & t->mask;; i = (i + 1) & t->mask) {
    // Acquire pairs with the release store in add(), so the entry's fields and text are complete
    // once its pointer is seen.
    const Entry* e = t->slots()[i].load(std::memory_order_acquire);
    if (!e) return nullptr;
    if (e->hash == h && e->len == key.size() && std::memcmp(e->text(), key.data(), key.size()) == 0)
      return e;
  }
}

const SharedKeys::Entry* SharedKeys::find(std::string_view key, std::uint64_t h) const noexcept {
  Table* t = table_.load(std::memory_order_acquire);
  return t ? find_in(t, key, h) : nullptr;
}

void SharedKeys::prefetch(std::uint64_t h) const noexcept {
  Table* t = table_.load(std::memory_order_acquire);
  if (t) __builtin_prefetch(&t->slots()[static_cast<std::size_t>(h) & t->mask]);
}

SharedKeys::Added SharedKeys::add(std::string_view key, std::uint64_t h,
                                  std::uint64_t adder) noexcept {
  Table* t = table_.load(std::memory_order_relaxed);
  // Looked up before the limits, so a known key is reported as present even when the set is full.
  if (t && find_in(t, key, h)) return Added::present;
  const std::uint32_t n = count_.load(std::memory_order_relaxed);
  if (n >= max_keys_ || bytes_ + key.size() > max_bytes_) return Added::full;
  // With 64 slots the 43rd key exceeds the limit of 42 and moves the set to 128 slots, which take
  // 84.
  if (!t || n + 1 > (t->mask + 1) / 10 * 7) {
    // A table twice the size takes every entry; the old one stays for its readers.
    Table* bigger = make_table(t ? (t->mask + 1) * 2 : 64);
    if (!bigger) return Added::full;
    if (t) {
      for (std::size_t i = 0; i <= t->mask; ++i) {
        const Entry* e = t->slots()[i].load(std::memory_order_relaxed);
        if (!e) continue;
        std::size_t j = static_cast<std::size_t>(e->hash) & bigger->mask;
        while (bigger->slots()[j].load(std::memory_order_relaxed)) j = (j + 1) & bigger->mask;
        // Relaxed is enough, as no reader can reach this table until the release store of table_
        // below.
        bigger->slots()[j].store(e, std::memory_order_relaxed);
      }
    }
    bigger->older = t;
    table_.store(bigger, std::memory_order_release);
    t = bigger;
  }
  void* mem = ::operator new(sizeof(Entry) + key.size(), std::nothrow);
  // A table grown just above stays in use; count_ and bytes_ have not changed yet, so a later add
  // can simply try again.
  if (!mem) return Added::full;
  // The count before this add becomes the entry's seq, so the first key gets 0 and is covered once
  // a reader sees a count of 1.
  Entry* e = ::new (mem) Entry{h, adder, n, static_cast<std::uint32_t>(key.size())};
  if (!key.empty()) std::memcpy(e + 1, key.data(), key.size());
  bytes_ += key.size();
  std::size_t i = static_cast<std::size_t>(h) & t->mask;
  while (t->slots()[i].load(std::memory_order_relaxed)) i = (i + 1) & t->mask;
  // The entry is whole before a reader can meet it; the count follows, so an entry a count
  // covers is always in the table.
  t->slots()[i].store(e, std::memory_order_release);
  count_.store(n + 1, std::memory_order_release);
  return Added::added;
}

}  // namespace qn
