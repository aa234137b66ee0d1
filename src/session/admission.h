// Who may hold one of the 16 session slots, and for how long without authenticating.
//
// The limit of 16 stays as it is for ordinary traffic; on top of it, a host without a key
// cannot hold the slots or guess keys at speed:
// - a stranger (a connection that has not been sent OK) has 10 s from accept, however its
//   bytes trickle; a download must then keep moving (10 s without progress ends it);
// - when all slots are taken, a new connection takes the slot of the oldest stranger that
//   has had 3 s or more (that one is evicted);
// - an address whose connections end 3 times within a minute at their deadline or by
//   eviction has its new connections closed at accept for 60 s, doubling for a repeat
//   offender up to 16 min; a successful authentication from it clears its record;
// - at most 10 wrong proofs per address are answered in any 60 s; beyond that its
//   connections are closed after HELLO until the minute has passed.
// A phone that behaves as it should (its handshake takes milliseconds) never meets any of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "wire/line_transport.h"
#include "wire/protocol.h"

namespace qn {

constexpr std::uint64_t kEvictableAfterMs = 3000;
constexpr std::uint64_t kDownloadStallMs = 10000;
constexpr int kStrikesForPenalty = 3;
constexpr std::uint64_t kStrikeWindowMs = 60000;
constexpr std::uint64_t kFirstPenaltyMs = 60000;
constexpr std::uint64_t kMaxPenaltyMs = 960000;       // 60 s doubled four times
constexpr std::uint64_t kOffenderMemoryMs = 3600000;  // after an hour, a first offence again
constexpr int kWrongProofsPerWindow = 10;
constexpr std::uint64_t kWrongProofWindowMs = 60000;
constexpr int kStrangerPollMs = 100;          // how soon a waiting stranger notices its eviction
constexpr std::size_t kAddressesKept = 1024;  // above this, expired records are dropped

// One admitted connection. The listener makes it; the worker claims it by its socket.
struct Slot {
  Socket sock;
  std::string peer;
  std::uint64_t accepted_ms = 0;
  bool claimed = false;
  bool trusted = false;              // authenticated, or serving a download: never evicted
  std::atomic<bool> evicted{false};  // set by the listener; the worker then ends
};

struct Strike {
  bool penalty_started = false;
  std::uint64_t penalty_ms = 0;
};

enum class KeyGuessing { open, throttled_now, throttled };

// The slot table and the per-address records. Every call takes the time it is made at,
// so tests can drive it with their own clock. Thread-safe.
class Admission {
 public:
  explicit Admission(std::atomic<std::int32_t>& counter) : counter_(counter) {}

  struct Admitted {
    std::shared_ptr<Slot> slot;
    std::shared_ptr<Slot> evicted;  // the stranger that gave way, if one did
    Strike strike;                  // what the eviction did to that stranger's address
  };

  // Listener: true while new connections from peer are closed at accept.
  bool penalized(const std::string& peer, std::uint64_t now);
  // Listener: raises the session counter and admits s, taking a stranger's slot when all
  // are held; nothing (the counter restored) when s is to be closed as over the limit.
  std::optional<Admitted> admit(Socket s, const std::string& peer, std::uint64_t now);
  // Listener: the worker could not be started; the slot goes and the counter comes down.
  void start_failed(const std::shared_ptr<Slot>& slot);

  // Worker: its slot (null when it was started without one, as tests do).
  std::shared_ptr<Slot> claim(Socket s);
  // Worker: the connection is past the stranger stage; false when it was evicted first.
  bool trust(const std::shared_ptr<Slot>& slot);
  // Worker: peer authenticated; its strikes and penalties are forgotten.
  void authenticated(const std::string& peer);
  // Worker: a connection from peer ended at its deadline.
  Strike strike(const std::string& peer, std::uint64_t now);
  // Worker: gives up the slot (if any) and lowers the session counter, as its last act.
  void leave(const std::shared_ptr<Slot>& slot);

  // Worker, after HELLO: whether peer may try a key now (throttled_now the first time
  // it may not, for its one log line).
  KeyGuessing key_guessing(const std::string& peer, std::uint64_t now);
  // Worker: counts a wrong proof from peer; false when it is beyond what gets an answer.
  bool note_wrong_proof(const std::string& peer, std::uint64_t now);

  std::size_t slots() const;

 private:
  struct Offender {
    std::deque<std::uint64_t> strikes;
    std::uint64_t penalty_until = 0;
    int penalties = 0;
  };
  struct Guesses {
    std::deque<std::uint64_t> wrong;
    bool told = false;
  };
  Strike strike_locked(const std::string& peer, std::uint64_t now);
  void forget_expired(std::uint64_t now);

  std::atomic<std::int32_t>& counter_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_;
  int dying_ = 0;  // evicted workers not yet gone; their slots are already given away
  std::map<std::string, Offender> offenders_;
  std::map<std::string, Guesses> guesses_;
};

// The process's table, over session_counter().
Admission& admission();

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

// The log lines and the strike for a connection from peer that ended at its deadline.
void note_deadline_close(const std::string& peer, const char* what);
// The log lines for an eviction the listener made.
void note_eviction(const Admission::Admitted& a);

}  // namespace qn
