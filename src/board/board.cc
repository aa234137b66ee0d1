#include "board/board.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>

#include "base/dirs.h"
#include "base/layout.h"
#include "board/history.h"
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
  std::array<std::int64_t, kBuckets> bytes{};
  std::array<std::uint64_t, kBuckets> bucket{};  // which five minutes count[i] is for

  void add(std::uint64_t now_ms, std::int64_t size = 0) {
    const std::uint64_t b = now_ms / kBucketMs;
    const std::size_t i = b % kBuckets;
    if (bucket[i] != b) {
      // An older five minutes than the one kept here is out of the day already.
      if (bucket[i] > b) return;
      bucket[i] = b;
      count[i] = 0;
      bytes[i] = 0;
    }
    ++count[i];
    bytes[i] += size;
  }
  std::int64_t bytes_last_day(std::uint64_t now_ms) const {
    const std::uint64_t b = now_ms / kBucketMs;
    std::int64_t n = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      if (bucket[i] + kBuckets > b && bucket[i] <= b) n += bytes[i];
    }
    return n;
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

}  // namespace

struct Board::State {
  std::mutex mu;  // everything below; never held while another lock is taken
  std::string listen_ip;
  int port = 0;
  int status_port = 0;
  std::string folder;
  std::vector<std::string> phone_names;
  std::vector<std::string> config_findings;
  std::map<std::string, std::string, std::less<>> hints;  // phone, text
  std::uint64_t start_ms = 0;
  std::map<std::string, Activity, std::less<>> activity;
  std::deque<StatusEvent> saves;
  std::deque<StatusEvent> refusals;
  std::uint64_t entries = 0;  // the last entry number given to a save
  std::uint64_t probes = 0;
  std::uint64_t sessions = 0;
  // Room for any dotted-decimal address, so noting a probe allocates nothing.
  std::array<char, 16> last_probe_from{};
  std::vector<NetworkCategory> networks;
  bool public_allowed = false;
  ByteBuckets chart;  // written without the lock
  std::array<SessionSlot, kStatusSlots> slots;
};

Board::Board() : state_(std::make_unique<State>()) {
  for (SessionSlot& s : state_->slots) s.board_ = this;
}

Board::~Board() = default;

namespace {

// The board's clock runs a day and more ahead of the system's, so a save of the day before
// this boot, taken back from the log, still has a time on it.
constexpr std::uint64_t kClockLeadMs = 2 * 24 * 60 * 60 * 1000ULL;

std::uint64_t now_ms() { return platform().sys->sys_tick_ms() + kClockLeadMs; }

// "YYYY-MM-DD hh:mm:ss", as the page shows every time.
std::string time_text(const CivilTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string local_time_text() { return time_text(platform().sys->sys_local_now()); }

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

// The log's saves of the last day as entries of the recent list, the newest
// kStatusRecentMax of them. No lock: it looks at the files.
std::vector<StatusEvent> restored_entries(const std::vector<SavedLine>& lines) {
  std::vector<StatusEvent> out;
  const char sep = platform().sys->sys_path_separator();
  for (const SavedLine& l : lines) {
    if (out.size() >= kStatusRecentMax) break;
    StatusEvent e;
    e.time = time_text(l.time);
    e.phone = l.phone;
    const std::size_t cut = l.path.rfind(sep);
    e.name = cut == std::string::npos ? l.path : l.path.substr(cut + 1);
    e.size = l.size;
    e.duplicate = l.duplicate;
    e.path = l.path;
    // What stands there now stands for what was saved, unless its size says otherwise.
    e.stamp = file_stamp(l.path);
    if (e.stamp.known && e.stamp.size != l.size) e.stamp = FileStamp{};
    out.push_back(std::move(e));
  }
  return out;
}

// The log's saves of the last day, counted as if noted when they were written, and their
// entries behind any noted already; each phone's latest connection of the day, unless it
// connected since the start. Board lock held.
void restore_saves(Board::State& b, std::uint64_t now, const CivilTime& civil_now,
                   const std::vector<SavedLine>& lines, std::vector<StatusEvent> entries,
                   const std::vector<ConnectedLine>& connections) {
  for (const ConnectedLine& c : connections) {  // newest first: the first one per phone counts
    auto it = b.activity.find(c.phone);
    if (it == b.activity.end()) it = b.activity.emplace(c.phone, Activity{}).first;
    if (!it->second.last_time.empty()) continue;
    it->second.last_time = time_text(c.time);
    it->second.last_peer = c.address;
  }
  constexpr std::uint64_t kChartSpanMs = kChartBuckets * kChartBucketMs;
  for (const SavedLine& l : lines) {
    const std::int64_t age_s = std::max<std::int64_t>(0, civil_seconds_between(l.time, civil_now));
    const std::uint64_t age_ms = static_cast<std::uint64_t>(age_s) * 1000;
    auto it = b.activity.find(l.phone);
    if (it == b.activity.end()) it = b.activity.emplace(l.phone, Activity{}).first;
    it->second.add(now - age_ms, l.size);
    // Older ones would land on cells of the quarter hour shown.
    if (age_ms < kChartSpanMs) b.chart.add(now - age_ms, l.size);
  }
  for (StatusEvent& e : entries) {
    if (b.saves.size() >= kStatusRecentMax) break;
    e.entry = ++b.entries;
    b.saves.push_back(std::move(e));
  }
}

}  // namespace

FileStamp file_stamp(std::string_view path) {
  FileStamp st;
  if (path.empty()) return st;
  const std::optional<EntryInfo> info = platform().fs->fs_stat(std::string(path));
  if (!info || info->kind != EntryKind::file) return st;
  st.known = true;
  st.size = info->size;
  st.mtime_ns = info->mtime_ns;
  st.ctime_ns = info->ctime_ns;
  return st;
}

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

bool SessionSlot::uploading() noexcept {
  std::lock_guard lock(mu_);
  return uploading_;
}

SessionSlot* status_session_open(Board& board, std::string_view phone, std::string_view peer) {
  const std::uint64_t now = now_ms();
  {
    Board::State& b = board.state();
    std::string when = local_time_text();
    std::lock_guard lock(b.mu);
    auto it = b.activity.find(phone);
    if (it == b.activity.end()) it = b.activity.emplace(std::string(phone), Activity{}).first;
    it->second.last_time = std::move(when);
    it->second.last_peer = peer;
    ++b.sessions;
  }
  for (SessionSlot& s : board.state().slots) {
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

void status_note_saved(Board& board, std::string_view phone, std::string_view stored_name,
                       std::int64_t size, bool duplicate, std::string_view path) {
  StatusEvent e;
  e.time = local_time_text();
  e.phone = phone;
  e.name = stored_name;
  e.size = size;
  e.duplicate = duplicate;
  e.path = path;
  e.stamp = file_stamp(path);
  const std::uint64_t now = now_ms();
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  auto it = b.activity.find(phone);
  if (it == b.activity.end()) it = b.activity.emplace(std::string(phone), Activity{}).first;
  it->second.add(now, size);
  e.entry = ++b.entries;
  push_recent(b.saves, std::move(e));
}

void status_count_bytes(Board& board, std::int64_t bytes) noexcept {
  board.state().chart.add(now_ms(), bytes);
}

void status_note_probe(Board& board, std::string_view from) noexcept {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  ++b.probes;
  const std::size_t n = std::min(from.size(), b.last_probe_from.size() - 1);
  std::copy_n(from.data(), n, b.last_probe_from.data());
  b.last_probe_from[n] = '\0';
}

void status_note_networks(Board& board, std::vector<NetworkCategory> networks,
                          bool public_allowed) {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  b.networks = std::move(networks);
  b.public_allowed = public_allowed;
}

void status_note_refusal(Board& board, std::string_view peer, std::string_view reason,
                         std::string_view phone) {
  StatusEvent e;
  e.time = local_time_text();
  e.phone = phone;
  e.name = peer;
  e.reason = reason;
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  push_recent(b.refusals, std::move(e));
}

void status_note_listening(Board& board, std::string_view ip, int port) {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  b.listen_ip = ip;
  b.port = port;
}

void status_note_config(Board& board, std::string_view folder,
                        std::vector<std::string> phone_names) {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  b.folder = folder;
  b.phone_names = std::move(phone_names);
}

void status_note_config_findings(Board& board, std::vector<std::string> findings) {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  b.config_findings = std::move(findings);
}

void status_note_hint(Board& board, std::string_view phone, std::string text) {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  b.hints.insert_or_assign(std::string(phone), std::move(text));
}

void status_note_status_port(Board& board, int port) {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  b.status_port = port;
}

int status_served_port(Board& board) {
  Board::State& b = board.state();
  std::lock_guard lock(b.mu);
  return b.status_port;
}

void status_note_start(Board& board) {
  const std::uint64_t now = now_ms();
  Board::State& b = board.state();
  bool fresh;
  {
    std::lock_guard lock(b.mu);
    b.start_ms = now;
    b.probes = 0;
    b.sessions = 0;
    b.last_probe_from[0] = '\0';
    fresh = b.saves.empty() && b.entries == 0;
  }
  if (!fresh || host_dirs().data_dir.empty()) return;
  // Read before the lock: the log may be large, and sessions do not wait on the page.
  const CivilTime civil_now = platform().sys->sys_local_now();
  const std::string log = log_path();
  bool whole = false;
  std::vector<ConnectedLine> connections;
  std::vector<SavedLine> lines =
      recent_saved_lines(log, civil_now, kRestoreReadMax, &whole, &connections);
  // A log rotated within the day: the rest of it is in the one before.
  if (whole) {
    std::vector<SavedLine> before =
        recent_saved_lines(rotated_log_path(), civil_now, kRestoreReadMax, nullptr, &connections);
    lines.insert(lines.end(), std::make_move_iterator(before.begin()),
                 std::make_move_iterator(before.end()));
  }
  std::vector<StatusEvent> entries = restored_entries(lines);
  std::lock_guard lock(b.mu);
  restore_saves(b, now, civil_now, lines, std::move(entries), connections);
}

StatusSnapshot status_snapshot(Board& board) {
  const std::uint64_t now = now_ms();
  StatusSnapshot out;
  {
    Board::State& b = board.state();
    std::lock_guard lock(b.mu);
    out.listen_ip = b.listen_ip;
    out.port = b.port;
    out.status_port = b.status_port;
    out.folder = b.folder;
    out.phone_names = b.phone_names;
    out.config_findings = b.config_findings;
    out.hints.assign(b.hints.begin(), b.hints.end());
    out.uptime_ms = now > b.start_ms ? now - b.start_ms : 0;
    for (const auto& [name, a] : b.activity) {
      out.activity.push_back(
          {name, a.last_time, a.last_peer, a.last_day(now), a.bytes_last_day(now)});
    }
    out.saves.assign(b.saves.begin(), b.saves.end());
    out.refusals.assign(b.refusals.begin(), b.refusals.end());
    out.probes = b.probes;
    out.sessions = b.sessions;
    out.last_probe_from = b.last_probe_from.data();
    out.networks = b.networks;
    out.public_allowed = b.public_allowed;
  }
  const auto series = board.state().chart.series(now);
  out.bytes_per_10s.assign(series.begin(), series.end());
  // Slot locks are taken only after the board's is released.
  for (SessionSlot& s : board.state().slots) {
    StatusUploadSample u;
    if (s.sample(u, now)) out.uploads.push_back(std::move(u));
  }
  return out;
}

StatusCounts status_counts(Board& board) {
  StatusCounts out;
  for (SessionSlot& s : board.state().slots) {
    if (!s.in_use()) continue;
    ++out.phones;
    if (s.uploading()) ++out.uploads;
  }
  return out;
}

}  // namespace qn
