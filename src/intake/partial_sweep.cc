/*
 * Deletes old partial uploads below a folder, at most once per interval. The tick decides whether
 * a sweep is due; the sweep then looks in the ".partial" directory of each subfolder and removes
 * entries whose type, name and age all qualify. A directory that cannot be listed is passed over
 * without a log line.
 */
#include "intake/partial_sweep.h"

#include <new>
#include <optional>
#include <vector>

#include "base/event_log.h"
#include "base/path_limit.h"
#include "intake/upload.h"
#include "platform/platform.h"
#include "wire/protocol.h"

namespace qn {
namespace {

bool is_partial_name(const std::string& name) {
  if (name.size() != kPartialNameLen) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void sweep_phone_folder(const std::string& phone, const std::string& partial_dir,
                        std::int64_t now) {
  Fs& fs = *platform().fs;
  const std::optional<std::vector<DirEntry>> entries = fs.fs_list_dir(partial_dir);
  if (!entries) return;
  const char sep = platform().sys->sys_path_separator();
  int removed = 0;
  long long bytes = 0;
  for (const DirEntry& e : *entries) {
    // The age must exceed 2,592,000 seconds: a file exactly 30 days old stays, and so does one
    // touched later than now, since the difference is then negative.
    if (!e.is_file || !is_partial_name(e.name) || now - e.touched <= kPartialMaxAgeSeconds) {
      continue;
    }
    // An upload holding the file makes the removal fail; it stays for that upload.
    if (fs.fs_remove(partial_dir + sep + e.name).ok()) {
      ++removed;
      bytes += e.size;
    }
  }
  if (removed > 0) {
    log_event("%s: removed %d unfinished upload(s) untouched for %lld days (%lld bytes)",
              phone.c_str(), removed, static_cast<long long>(kPartialMaxAgeDays), bytes);
  }
}

}  // namespace

void sweep_stale_partials(const std::string& folder, std::int64_t now) {
  if (folder.empty()) return;
  const std::optional<std::vector<DirEntry>> phones = platform().fs->fs_list_dir(folder);
  if (!phones) return;
  const char sep = platform().sys->sys_path_separator();
  for (const DirEntry& phone : *phones) {
    if (!phone.is_dir) continue;
    const std::string partial_dir = folder + sep + phone.name + sep + ".partial";
    if (fits_path_limit(partial_dir)) sweep_phone_folder(phone.name, partial_dir, now);
  }
}

void PartialSweeper::tick(const std::string& folder) noexcept {
  const Platform& p = platform();
  const std::uint64_t now_ms = p.sys->sys_tick_ms();
  // The flag lets the first call sweep whatever the tick count is.
  if (done_once_ && now_ms - last_ms_ < kSweepIntervalMs) return;
  // Both fields are set before the sweep, so one that runs out of memory or gets an empty folder
  // still uses up the interval.
  done_once_ = true;
  last_ms_ = now_ms;
  try {
    sweep_stale_partials(folder, p.sys->sys_unix_now());
  } catch (const std::bad_alloc&) {
    // Out of memory for a listing or a path: the next day tries again.
  }
}

}  // namespace qn
