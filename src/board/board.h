// What the status page shows, published by the listener, the sessions and intake as it
// happens. Publishing never waits on the page: progress is one relaxed atomic store into the
// session's own slot; events (a save, a refusal) take a short lock once per event. Nothing
// secret is ever handed in: no key, id, nonce, session key or digest.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"
#include "wire/protocol.h"

namespace qn {

constexpr int kStatusSlots = kMaxSessions;    // one per live session worker
constexpr std::size_t kStatusRecentMax = 50;  // saves and refusals kept, each
constexpr std::size_t kSlotPhoneMax = 63;
constexpr std::size_t kSlotFileMax = 1023;  // bytes of the file name shown
constexpr std::size_t kSlotPeerMax = 63;

struct StatusUploadSample;
class Board;

// Bytes that arrived for an upload, into the chart's ten seconds of now. No lock.
void status_count_bytes(Board& board, std::int64_t bytes) noexcept;

// One session's published state. The owning session writes it; the page thread reads it.
// Texts change only at the session's start and at an upload's start and end, under the
// slot's lock; the counters are atomics written by the owner alone.
class SessionSlot {
 public:
  // Bytes of the current upload's file held so far, the read-back included. Upload path,
  // once per piece: no lock, no allocation.
  void upload_progress(std::int64_t bytes) noexcept {
    // Only the owner writes received_, so what it held is what this session last said.
    const std::int64_t before = received_.load(std::memory_order_relaxed);
    received_.store(bytes, std::memory_order_relaxed);
    if (bytes > before) status_count_bytes(*board_, bytes - before);
  }
  // One more command answered. Command path: one relaxed store.
  void command_answered() noexcept {
    commands_.store(commands_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // The rest is for the board itself (board.cc).
  bool claim() noexcept;
  void release() noexcept;
  void set_session(std::string_view phone, std::string_view peer, std::uint64_t now_ms) noexcept;
  void begin(std::string_view file, std::int64_t size, std::int64_t resumed_from,
             std::uint64_t now_ms) noexcept;
  void end() noexcept;
  // False when the slot holds no upload.
  bool sample(StatusUploadSample& out, std::uint64_t now_ms);
  bool in_use() const noexcept { return in_use_.load(std::memory_order_acquire); }
  bool uploading() noexcept;

 private:
  friend class Board;
  Board* board_ = nullptr;  // the board the slot is one of, whose chart it adds to
  std::atomic<bool> in_use_{false};
  std::mutex mu_;  // guards the texts and the upload's fixed values
  char phone_[kSlotPhoneMax + 1] = {};
  char peer_[kSlotPeerMax + 1] = {};
  char file_[kSlotFileMax + 1] = {};
  bool uploading_ = false;
  std::int64_t size_ = 0;
  std::int64_t resumed_from_ = 0;
  std::uint64_t upload_start_ms_ = 0;
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::uint64_t> commands_{0};
};

// What one server publishes: its slots, its events, its chart and what its listener noted.
// A server owns one and shares it with its session workers and its status page's threads,
// which may outlive the server (shared ownership). The functions below take the board they
// publish on.
class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  struct State;  // board.cc
  State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Claims a free slot for an authenticated session and records the phone's connection
// (time, address). Null when every slot is taken; the session then publishes nothing.
SessionSlot* status_session_open(Board& board, std::string_view phone, std::string_view peer);
// Gives the slot back; null is allowed.
void status_session_close(SessionSlot* slot) noexcept;
// An upload of file_name (size bytes) starts after resumed_from bytes already held; null
// slot allowed.
void status_upload_begin(SessionSlot* slot, std::string_view file_name, std::int64_t size,
                         std::int64_t resumed_from);
void status_upload_end(SessionSlot* slot) noexcept;

// A verified file was saved as stored_name (at path), or matched an existing file of that
// name (duplicate). Counts towards the phone's files and bytes of the last 24 hours. The
// file's size and times are noted now, so the page can tell a file changed since.
void status_note_saved(Board& board, std::string_view phone, std::string_view stored_name,
                       std::int64_t size, bool duplicate, std::string_view path = {});
// A discovery probe from the dotted-decimal address from was answered. The page names the
// latest sender when phones find the PC and cannot connect.
void status_note_probe(Board& board, std::string_view from = {}) noexcept;
// A host was refused or its connection closed for breaking the protocol. reason is a short
// fixed text ("unknown phone", "wrong key", ...); never pass what the host sent. phone is the
// configured name of the phone its id was found for (empty while none was), so a person with
// several phones sees which one to mend; never its id or key. Recorded whether or not a log
// line was written for it.
void status_note_refusal(Board& board, std::string_view peer, std::string_view reason,
                         std::string_view phone = {});

// A session's claim on its slot, given back when the holder goes.
class StatusHold {
 public:
  StatusHold() = default;
  ~StatusHold() { status_session_close(slot_); }
  StatusHold(const StatusHold&) = delete;
  StatusHold& operator=(const StatusHold&) = delete;
  void open(Board& board, std::string_view phone, std::string_view peer) {
    status_session_close(slot_);
    slot_ = status_session_open(board, phone, peer);
  }
  SessionSlot* slot() const noexcept { return slot_; }

 private:
  SessionSlot* slot_ = nullptr;
};

// The listener's view: the address and port it is bound to, the folder and the names of
// the configured phones (at every load).
void status_note_listening(Board& board, std::string_view ip, int port);
void status_note_config(Board& board, std::string_view folder,
                        std::vector<std::string> phone_names);
// What check-config says of the configuration last loaded, one text per finding (line
// numbers and phone names, never a key or id).
void status_note_config_findings(Board& board, std::vector<std::string> findings);
void status_note_status_port(Board& board, int port);
// The networks the PC is connected to and whether the firewall lets phones in on public ones
// too (the listener's NetworkWatch, each time it asks).
void status_note_networks(Board& board, std::vector<NetworkCategory> networks, bool public_allowed);
// A phone's received list is missing or empty while its folder holds files: text says so,
// and how to rebuild it. Kept for the run; the page shows it while the list stays empty.
void status_note_hint(Board& board, std::string_view phone, std::string text);
// The status port last noted (0: off or not bound).
int status_served_port(Board& board);
// The run starts now: uptime counts from here (Server::run). A board that holds no saves yet
// takes back those the log holds of the last 24 hours (board/history.h).
void status_note_start(Board& board);

// What a saved file looked like when it was saved: a file found otherwise later is not
// the one saved.
struct FileStamp {
  bool known = false;  // false: it could not be examined then
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of what stands at path now (not known when nothing, or no file, is there).
FileStamp file_stamp(std::string_view path);

struct StatusEvent {
  std::string time;   // local "YYYY-MM-DD hh:mm:ss"
  std::string phone;  // refusals: empty unless the phone was known by its id
  std::string name;   // stored name (saves) or address (refusals)
  std::string reason;
  std::int64_t size = 0;
  bool duplicate = false;
  // Saves: the board's own number for the entry (never reused within a run), the stored
  // file's path (empty when unknown) and its stamp at the save.
  std::uint64_t entry = 0;
  std::string path{};
  FileStamp stamp{};
};

struct StatusPhoneActivity {
  std::string name;
  std::string last_time;  // empty when it has not connected during this run
  std::string last_peer;
  std::int64_t saved_24h = 0;
  std::int64_t bytes_24h = 0;
};

struct StatusUploadSample {
  std::string phone;
  std::string peer;
  std::string file;
  std::int64_t size = 0;
  std::int64_t resumed_from = 0;
  std::int64_t received = 0;
  std::uint64_t elapsed_ms = 0;  // since the upload started
};

// How many phones are connected (sessions that hold a slot) and how many of them are
// receiving a file; for the service manager's one-line status. Takes no board lock.
struct StatusCounts {
  int phones = 0;
  int uploads = 0;
};
StatusCounts status_counts(Board& board);

// A consistent copy for the page thread.
struct StatusSnapshot {
  std::string listen_ip;
  int port = 0;
  int status_port = 0;
  std::string folder;
  std::vector<std::string> phone_names;
  std::vector<std::string> config_findings;
  std::vector<std::pair<std::string, std::string>> hints;  // phone, text
  std::uint64_t uptime_ms = 0;
  std::vector<StatusPhoneActivity> activity;  // phones seen during this run
  std::vector<StatusUploadSample> uploads;
  std::vector<StatusEvent> saves;           // newest first
  std::vector<StatusEvent> refusals;        // newest first
  std::vector<std::int64_t> bytes_per_10s;  // the last 15 minutes, oldest first
  std::uint64_t probes = 0;                 // discovery probes answered since the start
  std::uint64_t sessions = 0;               // phones that connected since the start
  std::string last_probe_from;              // the latest probe's sender
  std::vector<NetworkCategory> networks;    // the connected networks, as last noted
  bool public_allowed = false;
};
StatusSnapshot status_snapshot(Board& board);

}  // namespace qn
