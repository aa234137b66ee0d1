#include "board/board.h"

#include <cstdio>
#include <deque>
#include <map>

#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

// Saves of the last 24 hours are counted in buckets of five minutes, so a phone that sends
// thousands of files costs no more memory than one that sends a few.
constexpr std::uint64_t kBucketMs = 5 * 60 * 1000;
constexpr std::size_t kBuckets = 24 * 12;

struct Activity {
  std::string last_time;
  std::string last_peer;
  std::array<std::uint32_t, kBuckets> count{};
  std::array<std::uint64_t, kBuckets> bucket{};  // which five minutes count[i] is for

  void add(std::uint64_t now_ms) {
    const std::uint64_t b = now_ms / kBucketMs;
    const std::size_t i = b % kBuckets;
    if (bucket[i] != b) {
      bucket[i] = b;
      count[i] = 0;
    }
    ++count[i];
  }
  std::int64_t last_day(std::uint64_t now_ms) const {
    const std::uint64_t b = now_ms / kBucketMs;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      if (bucket[i] + kBuckets > b && bucket[i] <= b) n += count[i];
    }
    return n;
  }
};

struct Board {
  std::mutex mu;  // everything below; never held while another lock is taken
  std::string listen_ip;
  int port = 0;
  int status_port = 0;
  std::string folder;
  std::vector<std::string> phone_names;
  std::uint64_t start_ms = 0;
  std::map<std::string, Activity, std::less<>> activity;
  std::deque<StatusEvent> saves;
  std::deque<StatusEvent> refusals;
};

Board& board() {
  static NoDestructor<Board> b;
  return *b;
}

std::array<SessionSlot, kStatusSlots>& slots() {
  static NoDestructor<std::array<SessionSlot, kStatusSlots>> s;
  return *s;
}

std::uint64_t now_ms() { return platform().sys->sys_tick_ms(); }

std::string local_time_text() {
  const CivilTime t = platform().sys->sys_local_now();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Copies at most cap bytes of text, never ending inside a UTF-8 sequence.
template <std::size_t N>
void copy_text(char (&out)[N], std::string_view text) {
  std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  text.copy(out, n);
  out[n] = '\0';
}

void push_recent(std::deque<StatusEvent>& ring, StatusEvent e) {
  ring.push_front(std::move(e));
  if (ring.size() > kStatusRecentMax) ring.pop_back();
}

}  // namespace

bool SessionSlot::claim() noexcept {
  bool expected = false;
  return in_use_.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

void SessionSlot::release() noexcept {
  end();
  {
    std::lock_guard lock(mu_);
    phone_[0] = '\0';
    peer_[0] = '\0';
  }
  commands_.store(0, std::memory_order_relaxed);
  in_use_.store(false, std::memory_order_release);
}

void SessionSlot::set_session(std::string_view phone, std::string_view peer,
                              std::uint64_t) noexcept {
  std::lock_guard lock(mu_);
  copy_text(phone_, phone);
  copy_text(peer_, peer);
}

void SessionSlot::begin(std::string_view file, std::int64_t size, std::int64_t resumed_from,
                        std::uint64_t now) noexcept {
  received_.store(resumed_from, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  copy_text(file_, file);
  size_ = size;
  resumed_from_ = resumed_from;
  upload_start_ms_ = now;
  uploading_ = true;
}

void SessionSlot::end() noexcept {
  std::lock_guard lock(mu_);
  uploading_ = false;
  file_[0] = '\0';
}

bool SessionSlot::sample(StatusUploadSample& out, std::uint64_t now) {
  if (!in_use_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mu_);
  if (!uploading_) return false;
  out.phone = phone_;
  out.peer = peer_;
  out.file = file_;
  out.size = size_;
  out.resumed_from = resumed_from_;
  out.received = received_.load(std::memory_order_relaxed);
  out.elapsed_ms = now > upload_start_ms_ ? now - upload_start_ms_ : 0;
  return true;
}

SessionSlot* status_session_open(std::string_view phone, std::string_view peer) {
  const std::uint64_t now = now_ms();
  {
    Board& b = board();
    std::string when = local_time_text();
    std::lock_guard lock(b.mu);
    auto it = b.activity.find(phone);
    if (it == b.activity.end()) it = b.activity.emplace(std::string(phone), Activity{}).first;
    it->second.last_time = std::move(when);
    it->second.last_peer = peer;
  }
  for (SessionSlot& s : slots()) {
    if (s.claim()) {
      s.set_session(phone, peer, now);
      return &s;
    }
  }
  return nullptr;
}

void status_session_close(SessionSlot* slot) noexcept {
  if (slot) slot->release();
}

void status_upload_begin(SessionSlot* slot, std::string_view file_name, std::int64_t size,
                         std::int64_t resumed_from) {
  if (slot) slot->begin(file_name, size, resumed_from, now_ms());
}

void status_upload_end(SessionSlot* slot) noexcept {
  if (slot) slot->end();
}

void status_note_saved(std::string_view phone, std::string_view stored_name, std::int64_t size,
                       bool duplicate) {
  StatusEvent e;
  e.time = local_time_text();
  e.phone = phone;
  e.name = stored_name;
  e.size = size;
  e.duplicate = duplicate;
  const std::uint64_t now = now_ms();
  Board& b = board();
  std::lock_guard lock(b.mu);
  auto it = b.activity.find(phone);
  if (it == b.activity.end()) it = b.activity.emplace(std::string(phone), Activity{}).first;
  it->second.add(now);
  push_recent(b.saves, std::move(e));
}

void status_note_refusal(std::string_view peer, std::string_view reason) {
  StatusEvent e;
  e.time = local_time_text();
  e.name = peer;
  e.reason = reason;
  Board& b = board();
  std::lock_guard lock(b.mu);
  push_recent(b.refusals, std::move(e));
}

void status_note_listening(std::string_view ip, int port) {
  Board& b = board();
  std::lock_guard lock(b.mu);
  b.listen_ip = ip;
  b.port = port;
}

void status_note_config(std::string_view folder, std::vector<std::string> phone_names) {
  Board& b = board();
  std::lock_guard lock(b.mu);
  b.folder = folder;
  b.phone_names = std::move(phone_names);
}

void status_note_status_port(int port) {
  Board& b = board();
  std::lock_guard lock(b.mu);
  b.status_port = port;
}

int status_served_port() {
  Board& b = board();
  std::lock_guard lock(b.mu);
  return b.status_port;
}

void status_note_start() {
  const std::uint64_t now = now_ms();
  Board& b = board();
  std::lock_guard lock(b.mu);
  b.start_ms = now;
}

StatusSnapshot status_snapshot() {
  const std::uint64_t now = now_ms();
  StatusSnapshot out;
  {
    Board& b = board();
    std::lock_guard lock(b.mu);
    out.listen_ip = b.listen_ip;
    out.port = b.port;
    out.status_port = b.status_port;
    out.folder = b.folder;
    out.phone_names = b.phone_names;
    out.uptime_ms = now > b.start_ms ? now - b.start_ms : 0;
    for (const auto& [name, a] : b.activity) {
      out.activity.push_back({name, a.last_time, a.last_peer, a.last_day(now)});
    }
    out.saves.assign(b.saves.begin(), b.saves.end());
    out.refusals.assign(b.refusals.begin(), b.refusals.end());
  }
  // Slot locks are taken only after the board's is released.
  for (SessionSlot& s : slots()) {
    StatusUploadSample u;
    if (s.sample(u, now)) out.uploads.push_back(std::move(u));
  }
  return out;
}

void status_reset() {
  for (SessionSlot& s : slots()) s.release();
  Board& b = board();
  std::lock_guard lock(b.mu);
  b.listen_ip.clear();
  b.port = 0;
  b.status_port = 0;
  b.folder.clear();
  b.phone_names.clear();
  b.start_ms = 0;
  b.activity.clear();
  b.saves.clear();
  b.refusals.clear();
}

}  // namespace qn
