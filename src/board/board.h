// What the status page shows, published by the listener, the sessions and intake as it
// happens. Publishing never waits on the page: progress is one relaxed atomic store into the
// session's own slot; events (a save, a refusal) take a short lock once per event. Nothing
// secret is ever handed in: no key, id, nonce, session key or digest.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wire/protocol.h"

namespace qn {

constexpr int kStatusSlots = kMaxSessions;    // one per live session worker
constexpr std::size_t kStatusRecentMax = 50;  // saves and refusals kept, each
constexpr std::size_t kSlotPhoneMax = 63;
constexpr std::size_t kSlotFileMax = 1023;  // bytes of the file name shown
constexpr std::size_t kSlotPeerMax = 63;

struct StatusUploadSample;

// One session's published state. The owning session writes it; the page thread reads it.
// Texts change only at the session's start and at an upload's start and end, under the
// slot's lock; the counters are atomics written by the owner alone.
class SessionSlot {
 public:
  // Bytes of the current upload's file held so far, the read-back included. Upload path,
  // once per piece: no lock, no allocation.
  void upload_progress(std::int64_t bytes) noexcept {
    received_.store(bytes, std::memory_order_relaxed);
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

 private:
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

// Claims a free slot for an authenticated session and records the phone's connection
// (time, address). Null when every slot is taken; the session then publishes nothing.
SessionSlot* status_session_open(std::string_view phone, std::string_view peer);
// Gives the slot back; null is allowed.
void status_session_close(SessionSlot* slot) noexcept;
// An upload of file_name (size bytes) starts after resumed_from bytes already held; null
// slot allowed.
void status_upload_begin(SessionSlot* slot, std::string_view file_name, std::int64_t size,
                         std::int64_t resumed_from);
void status_upload_end(SessionSlot* slot) noexcept;

// A verified file was saved as stored_name, or matched an existing file of that name
// (duplicate). Counts towards the phone's files of the last 24 hours.
void status_note_saved(std::string_view phone, std::string_view stored_name, std::int64_t size,
                       bool duplicate);
// A host was refused or its connection closed for breaking the protocol. reason is a short
// fixed text ("unknown phone", "wrong key", ...); never pass what the host sent. Recorded
// whether or not a log line was written for it.
void status_note_refusal(std::string_view peer, std::string_view reason);

// A session's claim on its slot, given back when the holder goes.
class StatusHold {
 public:
  StatusHold() = default;
  ~StatusHold() { status_session_close(slot_); }
  StatusHold(const StatusHold&) = delete;
  StatusHold& operator=(const StatusHold&) = delete;
  void open(std::string_view phone, std::string_view peer) {
    status_session_close(slot_);
    slot_ = status_session_open(phone, peer);
  }
  SessionSlot* slot() const noexcept { return slot_; }

 private:
  SessionSlot* slot_ = nullptr;
};

// The listener's view: the address and port it is bound to, the folder and the names of
// the configured phones (at every load).
void status_note_listening(std::string_view ip, int port);
void status_note_config(std::string_view folder, std::vector<std::string> phone_names);
void status_note_status_port(int port);
// The status port last noted (0: off or not bound).
int status_served_port();
// The run starts now: uptime counts from here (run_server).
void status_note_start();

struct StatusEvent {
  std::string time;  // local "YYYY-MM-DD hh:mm:ss"
  std::string phone;
  std::string name;  // stored name (saves) or address (refusals)
  std::string reason;
  std::int64_t size = 0;
  bool duplicate = false;
};

struct StatusPhoneActivity {
  std::string name;
  std::string last_time;  // empty when it has not connected during this run
  std::string last_peer;
  std::int64_t saved_24h = 0;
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

// A consistent copy for the page thread.
struct StatusSnapshot {
  std::string listen_ip;
  int port = 0;
  int status_port = 0;
  std::string folder;
  std::vector<std::string> phone_names;
  std::uint64_t uptime_ms = 0;
  std::vector<StatusPhoneActivity> activity;  // phones seen during this run
  std::vector<StatusUploadSample> uploads;
  std::vector<StatusEvent> saves;     // newest first
  std::vector<StatusEvent> refusals;  // newest first
};
StatusSnapshot status_snapshot();

// Forgets everything published (tests).
void status_reset();

}  // namespace qn
