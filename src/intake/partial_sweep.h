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
