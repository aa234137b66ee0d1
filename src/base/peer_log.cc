#include "base/peer_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/event_log.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

// What a summary says was suppressed; the address and the count follow it.
const char* what_was_suppressed(PeerLine kind) {
  switch (kind) {
    case PeerLine::unknown_phone: return "refused: phone id not in quill_nest.cfg";
    case PeerLine::wrong_key: return "refused: wrong key";
    case PeerLine::deadline: return "closed: no handshake in time";
    case PeerLine::evicted: return "closed: slot given to a new connection";
    case PeerLine::throttled: return "closed: too many wrong keys";
    case PeerLine::penalty: return "penalty: connections closed at accept";
  }
  return "lines";
}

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

void PeerLineLimiter::summarise(PeerLine kind, const std::string& peer, Entry& e,
                                std::vector<std::string>& out) {
  char text[256];
  std::snprintf(text, sizeof text, "%s (%d more from %s since %02d:%02d)",
                what_was_suppressed(kind), e.suppressed, peer.c_str(), e.since.hour,
                e.since.minute);
  out.emplace_back(text);
  e.suppressed = 0;
}

void PeerLineLimiter::note(PeerLine kind, const std::string& peer, std::uint64_t now_ms,
                           const CivilTime& at, const std::string& message,
                           std::vector<std::string>& out) {
  Entry& e = entries_[{kind, peer}];
  if (e.suppressed > 0 && now_ms - e.since_ms >= kPeerLineWindowMs) summarise(kind, peer, e, out);
  while (!e.written.empty() && now_ms - e.written.front() >= kPeerLineWindowMs)
    e.written.pop_front();
  if (e.written.size() < static_cast<std::size_t>(kPeerLinesPerWindow)) {
    e.written.push_back(now_ms);
    out.push_back(message);
    return;
  }
  if (e.suppressed++ == 0) {
    e.since_ms = now_ms;
    e.since = at;
  }
}

void PeerLineLimiter::flush(std::uint64_t now_ms, std::vector<std::string>& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (e.suppressed > 0 && now_ms - e.since_ms >= kPeerLineWindowMs) {
      summarise(it->first.first, it->first.second, e, out);
    }
    while (!e.written.empty() && now_ms - e.written.front() >= kPeerLineWindowMs)
      e.written.pop_front();
    // An address that has gone quiet is forgotten, so many addresses cost no memory for long.
    it = e.suppressed == 0 && e.written.empty() ? entries_.erase(it) : std::next(it);
  }
}

void log_peer_event(PeerLine kind, const std::string& peer, const char* fmt, ...) {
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
  const std::uint64_t now = platform().sys->sys_tick_ms();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(limiter_lock());
    limiter().flush(now, lines);
  }
  write_all(lines);
}

}  // namespace qn
