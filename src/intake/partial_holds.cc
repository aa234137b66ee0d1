/*
 * Keeps a process-wide table from partial file path to the upload holding it. take enters a free
 * path at once, or sets give_up on a silent holder of the same phone and polls until that holder's
 * release removes the entry. The table is guarded by its mutex, while the activity time and the
 * give_up flag are atomics, so a session updates or reads them without that lock.
 */
#include "intake/partial_holds.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {

struct PartialHold::Entry {
  Entry(std::string p, std::uint64_t now) : phone(std::move(p)), active_ms(now) {}
  const std::string phone;
  std::atomic<std::uint64_t> active_ms;  // when the holder last took bytes
  std::atomic<bool> give_up{false};
};

namespace {

struct HoldTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<PartialHold::Entry>> by_path;  // under mu
};

HoldTable& table() {
  static NoDestructor<HoldTable> t;
  return *t;
}

}  // namespace

PartialHold::PartialHold(PartialHold&& other) noexcept
    : path_(std::move(other.path_)), entry_(std::move(other.entry_)), held_(other.held_) {
  other.held_ = false;
}

PartialHold& PartialHold::operator=(PartialHold&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, as release finds the table entry by the old
    // path_ and entry_.
    release();
    path_ = std::move(other.path_);
    entry_ = std::move(other.entry_);
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

PartialHold PartialHold::take(const std::string& path, const std::string& phone, int wait_ms) {
  Sys& sys = *platform().sys;
  PartialHold hold;
  hold.path_ = path;
  const std::uint64_t start = sys.sys_tick_ms();
  hold.entry_ = std::make_shared<Entry>(phone, start);
  HoldTable& t = table();
  const std::uint64_t deadline = start + static_cast<std::uint64_t>(wait_ms);
  std::shared_ptr<Entry> asked;  // kept, so a later entry is never taken for it
  for (;;) {
    {
      std::lock_guard lock(t.mu);
      auto it = t.by_path.find(path);
      if (it == t.by_path.end()) {
        t.by_path.emplace(path, hold.entry_);
        hold.held_ = true;
        return hold;
      }
      Entry& holder = *it->second;
      if (it->second != asked) {
        // A holder is judged when it is first met: one silent by then has lost its phone.
        // (Another offer of the phone that took the file meanwhile has just begun.)
        const std::uint64_t now = asked ? sys.sys_tick_ms() : start;
        const std::uint64_t active = holder.active_ms.load();
        // The first holder is judged against start, read before the lock, so its activity may be
        // later; the unsigned difference would then wrap and look like a long silence. With now at
        // 9000, a holder last active at 8200 is left alone and one at 7900 is asked.
        if (holder.phone != phone || active > now || now - active < kTakeoverQuietMs) {
          return hold;
        }
        asked = it->second;
        holder.give_up.store(true);
      }
    }
    // Reached with the table unlocked, so the holder can release during the sleep. A wait_ms of 0
    // still asks, then returns without the hold.
    if (sys.sys_tick_ms() >= deadline) return hold;
    sys.sys_sleep_ms(kTakeoverPollMs);
  }
}

void PartialHold::claim() {
  if (held_ || !entry_) return;
  HoldTable& t = table();
  std::lock_guard lock(t.mu);
  // Replaces an entry another upload may still have here; that upload's release then sees a
  // different entry and leaves this one.
  t.by_path[path_] = entry_;
  held_ = true;
}

bool PartialHold::give_up_asked() const noexcept {
  return entry_ && entry_->give_up.load(std::memory_order_relaxed);
}

void PartialHold::note_activity(std::uint64_t now_ms) noexcept {
  if (entry_) entry_->active_ms.store(now_ms, std::memory_order_relaxed);
}

void PartialHold::release() noexcept {
  if (!held_) return;
  held_ = false;
  HoldTable& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.by_path.find(path_);
  if (it != t.by_path.end() && it->second == entry_) t.by_path.erase(it);
}

bool partial_is_held(const std::string& path) {
  HoldTable& t = table();
  std::lock_guard lock(t.mu);
  return t.by_path.count(path) != 0;
}

}  // namespace qn
