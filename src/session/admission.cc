#include "session/admission.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/peer_log.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"
#include "session/handshake.h"

namespace qn {
namespace {

void drop_older(std::deque<std::uint64_t>& times, std::uint64_t now, std::uint64_t window) {
  while (!times.empty() && now - times.front() >= window) times.pop_front();
}

void note_penalty(const std::string& peer, const Strike& s) {
  if (!s.penalty_started) return;
  log_peer_event(PeerLine::penalty, peer,
                 "penalty for %s: %d connections without a handshake within a minute, "
                 "its connections are closed for %llu s",
                 peer.c_str(), kStrikesForPenalty,
                 static_cast<unsigned long long>(s.penalty_ms / 1000));
}

}  // namespace

bool Admission::penalized(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  auto it = offenders_.find(peer);
  return it != offenders_.end() && now < it->second.penalty_until;
}

std::optional<Admission::Admitted> Admission::admit(Socket s, const std::string& peer,
                                                    std::uint64_t now) {
  std::lock_guard hold(mu_);
  Admitted a;
  // The limit is tested on the value the addition itself produced. Evicted workers still
  // count there until they are gone, but their slots already belong to others.
  const std::int32_t live = counter_.fetch_add(1) + 1;
  if (live - dying_ > kMaxSessions) {
    std::shared_ptr<Slot> oldest;
    for (const std::shared_ptr<Slot>& slot : slots_) {
      if (slot->trusted || slot->evicted.load() || now - slot->accepted_ms < kEvictableAfterMs)
        continue;
      if (!oldest || slot->accepted_ms < oldest->accepted_ms) oldest = slot;
    }
    if (!oldest) {
      counter_.fetch_sub(1);
      return std::nullopt;
    }
    oldest->evicted.store(true);
    ++dying_;
    a.evicted = oldest;
    a.strike = strike_locked(oldest->peer, now);
  }
  a.slot = std::make_shared<Slot>();
  a.slot->sock = s;
  a.slot->peer = peer;
  a.slot->accepted_ms = now;
  slots_.push_back(a.slot);
  return a;
}

void Admission::start_failed(const std::shared_ptr<Slot>& slot) {
  slot->claimed = true;
  leave(slot);
}

std::shared_ptr<Slot> Admission::claim(Socket s) {
  std::lock_guard hold(mu_);
  // A socket number can come back while the worker that had it is still leaving; the
  // unclaimed slot is the new connection's.
  for (const std::shared_ptr<Slot>& slot : slots_) {
    if (slot->sock.value == s.value && !slot->claimed) {
      slot->claimed = true;
      return slot;
    }
  }
  return nullptr;
}

bool Admission::trust(const std::shared_ptr<Slot>& slot) {
  if (!slot) return true;
  std::lock_guard hold(mu_);
  if (slot->evicted.load()) return false;
  slot->trusted = true;
  return true;
}

void Admission::authenticated(const std::string& peer) {
  std::lock_guard hold(mu_);
  offenders_.erase(peer);
}

Strike Admission::strike(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  return strike_locked(peer, now);
}

Strike Admission::strike_locked(const std::string& peer, std::uint64_t now) {
  forget_expired(now);
  Offender& o = offenders_[peer];
  if (now < o.penalty_until) return {};  // already closed at accept; nothing to add
  if (o.penalties > 0 && now - o.penalty_until >= kOffenderMemoryMs) o.penalties = 0;
  drop_older(o.strikes, now, kStrikeWindowMs);
  o.strikes.push_back(now);
  if (o.strikes.size() < static_cast<std::size_t>(kStrikesForPenalty)) return {};
  o.strikes.clear();
  const int doublings = std::min(o.penalties, 4);
  ++o.penalties;
  Strike s;
  s.penalty_started = true;
  s.penalty_ms = std::min(kFirstPenaltyMs << doublings, kMaxPenaltyMs);
  o.penalty_until = now + s.penalty_ms;
  return s;
}

void Admission::leave(const std::shared_ptr<Slot>& slot) {
  std::lock_guard hold(mu_);
  if (slot) {
    auto it = std::find(slots_.begin(), slots_.end(), slot);
    if (it != slots_.end()) slots_.erase(it);
    if (slot->evicted.load()) --dying_;
  }
  // Under the table's lock, so the listener never sees the counter and dying_ disagree.
  counter_.fetch_sub(1);
}

KeyGuessing Admission::key_guessing(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  auto it = guesses_.find(peer);
  if (it == guesses_.end()) return KeyGuessing::open;
  Guesses& g = it->second;
  drop_older(g.wrong, now, kWrongProofWindowMs);
  if (g.wrong.size() < static_cast<std::size_t>(kWrongProofsPerWindow)) {
    g.told = false;
    return KeyGuessing::open;
  }
  const bool first = !g.told;
  g.told = true;
  return first ? KeyGuessing::throttled_now : KeyGuessing::throttled;
}

bool Admission::note_wrong_proof(const std::string& peer, std::uint64_t now) {
  std::lock_guard hold(mu_);
  forget_expired(now);
  Guesses& g = guesses_[peer];
  drop_older(g.wrong, now, kWrongProofWindowMs);
  if (g.wrong.size() >= static_cast<std::size_t>(kWrongProofsPerWindow)) return false;
  g.wrong.push_back(now);
  return true;
}

std::size_t Admission::slots() const {
  std::lock_guard hold(mu_);
  return slots_.size();
}

void Admission::forget_expired(std::uint64_t now) {
  if (offenders_.size() > kAddressesKept) {
    for (auto it = offenders_.begin(); it != offenders_.end();) {
      Offender& o = it->second;
      drop_older(o.strikes, now, kStrikeWindowMs);
      const bool done = now >= o.penalty_until && now - o.penalty_until >= kOffenderMemoryMs;
      it = o.strikes.empty() && (o.penalties == 0 || done) && now >= o.penalty_until
               ? offenders_.erase(it)
               : std::next(it);
    }
  }
  if (guesses_.size() > kAddressesKept) {
    for (auto it = guesses_.begin(); it != guesses_.end();) {
      drop_older(it->second.wrong, now, kWrongProofWindowMs);
      it = it->second.wrong.empty() ? guesses_.erase(it) : std::next(it);
    }
  }
}

Admission& admission() {
  static NoDestructor<Admission> table(session_counter());
  return *table;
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

void note_deadline_close(const std::string& peer, const char* what) {
  log_peer_event(PeerLine::deadline, peer, "closed %s: %s", peer.c_str(), what);
  note_penalty(peer, admission().strike(peer, platform().sys->sys_tick_ms()));
}

void note_eviction(const Admission::Admitted& a) {
  if (!a.evicted) return;
  const std::string& peer = a.evicted->peer;
  log_peer_event(PeerLine::evicted, peer,
                 "closed %s: no handshake after 3 s, slot given to a new connection", peer.c_str());
  note_penalty(peer, a.strike);
}

}  // namespace qn
