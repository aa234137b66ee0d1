#include "base/peer_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/event_log.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

std::mutex& limiter_lock() {
  static NoDestructor<std::mutex> m;
  return *m;
}

PeerLineLimiter& limiter() {
  static NoDestructor<PeerLineLimiter> l;
  return *l;
}

void write_all(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) log_event("%s", line.c_str());
}

}  // namespace

void PeerLineLimiter::summarise(Entry& e, std::uint64_t now_ms, const CivilTime& at,
                                std::vector<std::string>& out) {
  char text[256];
  std::snprintf(text, sizeof text, "%s (%d more from %s since %02d:%02d)", e.kind->held_back,
                e.suppressed, e.peer.c_str(), e.since.hour, e.since.minute);
  const int held = e.suppressed;
  e.suppressed = 0;
  within_budget(text, held, now_ms, at, out);
}

void PeerLineLimiter::within_budget(std::string line, int lines, std::uint64_t now_ms,
                                    const CivilTime& at, std::vector<std::string>& out) {
  if (all_written_.within(now_ms, kPeerLineWindowMs) < static_cast<std::size_t>(kPeerLinesInAll)) {
    all_written_.push(now_ms);
    out.push_back(std::move(line));
    return;
  }
  if (all_suppressed_ == 0) {
    all_since_ms_ = now_ms;
    all_since_ = at;
  }
  all_suppressed_ += lines;
}

void PeerLineLimiter::summarise_all_if_due(std::uint64_t now_ms, std::vector<std::string>& out) {
  if (all_suppressed_ == 0 || all_since_ms_ + kPeerLineWindowMs > now_ms) return;
  // Outside the budget, and at most one a minute: it is what keeps the rest countable.
  char text[128];
  std::snprintf(text, sizeof text, "lines about peers (%lld more from any address since %02d:%02d)",
                all_suppressed_, all_since_.hour, all_since_.minute);
  out.emplace_back(text);
  all_suppressed_ = 0;
}

void PeerLineLimiter::forget(Entries::iterator it, std::uint64_t now_ms, const CivilTime& at,
                             std::vector<std::string>& out) {
  // Nothing held back goes without a trace, even when the entry goes before its minute.
  if (it->suppressed > 0) summarise(*it, now_ms, at, out);
  index_.erase(Key{it->kind, it->peer});
  by_age_.erase(it);
}

void PeerLineLimiter::note(const PeerLineKind& line_kind, const std::string& peer,
                           std::uint64_t now_ms, const CivilTime& at, const std::string& message,
                           std::vector<std::string>& out) {
  const PeerLineKind* const kind = &line_kind;
  summarise_all_if_due(now_ms, out);
  auto found = index_.find(Key{kind, peer});
  Entries::iterator it;
  if (found != index_.end()) {
    it = found->second;
    by_age_.splice(by_age_.end(), by_age_, it);
  } else {
    if (index_.size() >= kept_ && !by_age_.empty()) forget(by_age_.begin(), now_ms, at, out);
    it = by_age_.insert(by_age_.end(), Entry{kind, peer, {}, 0, 0, {}, 0});
    index_.emplace(Key{kind, it->peer}, it);
  }
  Entry& e = *it;
  e.noted_ms = now_ms;
  if (e.suppressed > 0 && e.since_ms + kPeerLineWindowMs <= now_ms) summarise(e, now_ms, at, out);
  if (e.written.within(now_ms, kPeerLineWindowMs) < static_cast<std::size_t>(kPeerLinesPerWindow)) {
    // A line the budget of all holds back still counts here: this address had its turn.
    e.written.push(now_ms);
    within_budget(message, 1, now_ms, at, out);
    return;
  }
  if (e.suppressed++ == 0) {
    e.since_ms = now_ms;
    e.since = at;
    due_.push_back(Due{now_ms + kPeerLineWindowMs, kind, peer});
  }
}

void PeerLineLimiter::flush(std::uint64_t now_ms, const CivilTime& at,
                            std::vector<std::string>& out) {
  // Summaries of runs still going on: the first held-back line of each is queued, and
  // those queued come due in the order they were queued.
  while (!due_.empty() && due_.front().at_ms <= now_ms) {
    const Due& d = due_.front();
    auto found = index_.find(Key{d.kind, d.peer});
    // A run already summed up by note, or an entry gone, leaves its item behind: skipped.
    if (found != index_.end()) {
      Entry& e = *found->second;
      if (e.suppressed > 0 && e.since_ms + kPeerLineWindowMs <= now_ms)
        summarise(e, now_ms, at, out);
    }
    due_.pop_front();
  }
  // An address that has gone quiet is forgotten, so many addresses cost no memory for long.
  // Entries are in the order they were last noted, so the quiet ones are at the front.
  while (!by_age_.empty() && by_age_.front().noted_ms + kPeerLineWindowMs <= now_ms)
    forget(by_age_.begin(), now_ms, at, out);
  summarise_all_if_due(now_ms, out);
}

void log_peer_event(const PeerLineKind& kind, const std::string& peer, const char* fmt, ...) {
  char message[kLogMessageMax + 1];
  va_list ap;
  va_start(ap, fmt);
  format_log_message(message, fmt, ap);
  va_end(ap);
  Sys& sys = *platform().sys;
  const std::uint64_t now = sys.sys_tick_ms();
  const CivilTime at = sys.sys_local_now();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(limiter_lock());
    limiter().note(kind, peer, now, at, message, lines);
  }
  // The log lock is taken only once the limiter's is released.
  write_all(lines);
}

void flush_peer_lines() {
  Sys& sys = *platform().sys;
  const std::uint64_t now = sys.sys_tick_ms();
  const CivilTime at = sys.sys_local_now();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(limiter_lock());
    limiter().flush(now, at, lines);
  }
  write_all(lines);
}

}  // namespace qn
