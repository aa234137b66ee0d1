// Who may hold one of the 16 session slots, and for how long without authenticating.
//
// The limit of 16 stays as it is for ordinary traffic; on top of it, a host without a key
// cannot hold the slots or guess keys at speed:
// - a stranger (a connection that has not been sent OK) has 10 s from accept, however its
//   bytes trickle; a download must then keep moving (at the pace app_download.h says);
// - when all slots are taken, a new connection takes the slot of the oldest stranger that
//   has had 3 s or more (that one is evicted); failing that, a newcomer from an address
//   that authenticated within the day takes the oldest stranger's slot of an address that
//   did not; a newcomer whose address holds fewer than its share takes the oldest
//   stranger's slot of an address that holds more, whatever its age; a newcomer from an
//   address with no stranger on record takes the oldest stranger's slot of 0.5 s or more;
// - an address whose connections end 3 times within a minute at their deadline or by
//   eviction after 3 s, or 30 times within a minute without a handshake however they end,
//   has its new connections closed at accept for 60 s, doubling for a repeat offender up
//   to 16 min; a successful authentication from it clears its record;
// - at most 10 wrong proofs per address are answered in any 60 s; beyond that its
//   connections are closed after HELLO until the minute has passed;
// - at most 2 app downloads per address at once; a further request is closed unanswered.
// A phone that behaves as it should (its handshake takes milliseconds) never meets any of it.
//
// Sessions past the stranger stage give way only when no stranger can and a connection
// waits for one of the 16: first a phone's session that has waited 2 s or more for a command,
// the longest idle, when its phone holds more than its share (the 16 divided among the
// phones holding sessions and the newcomer); then, with more than 4 app downloads going,
// the one that has run longest. An upload in progress never gives way, nor a phone's
// session within its share.
//
// The per-address records cost the same per event however many addresses there are: they
// are found by hashing, kept in the order last used, swept at most once a second, and no
// more than kAddressesKept are remembered (the least recently used go first).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/recent_times.h"
#include "platform/types.h"
#include "wire/line_transport.h"
#include "wire/protocol.h"

namespace qn {

class Board;

constexpr std::uint64_t kEvictableAfterMs = 3000;
constexpr std::uint64_t kDownloadStallMs = 10000;
constexpr int kStrikesForPenalty = 3;
constexpr std::uint64_t kStrikeWindowMs = 60000;
constexpr std::uint64_t kFirstPenaltyMs = 60000;
constexpr std::uint64_t kMaxPenaltyMs = 960000;       // 60 s doubled four times
constexpr std::uint64_t kOffenderMemoryMs = 3600000;  // after an hour, a first offence again
constexpr int kWrongProofsPerWindow = 10;
constexpr std::uint64_t kWrongProofWindowMs = 60000;
constexpr int kStrangerPollMs = 100;  // how soon a waiting stranger notices its eviction
// Connections that end without a handshake, whoever closes them and however soon: a port
// check or a phone with a wrong key makes a few a minute; 30 is a host that keeps the
// slots taken by closing and reconnecting (16 held 2.5 s each reach it within 5 s).
constexpr int kUnfinishedForPenalty = 30;
constexpr std::uint64_t kUnfinishedWindowMs = 60000;
// When all 16 are taken, no address keeps more than a quarter of them from a newcomer of
// another address that holds fewer: one host cannot shut out the rest by itself.
constexpr int kSlotShare = 4;
// When all 16 are taken, a newcomer from an address with no stranger on record (no slot
// held without a handshake, none ended so within the minute) may take a stranger's slot
// once that has had 0.5 s: a phone's handshake is two round trips, milliseconds on a LAN
// and a few hundred on a poor one, while a host holding slots from many addresses has
// each of them on record within seconds (the slots turn over twice a second).
constexpr std::uint64_t kCleanNewcomerEvictsAfterMs = 500;
// An address that authenticated is known for a day (a LAN hands out addresses for hours):
// when all 16 are taken, a newcomer from it takes any stranger's slot of an unknown one.
constexpr std::uint64_t kKnownAddressMs = 24 * 3600000ULL;
// A browser fetches the package once, perhaps twice at once (a retry, a second tab).
constexpr int kDownloadsPerAddress = 2;
// Per-address records remembered at most: some 8 MB. Beyond it the least recently used go
// first, so a spray from a great many addresses costs no more memory or time per event.
constexpr std::size_t kAddressesKept = 16384;
constexpr std::uint64_t kSweepEveryMs = 1000;  // how often records with nothing left go
// A phone's session that has waited this long for its next command is idle: when its phone
// holds more than its share it may give way (between two files a phone waits milliseconds).
constexpr std::uint64_t kIdleGivesWayAfterMs = 2000;
// App downloads going at once that never give way to a waiting connection, in all.
constexpr int kDownloadShare = 4;
constexpr int kGiveWayPollMs = 200;  // how soon an idle session notices it gave way

// The admission's clock-bound rules, as fields so that a test (or a server built for one)
// can run them on its own clock; the defaults are the rules above.
struct AdmissionTiming {
  std::uint64_t stranger_deadline_ms = kStrangerDeadlineMs;  // from accept to OK
  std::uint64_t evictable_after_ms = kEvictableAfterMs;      // a stranger's age to give way
  std::uint64_t first_penalty_ms = kFirstPenaltyMs;
  std::uint64_t max_penalty_ms = kMaxPenaltyMs;
};

// What an authenticated session is doing, for who gives way.
enum class SlotPhase { busy, waiting, uploading };

// One admitted connection. The listener makes it and hands it to the worker it starts.
struct Slot {
  Socket sock;
  std::string peer;
  std::uint64_t accepted_ms = 0;
  bool trusted = false;              // authenticated, or serving a download: never evicted
  bool download = false;             // serving the app's package
  std::atomic<bool> evicted{false};  // set by the listener; the worker then ends
  // Under the table's lock: the phone it authenticated as, and what its session is doing
  // since when.
  std::string phone;
  SlotPhase phase = SlotPhase::busy;
  std::uint64_t phase_ms = 0;
};

struct Strike {
  bool penalty_started = false;
  std::uint64_t penalty_ms = 0;
  int connections = 0;  // how many ended without a handshake within the minute, for its line
};

enum class KeyGuessing { open, throttled_now, throttled };
enum class DownloadStart { serve, evicted, too_many };

// The slot table and the per-address records. Every call takes the time it is made at,
// so tests can drive it with their own clock. Thread-safe. A server owns one, with the
// session counter in it; its workers share that ownership, so a worker still leaving
// after the server has gone finds the table there.
class Admission {
 public:
  explicit Admission(AdmissionTiming timing = {}, std::size_t kept = kAddressesKept)
      : counter_(own_counter_), kept_(kept), timing_(timing) {}
  // Over a counter of the caller's, which it can read and change directly (tests).
  explicit Admission(std::atomic<std::int32_t>& counter, std::size_t kept = kAddressesKept)
      : counter_(counter), kept_(kept) {}

  // Number of live session workers; changed only by atomic add and subtract. admit raises
  // it before a worker starts; the worker lowers it as its last act (leave).
  std::atomic<std::int32_t>& counter() noexcept { return counter_; }
  const AdmissionTiming& timing() const noexcept { return timing_; }

  struct Admitted {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Slot> evicted;  // the stranger that gave way, if one did
    bool evicted_aged = false;      // it had had 3 s (else it gave way to another address)
    bool evicted_trusted = false;   // it was a phone's idle session or a download
    Strike strike;                  // what the eviction did to that stranger's address
  };

  // Listener: true while new connections from peer are closed at accept.
  bool penalized(const std::string& peer, std::uint64_t now);
  // Listener: raises the session counter and admits s, taking a stranger's slot when all
  // are held; nothing (the counter restored) when s is to be closed as over the limit.
  std::optional<Admitted> admit(Socket s, const std::string& peer, std::uint64_t now);
  // Listener: the worker could not be started; the slot goes and the counter comes down
  // (counting nothing against the address: the fault was the PC's).
  void start_failed(const std::shared_ptr<Slot>& slot);

  // Worker: the connection is past the stranger stage; false when it was evicted first.
  bool trust(const std::shared_ptr<Slot>& slot);
  // Worker: the connection asks for the app's package: it is served (and trusted) unless
  // it was evicted first or its address has kDownloadsPerAddress going already.
  DownloadStart start_download(const std::shared_ptr<Slot>& slot);
  // Worker: peer authenticated; its strikes and penalties are forgotten, and it is known.
  void authenticated(const std::string& peer, std::uint64_t now);
  // Worker: the session authenticated as phone (its share is counted by name).
  void named(const std::shared_ptr<Slot>& slot, const std::string& phone);
  // Worker: the session waits for its next command from now on.
  void waiting(const std::shared_ptr<Slot>& slot, std::uint64_t now);
  // Worker: an upload is about to start; false when the slot was given away first, and the
  // upload must not start. From here until the next wait the session never gives way.
  bool upload_begins(const std::shared_ptr<Slot>& slot);
  // Worker: a connection from peer ended at its deadline.
  Strike strike(const std::string& peer, std::uint64_t now);
  // Worker: gives up the slot (if any) and lowers the session counter, as its last act. A
  // slot that was never trusted counts toward its address's connections without a
  // handshake; what that did is returned.
  Strike leave(const std::shared_ptr<Slot>& slot, std::uint64_t now);

  // Worker, after HELLO: whether peer may try a key now (throttled_now the first time
  // it may not, for its one log line).
  KeyGuessing key_guessing(const std::string& peer, std::uint64_t now);
  // Worker: counts a wrong proof from peer; false when it is beyond what gets an answer.
  bool note_wrong_proof(const std::string& peer, std::uint64_t now);

  std::size_t slots() const;
  // Addresses with a record (for tests of the cap and the sweep).
  std::size_t addresses() const;

 private:
  struct Record {
    std::string peer;
    RecentTimes<kStrikesForPenalty> strikes;        // deadlines and evictions after 3 s
    RecentTimes<kUnfinishedForPenalty> unfinished;  // ended without a handshake
    RecentTimes<kWrongProofsPerWindow> wrong;       // wrong proofs answered
    bool told = false;                              // its throttled line is written
    std::uint64_t penalty_until = 0;
    int penalties = 0;
    std::uint64_t known_until = 0;  // authenticated lately
  };
  using Records = std::list<Record>;

  Record* find(const std::string& peer);  // and marks it used
  Record& record(const std::string& peer);
  void sweep(std::uint64_t now);
  bool has_stranger_on_record(const std::string& peer, std::uint64_t now);
  bool known(const std::string& peer, std::uint64_t now) const;
  std::shared_ptr<Slot> choose_victim(const std::string& peer, std::uint64_t now, bool& aged);
  std::shared_ptr<Slot> choose_stranger(const std::string& peer, std::uint64_t now, bool& aged);
  std::shared_ptr<Slot> choose_holder(std::uint64_t now) const;
  int held_by(const std::string& peer) const;
  Strike strike_locked(const std::string& peer, std::uint64_t now);
  void remove_locked(const std::shared_ptr<Slot>& slot);
  Strike start_penalty(Record& r, std::uint64_t now, int connections) const;

  std::atomic<std::int32_t> own_counter_{0};
  std::atomic<std::int32_t>& counter_;
  const std::size_t kept_;
  const AdmissionTiming timing_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_;
  int dying_ = 0;   // evicted workers not yet gone; their slots are already given away
  Records by_use_;  // the record used least recently first
  std::unordered_map<std::string_view, Records::iterator> index_;  // views of Record::peer
  std::uint64_t swept_ms_ = 0;
};

// A stranger's receives: each waits at most until the deadline, and ends at once when the
// slot is taken away.
class StrangerGuard final : public ReceiveGuard {
 public:
  enum class End { none, deadline, evicted };

  StrangerGuard(std::shared_ptr<Slot> slot, std::uint64_t deadline_ms) noexcept
      : slot_(std::move(slot)), deadline_ms_(deadline_ms) {}
  bool before_receive(Socket s) noexcept override;
  End end() const noexcept { return end_; }

 private:
  std::shared_ptr<Slot> slot_;
  std::uint64_t deadline_ms_;
  End end_ = End::none;
};

// An authenticated session's wait for its next command: it ends at once when the slot was
// given away (gave_way()), else as the plain receive would, after kSessionTimeoutMs of
// silence.
class IdleGuard final : public ReceiveGuard {
 public:
  explicit IdleGuard(std::shared_ptr<Slot> slot) noexcept : slot_(std::move(slot)) {}
  bool before_receive(Socket s) noexcept override;
  bool gave_way() const noexcept { return gave_way_; }

 private:
  std::shared_ptr<Slot> slot_;
  bool gave_way_ = false;
};

// The log lines and the strike for a connection from peer that ended at its deadline.
void note_deadline_close(Admission& gate, Board& board, const std::string& peer, const char* what);
// The log lines for an eviction the listener made.
void note_eviction(Board& board, const Admission::Admitted& a);
// The worker's last act: leaves the table, and writes the penalty's line when the end of
// this stranger started one.
void leave_session(Admission& gate, Board& board, const std::shared_ptr<Slot>& slot);

}  // namespace qn
