// Removal of unfinished uploads whose phone never came back.
#pragma once

#include <cstdint>
#include <string>

namespace qn {

// A partial file untouched this long is removed; a phone that comes back later just sends
// the file again.
constexpr std::int64_t kPartialMaxAgeDays = 30;
constexpr std::int64_t kPartialMaxAgeSeconds = kPartialMaxAgeDays * 24 * 60 * 60;
constexpr std::uint64_t kSweepIntervalMs = 24ull * 60 * 60 * 1000;

// Removes from the partial directory of every phone folder in folder each partial file
// (a regular file named by 32 lowercase hex digits) last touched more than
// kPartialMaxAgeSeconds before now (seconds since 1970). Logs one line per phone folder
// that lost any, with their count and bytes. A partial file that an upload holds is not
// removed. Nothing happens for an empty folder.
void sweep_stale_partials(const std::string& folder, std::int64_t now);

// An upload needs short_by more bytes than the disk can give it: removes partial files that
// no upload of this process holds and that lie beyond their phone's share, the oldest
// first, until short_by bytes are freed or none such is left. room: what the disk can give
// new uploads now (free space less the margin less what uploads in progress still expect;
// it may be negative). A phone's share is room plus all such partial files, divided among
// the phones that have any and one more (the upload that needs room); its newest files up
// to that share stay. Logs one line per phone folder that lost any. Gives the bytes freed.
std::int64_t reclaim_partials(const std::string& folder, std::int64_t room, std::int64_t short_by);

// Runs the sweep when the listener starts listening and then once a day.
class PartialSweeper {
 public:
  // Called by the listener once per loop with its current folder setting.
  void tick(const std::string& folder) noexcept;

 private:
  bool done_once_ = false;
  std::uint64_t last_ms_ = 0;
};

}  // namespace qn
