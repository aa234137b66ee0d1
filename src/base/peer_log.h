// Log lines about peer addresses, limited per kind and address: a host without a key must
// not be able to fill the disk with log lines (or write what it likes into them).
//
// Whoever writes such lines names their kinds (PeerLineKind). Each kind of line about one
// address is written as it happens for the first 10 in any 60 s; beyond that lines are
// counted, and once a minute has passed since the first one counted, one summary line says
// how many: "<held_back> (37 more from 10.0.0.9 since 14:02)".
// So no kind ever gives more than 11 lines per address in any 60 s (as long as fewer than
// kPeerLineEntriesKept kinds and addresses are in play within the minute).
//
// All lines about peers together, those summaries included, are written for the first
// kPeerLinesInAll in any 60 s; beyond that they are counted too, and a minute after the
// first one counted one line says how many: "lines about peers (5120 more from any address
// since 14:02)". So a host without a key, from any number of addresses, gets at most 31
// lines a minute into the log: about 45,000 a day, some 6 MB at the longest peer line, and
// a day's saved lines stay within a 10 MB log.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/recent_times.h"
#include "platform/types.h"

namespace qn {

// A kind of line about peers. Lines of one kind about one address are limited together,
// and the summary of those held back starts with held_back ("refused: wrong key"). A kind
// is known by its address: each is one object that lives as long as the program, defined
// by the code that writes its lines.
struct PeerLineKind {
  const char* held_back;
};

constexpr int kPeerLinesPerWindow = 10;
constexpr std::uint64_t kPeerLineWindowMs = 60000;
// Kinds-and-addresses remembered at most; beyond it the one noted least recently goes
// first (its summary, if it has one, written at once). A spray from many addresses then
// costs a few MB at most, and each line costs the same however many addresses there are.
constexpr std::size_t kPeerLineEntriesKept = 16384;
// Lines about peers written in any window, from every address and of every kind together.
constexpr int kPeerLinesInAll = 30;

// The decisions, without a clock or a log of their own (tests drive them directly). Not
// thread-safe; log_peer_event wraps one instance in a lock.
class PeerLineLimiter {
 public:
  explicit PeerLineLimiter(std::size_t kept = kPeerLineEntriesKept) : kept_(kept) {}

  // One line of kind about peer at now_ms (at is the same moment in local time, for the
  // summary's "since"). Appends to out the summary that has fallen due for this kind and
  // peer, then message if it may be written.
  void note(const PeerLineKind& kind, const std::string& peer, std::uint64_t now_ms,
            const CivilTime& at, const std::string& message, std::vector<std::string>& out);
  // Appends every summary due at now_ms (at: the same moment in local time) and forgets
  // what no longer matters. It looks only at what has fallen due, never at every entry.
  void flush(std::uint64_t now_ms, const CivilTime& at, std::vector<std::string>& out);
  std::size_t tracked() const { return index_.size(); }

 private:
  struct Entry {
    const PeerLineKind* kind;
    std::string peer;
    RecentTimes<kPeerLinesPerWindow> written;  // the full lines of the last window
    int suppressed = 0;
    std::uint64_t since_ms = 0;
    CivilTime since{};
    std::uint64_t noted_ms = 0;  // the last line noted, written or not
  };
  struct Key {
    const PeerLineKind* kind;
    std::string_view peer;  // the entry's own text
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::string_view>{}(k.peer) * 31 + std::hash<const PeerLineKind*>{}(k.kind);
    }
  };
  struct Due {
    std::uint64_t at_ms;
    const PeerLineKind* kind;
    std::string peer;
  };
  using Entries = std::list<Entry>;

  void summarise(Entry& e, std::uint64_t now_ms, const CivilTime& at,
                 std::vector<std::string>& out);
  void forget(Entries::iterator it, std::uint64_t now_ms, const CivilTime& at,
              std::vector<std::string>& out);
  // Writes line when the budget of all peers' lines has room; else counts lines (the line
  // itself, or the held-back lines a summary stands for) for the summary of them all.
  void within_budget(std::string line, int lines, std::uint64_t now_ms, const CivilTime& at,
                     std::vector<std::string>& out);
  // The summary of all peers' held-back lines, once its minute has passed.
  void summarise_all_if_due(std::uint64_t now_ms, std::vector<std::string>& out);

  std::size_t kept_;
  Entries by_age_;  // the entry noted least recently first
  std::unordered_map<Key, Entries::iterator, KeyHash> index_;
  std::deque<Due> due_;  // each held-back run's summary, in the order they fall due
  RecentTimes<kPeerLinesInAll> all_written_;  // every peer's lines of the last window
  long long all_suppressed_ = 0;              // lines held back by the budget of them all
  std::uint64_t all_since_ms_ = 0;
  CivilTime all_since_{};
};

// log_event for a line about peer, within the limits above. Any thread.
void log_peer_event(const PeerLineKind& kind, const std::string& peer, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the summaries that have fallen due; the listener calls it at every wake-up, so a
// summary follows within a second or so even when the lines stop.
void flush_peer_lines();

}  // namespace qn
