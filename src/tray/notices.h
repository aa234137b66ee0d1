// The "files arrived" notifications: one per batch of a phone's saves, at most one a minute
// per phone, none while the user has turned them off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tray/status.h"

namespace qn {

struct Notice {
  std::string phone;
  int files = 0;
  std::int64_t bytes = 0;
  bool all_photos = true;
  // "12 photos from Pixel-7, 1.4 GB"
  std::string text() const;
};

// 1536 -> "1.5 KB"; units of 1024, as the system's own file sizes.
std::string size_text(std::int64_t bytes);

class NoticeBatcher {
 public:
  // The least time between two notices of one phone.
  static constexpr std::uint64_t kPerPhoneGapMs = 60'000;
  // A batch ends when its phone has sent nothing for this long and uploads nothing now.
  static constexpr std::uint64_t kQuietMs = 3'000;

  // Off drops what is waiting, and what arrives while off is never shown later.
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }

  // One poll: status is nothing while the service does not answer. Returns the notices due
  // at now_ms, phones in name order. The saves listed when the tray first sees the service
  // came before it and are not announced.
  std::vector<Notice> feed(const std::optional<ServiceStatus>& status, std::uint64_t now_ms);

 private:
  struct Pending {
    Notice notice;
    std::uint64_t first_ms = 0;
    std::uint64_t last_ms = 0;
  };

  // The saves of this poll that the last seen list did not hold yet (newest first).
  std::vector<SavedFile> new_saves(const std::vector<SavedFile>& recent) const;

  bool enabled_ = true;
  bool seen_service_ = false;
  std::optional<SavedFile> newest_;  // the head of the last list seen
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::uint64_t> shown_ms_;
};

}  // namespace qn
