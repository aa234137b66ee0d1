#include "session/admission.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "board/board.h"
#include "platform/platform.h"
#include "session/peer_lines.h"

namespace qn {
namespace {

void note_penalty(Board& board, const std::string& peer, const Strike& s) {
  if (!s.penalty_started) return;
  log_peer_event(peer_lines::penalty, peer,
                 "penalty for %s: %d connections without a handshake within a minute, "
                 "its connections are closed for %llu s",
                 peer.c_str(), s.connections, static_cast<unsigned long long>(s.penalty_ms / 1000));
  status_note_refusal(board, peer, "penalty");
}

bool is_stranger(const Slot& slot) { return !slot.trusted && !slot.evicted.load(); }

// True while a penalty runs; once an hour has passed since one ended, the address starts
// again from a first offence.
bool serving_penalty(int& penalties, std::uint64_t until, std::uint64_t now) {
  if (now < until) return true;
  if (penalties > 0 && now - until >= kOffenderMemoryMs) penalties = 0;
  return false;
}

}  // namespace

Admission::Record* Admission::find(const std::string& peer) {
  auto it = index_.find(peer);
  if (it == index_.end()) return nullptr;
  by_use_.splice(by_use_.end(), by_use_, it->second);
  return &*it->second;
}

Admission::Record& Admission::record(const std::string& peer) {
  if (Record* r = find(peer)) return *r;
  // The cap holds whatever the sweep has left: the record used least recently goes.
  if (index_.size() >= kept_ && !by_use_.empty()) {
    index_.erase(by_use_.front().peer);
    by_use_.pop_front();
  }
  by_use_.emplace_back();
  Record& r = by_use_.back();
  r.peer = peer;
  index_.emplace(r.peer, std::prev(by_use_.end()));
  return r;
}

void Admission::sweep(std::uint64_t now) {
  // At most once a second, so a flood of events costs no more per event however many
  // addresses are remembered.
  if (now < swept_ms_ + kSweepEveryMs) return;
  swept_ms_ = now;
  for (auto it = by_use_.begin(); it != by_use_.end();) {
    const Record& r = *it;
    const bool done = now >= r.known_until && now >= r.penalty_until &&
                      (r.penalties == 0 || now - r.penalty_until >= kOffenderMemoryMs) &&
                      r.strikes.within(now, kStrikeWindowMs) == 0 &&
                      r.unfinished.within(now, kUnfinishedWindowMs) == 0 &&
                      r.wrong.within(now, kWrongProofWindowMs) == 0;
    if (done) {
      index_.erase(r.peer);
      it = by_use_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Admission::penalized(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  sweep(now);
  auto it = index_.find(peer);
  if (it == index_.end() || now >= it->second->penalty_until) return false;
  // Knocking during its penalty keeps the record from being the first to go.
  by_use_.splice(by_use_.end(), by_use_, it->second);
  return true;
}

int Admission::held_by(const std::string& peer) const {
  int n = 0;
  for (const std::shared_ptr<Slot>& slot : slots_)
    if (!slot->evicted.load() && slot->peer == peer) ++n;
  return n;
}

bool Admission::has_stranger_on_record(const std::string& peer, std::uint64_t now) {
  for (const std::shared_ptr<Slot>& slot : slots_)
    if (!slot->trusted && slot->peer == peer) return true;
  auto it = index_.find(peer);
  if (it == index_.end()) return false;
  const Record& r = *it->second;
  return r.unfinished.within(now, kUnfinishedWindowMs) > 0 ||
         r.strikes.within(now, kStrikeWindowMs) > 0;
}

bool Admission::known(const std::string& peer, std::uint64_t now) const {
  auto it = index_.find(peer);
  return it != index_.end() && now < it->second->known_until;
}

std::shared_ptr<Slot> Admission::choose_victim(const std::string& peer, std::uint64_t now,
                                               bool& aged) {
  if (std::shared_ptr<Slot> stranger = choose_stranger(peer, now, aged)) return stranger;
  return choose_holder(now);
}

std::shared_ptr<Slot> Admission::choose_stranger(const std::string& peer, std::uint64_t now,
                                                 bool& aged) {
  // The oldest stranger of 3 s or more, from any address.
  std::shared_ptr<Slot> oldest;
  for (const std::shared_ptr<Slot>& slot : slots_) {
    if (!is_stranger(*slot) || slot->accepted_ms + timing_.evictable_after_ms > now) continue;
    if (!oldest || slot->accepted_ms < oldest->accepted_ms) oldest = slot;
  }
  aged = oldest != nullptr;
  if (oldest) return oldest;
  // A phone seen before, against strangers of addresses never seen to authenticate.
  if (known(peer, now)) {
    for (const std::shared_ptr<Slot>& slot : slots_) {
      if (!is_stranger(*slot) || known(slot->peer, now)) continue;
      if (!oldest || slot->accepted_ms < oldest->accepted_ms) oldest = slot;
    }
    if (oldest) return oldest;
  }
  // An address beyond its share gives way to one below it, whatever the stranger's age.
  if (held_by(peer) < kSlotShare) {
    for (const std::shared_ptr<Slot>& slot : slots_) {
      if (!is_stranger(*slot) || held_by(slot->peer) <= kSlotShare) continue;
      if (!oldest || slot->accepted_ms < oldest->accepted_ms) oldest = slot;
    }
    if (oldest) return oldest;
  }
  // A newcomer never seen without a handshake, against strangers of half a second or more.
  if (has_stranger_on_record(peer, now)) return nullptr;
  for (const std::shared_ptr<Slot>& slot : slots_) {
    if (!is_stranger(*slot) || slot->accepted_ms + kCleanNewcomerEvictsAfterMs > now) continue;
    if (!oldest || slot->accepted_ms < oldest->accepted_ms) oldest = slot;
  }
  return oldest;
}

std::shared_ptr<Slot> Admission::choose_holder(std::uint64_t now) const {
  // The phones holding sessions, and how many each: at most 16, so a plain list.
  std::array<std::pair<const std::string*, int>, kMaxSessions> phones{};
  std::size_t phone_count = 0;
  int downloads = 0;
  auto held = [&](const std::string& name) -> int& {
    for (std::size_t i = 0; i < phone_count; ++i)
      if (*phones[i].first == name) return phones[i].second;
    phones[phone_count] = {&name, 0};
    return phones[phone_count++].second;
  };
  for (const std::shared_ptr<Slot>& slot : slots_) {
    if (slot->evicted.load()) continue;
    if (slot->download) ++downloads;
    if (slot->trusted && !slot->phone.empty() && phone_count < phones.size()) ++held(slot->phone);
  }
  // The newcomer may be one more phone: each keeps what the 16 shared among them all give.
  const int share = std::max(1, kMaxSessions / static_cast<int>(phone_count + 1));
  std::shared_ptr<Slot> idlest;
  for (const std::shared_ptr<Slot>& slot : slots_) {
    if (slot->evicted.load() || !slot->trusted || slot->phone.empty()) continue;
    if (slot->phase != SlotPhase::waiting || slot->phase_ms + kIdleGivesWayAfterMs > now) continue;
    int count = 0;
    for (std::size_t i = 0; i < phone_count; ++i)
      if (*phones[i].first == slot->phone) count = phones[i].second;
    if (count <= share) continue;
    if (!idlest || slot->phase_ms < idlest->phase_ms) idlest = slot;
  }
  if (idlest || downloads <= kDownloadShare) return idlest;
  // Downloads beyond the few kept whatever waits: the one that has run longest goes first.
  std::shared_ptr<Slot> longest;
  for (const std::shared_ptr<Slot>& slot : slots_) {
    if (slot->evicted.load() || !slot->download) continue;
    if (!longest || slot->accepted_ms < longest->accepted_ms) longest = slot;
  }
  return longest;
}

std::optional<Admission::Admitted> Admission::admit(Socket s, const std::string& peer,
                                                    std::uint64_t now) {
  std::lock_guard hold(mu_);
  sweep(now);
  Admitted a;
  // The limit is tested on the value the addition itself produced. Evicted workers still
  // count there until they are gone, but their slots already belong to others.
  const std::int32_t live = counter_.fetch_add(1) + 1;
  if (live - dying_ > kMaxSessions) {
    bool aged = false;
    std::shared_ptr<Slot> victim = choose_victim(peer, now, aged);
    if (!victim) {
      counter_.fetch_sub(1);
      return std::nullopt;
    }
    victim->evicted.store(true);
    ++dying_;
    a.evicted = victim;
    a.evicted_aged = aged;
    a.evicted_trusted = victim->trusted;
    // Only a stranger that sat 3 s is a strike; a younger one counts when it leaves.
    if (aged) a.strike = strike_locked(victim->peer, now);
  }
  a.slot = std::make_shared<Slot>();
  a.slot->sock = s;
  a.slot->peer = peer;
  a.slot->accepted_ms = now;
  slots_.push_back(a.slot);
  return a;
}

void Admission::start_failed(const std::shared_ptr<Slot>& slot) {
  std::lock_guard hold(mu_);
  remove_locked(slot);
  counter_.fetch_sub(1);
}

bool Admission::trust(const std::shared_ptr<Slot>& slot) {
  if (!slot) return true;
  std::lock_guard hold(mu_);
  if (slot->evicted.load()) return false;
  slot->trusted = true;
  return true;
}

DownloadStart Admission::start_download(const std::shared_ptr<Slot>& slot) {
  if (!slot) return DownloadStart::serve;
  std::lock_guard hold(mu_);
  if (slot->evicted.load()) return DownloadStart::evicted;
  int going = 0;
  for (const std::shared_ptr<Slot>& other : slots_)
    if (other->download && other->peer == slot->peer) ++going;
  if (going >= kDownloadsPerAddress) return DownloadStart::too_many;
  slot->trusted = true;
  slot->download = true;
  return DownloadStart::serve;
}

void Admission::authenticated(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  Record& r = record(peer);
  // Field by field: the index views the record's own text, which must stay where it is.
  r.strikes.clear();
  r.unfinished.clear();
  r.wrong.clear();
  r.told = false;
  r.penalty_until = 0;
  r.penalties = 0;
  r.known_until = now + kKnownAddressMs;
}

void Admission::named(const std::shared_ptr<Slot>& slot, const std::string& phone) {
  if (!slot) return;
  std::lock_guard hold(mu_);
  slot->phone = phone;
}

void Admission::waiting(const std::shared_ptr<Slot>& slot, std::uint64_t now) {
  if (!slot) return;
  std::lock_guard hold(mu_);
  slot->phase = SlotPhase::waiting;
  slot->phase_ms = now;
}

bool Admission::upload_begins(const std::shared_ptr<Slot>& slot) {
  if (!slot) return true;
  std::lock_guard hold(mu_);
  // Under the lock, so an upload either starts on a slot still its own or not at all.
  if (slot->evicted.load()) return false;
  slot->phase = SlotPhase::uploading;
  return true;
}

Strike Admission::strike(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  sweep(now);
  return strike_locked(peer, now);
}

Strike Admission::start_penalty(Record& r, std::uint64_t now, int connections) const {
  r.strikes.clear();
  r.unfinished.clear();
  const int doublings = std::min(r.penalties, 4);
  ++r.penalties;
  Strike s;
  s.penalty_started = true;
  s.penalty_ms = std::min(timing_.first_penalty_ms << doublings, timing_.max_penalty_ms);
  s.connections = connections;
  r.penalty_until = now + s.penalty_ms;
  return s;
}

Strike Admission::strike_locked(const std::string& peer, std::uint64_t now) {
  Record& r = record(peer);
  // Already closed at accept: nothing to add.
  if (serving_penalty(r.penalties, r.penalty_until, now)) return {};
  r.strikes.push(now);
  if (r.strikes.within(now, kStrikeWindowMs) < static_cast<std::size_t>(kStrikesForPenalty))
    return {};
  return start_penalty(r, now, kStrikesForPenalty);
}

void Admission::remove_locked(const std::shared_ptr<Slot>& slot) {
  auto it = std::find(slots_.begin(), slots_.end(), slot);
  if (it != slots_.end()) slots_.erase(it);
  if (slot->evicted.load()) --dying_;
}

Strike Admission::leave(const std::shared_ptr<Slot>& slot, std::uint64_t now) {
  std::lock_guard hold(mu_);
  Strike s;
  if (slot) {
    remove_locked(slot);
    // However it ended (its own close, a refusal, the deadline, an eviction), a stranger
    // counts by how many its address opens, not by how long each one lived.
    if (!slot->trusted) {
      sweep(now);
      Record& r = record(slot->peer);
      if (!serving_penalty(r.penalties, r.penalty_until, now)) {
        r.unfinished.push(now);
        const std::size_t n = r.unfinished.within(now, kUnfinishedWindowMs);
        if (n >= static_cast<std::size_t>(kUnfinishedForPenalty))
          s = start_penalty(r, now, static_cast<int>(n));
      }
    }
  }
  // Under the table's lock, so the listener never sees the counter and dying_ disagree.
  counter_.fetch_sub(1);
  return s;
}

KeyGuessing Admission::key_guessing(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  Record* r = find(peer);
  if (!r) return KeyGuessing::open;
  if (r->wrong.within(now, kWrongProofWindowMs) < static_cast<std::size_t>(kWrongProofsPerWindow)) {
    r->told = false;
    return KeyGuessing::open;
  }
  const bool first = !r->told;
  r->told = true;
  return first ? KeyGuessing::throttled_now : KeyGuessing::throttled;
}

bool Admission::note_wrong_proof(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  sweep(now);
  Record& r = record(peer);
  if (r.wrong.within(now, kWrongProofWindowMs) >= static_cast<std::size_t>(kWrongProofsPerWindow))
    return false;
  r.wrong.push(now);
  return true;
}

std::size_t Admission::slots() const {
  std::lock_guard hold(mu_);
  return slots_.size();
}

std::size_t Admission::addresses() const {
  std::lock_guard hold(mu_);
  return index_.size();
}

bool StrangerGuard::before_receive(Socket s) noexcept {
  Platform const& p = platform();
  for (;;) {
    if (slot_ && slot_->evicted.load()) {
      end_ = End::evicted;
      return false;
    }
    const std::uint64_t now = p.sys->sys_tick_ms();
    if (now >= deadline_ms_) {
      end_ = End::deadline;
      return false;
    }
    const auto wait = static_cast<int>(
        std::min<std::uint64_t>(deadline_ms_ - now, static_cast<std::uint64_t>(kStrangerPollMs)));
    std::array<Socket, 1> socks{s};
    std::array<bool, 1> ready{};
    // A failed wait is left to the receive, which then reports what is wrong.
    if (p.net->net_wait_readable(std::span<const Socket>(socks), wait, std::span<bool>(ready)) != 0)
      return true;
  }
}

bool IdleGuard::before_receive(Socket s) noexcept {
  if (!slot_) return true;
  Platform const& p = platform();
  // The socket's own time-out, kept here since the receive itself starts only once bytes
  // are there.
  const std::uint64_t deadline =
      p.sys->sys_tick_ms() + static_cast<std::uint64_t>(kSessionTimeoutMs);
  for (;;) {
    if (slot_->evicted.load()) {
      gave_way_ = true;
      return false;
    }
    const std::uint64_t now = p.sys->sys_tick_ms();
    if (now >= deadline) return false;
    const auto wait = static_cast<int>(
        std::min<std::uint64_t>(deadline - now, static_cast<std::uint64_t>(kGiveWayPollMs)));
    std::array<Socket, 1> socks{s};
    std::array<bool, 1> ready{};
    if (p.net->net_wait_readable(std::span<const Socket>(socks), wait, std::span<bool>(ready)) != 0)
      return true;
  }
}

void note_deadline_close(Admission& gate, Board& board, const std::string& peer, const char* what) {
  log_peer_event(peer_lines::deadline, peer, "closed %s: %s", peer.c_str(), what);
  note_penalty(board, peer, gate.strike(peer, platform().sys->sys_tick_ms()));
}

void note_eviction(Board& board, const Admission::Admitted& a) {
  // A phone's idle session or a download that gave way broke no rule: nothing to log.
  if (!a.evicted || a.evicted_trusted) return;
  const std::string& peer = a.evicted->peer;
  if (a.evicted_aged) {
    log_peer_event(peer_lines::evicted, peer,
                   "closed %s: no handshake after 3 s, slot given to a new connection",
                   peer.c_str());
  } else {
    log_peer_event(peer_lines::evicted, peer,
                   "closed %s: no handshake yet, slot given to a connection from another address",
                   peer.c_str());
  }
  note_penalty(board, peer, a.strike);
}

void leave_session(Admission& gate, Board& board, const std::shared_ptr<Slot>& slot) {
  const Strike s = gate.leave(slot, platform().sys->sys_tick_ms());
  if (slot) note_penalty(board, slot->peer, s);
}

}  // namespace qn
