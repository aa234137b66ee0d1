// Which upload holds which partial file. A phone whose connection went silent mid-upload
// (out of range, its radio asleep) comes back on a new connection before the old session
// has noticed anything; its new offer asks the old session, through this table, to let
// the partial file go, and resumes from what it kept. Uploads of other phones are never
// asked: for them the exclusive open still decides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qn {

// How long a newer offer waits for an older session of its phone to let the partial file
// go, and how often it looks.
constexpr int kTakeoverWaitMs = 2000;
constexpr int kTakeoverPollMs = 20;
// An older session is asked only when its upload has taken no byte for this long: one that
// is still receiving is a second offer of the same file, which is turned away as before,
// while a phone coming back from a drop has been silent on the old connection for at least
// the time it took to notice and connect again.
constexpr std::uint64_t kTakeoverQuietMs = 1000;

// One upload's place in the table for one partial file path; released on destruction.
// Owned by one session thread; give_up_asked() may be read from any thread.
class PartialHold {
 public:
  PartialHold() = default;
  PartialHold(PartialHold&& other) noexcept;
  PartialHold& operator=(PartialHold&& other) noexcept;
  PartialHold(const PartialHold&) = delete;
  PartialHold& operator=(const PartialHold&) = delete;
  ~PartialHold() { release(); }

  // Called before the partial file at path is opened for phone (whatever tells phones
  // apart). When another upload of the same phone holds it and has taken no byte for
  // kTakeoverQuietMs, asks it to give the file up and waits, looking every
  // kTakeoverPollMs, until it has or until wait_ms have passed (on the platform's monotonic
  // clock). An upload of another phone, or one still receiving, is neither asked nor waited
  // for. The result holds path (held()) when no upload did by then: from here on the file
  // counts as held, so space reclaiming passes it by while it is being opened.
  static PartialHold take(const std::string& path, const std::string& phone, int wait_ms);

  // The open succeeded, so whoever the table named has let the file go: holds path now.
  void claim();
  bool held() const noexcept { return held_; }
  // True once a newer offer of the same phone asked for the file.
  bool give_up_asked() const noexcept;
  // The upload took bytes from its phone at now_ms (the monotonic clock); holding starts
  // as such a moment.
  void note_activity(std::uint64_t now_ms) noexcept;
  // Leaves the table (only this upload's own entry: a later holder's stays). The partial
  // file must be closed before: a waiting offer opens it as soon as the entry is gone.
  void release() noexcept;

  struct Entry;

 private:
  std::string path_;
  std::shared_ptr<Entry> entry_;
  bool held_ = false;
};

// Whether an upload of this process holds the partial file at path (or is opening it).
bool partial_is_held(const std::string& path);

}  // namespace qn
