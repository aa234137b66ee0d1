/*
 * Deletes unfinished uploads from the phones' partial folders, by age or to make room. tick runs
 * sweep_stale_partials at most once per interval, which removes files untouched for too long.
 * reclaim_partials works on demand: it gathers the files no upload holds, works out an equal share
 * per phone, and removes the oldest files beyond the shares until enough is freed. Both touch only
 * files whose names pass is_partial_name, and both log what they removed for each phone.
 */
#include "intake/partial_sweep.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "base/event_log.h"
#include "base/layout.h"
#include "base/path_limit.h"
#include "intake/partial_holds.h"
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
    // A file exactly at the age limit stays, as does one with a time ahead of now, whose age comes
    // out negative.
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

// A partial file no upload holds, a candidate for reclaiming.
struct Unheld {
  std::string path;
  std::int64_t size = 0;
  std::int64_t touched = 0;
  std::size_t phone = 0;  // index into the phone folders' names
};

// Older first; the same second goes by path, so the order does not depend on the listing.
bool older(const Unheld& a, const Unheld& b) {
  return a.touched != b.touched ? a.touched < b.touched : a.path < b.path;
}

}  // namespace

std::int64_t reclaim_partials(const std::string& folder, std::int64_t room, std::int64_t short_by) {
  if (folder.empty() || short_by <= 0) return 0;
  Fs& fs = *platform().fs;
  const std::optional<std::vector<DirEntry>> phones = fs.fs_list_dir(folder);
  if (!phones) return 0;
  const char sep = platform().sys->sys_path_separator();
  std::vector<std::string> names;
  std::vector<std::vector<Unheld>> by_phone;
  std::int64_t unheld_bytes = 0;
  for (const DirEntry& phone : *phones) {
    if (!phone.is_dir) continue;
    const std::string partial_dir = partial_folder(folder, phone.name);
    if (!fits_path_limit(partial_dir)) continue;
    const std::optional<std::vector<DirEntry>> entries = fs.fs_list_dir(partial_dir);
    if (!entries) continue;
    std::vector<Unheld> files;
    for (const DirEntry& e : *entries) {
      if (!e.is_file || !is_partial_name(e.name)) continue;
      std::string path = partial_dir + sep + e.name;
      if (partial_is_held(path)) continue;
      // names.size() is the index this phone gets below if it has any unheld file; a phone without
      // one is skipped and takes no index, so names and by_phone stay in step.
      files.push_back({std::move(path), e.size, e.touched, names.size()});
      unheld_bytes += e.size;
    }
    if (files.empty()) continue;
    names.push_back(phone.name);
    by_phone.push_back(std::move(files));
  }
  if (by_phone.empty()) return 0;

  // The divisor counts one part more than there are phones, so a part of the space stays outside
  // their shares. With room 100 and two phones holding 300 and 200, the share is (100 + 500) / 3 =
  // 200. A negative room can push the sum below zero, hence the floor.
  const std::int64_t share = std::max<std::int64_t>(
      0, (room + unheld_bytes) / static_cast<std::int64_t>(by_phone.size() + 1));
  // Each phone keeps its newest files within its share; the rest may go.
  std::vector<Unheld> beyond;
  for (std::vector<Unheld>& files : by_phone) {
    std::sort(files.begin(), files.end(),
              [](const Unheld& a, const Unheld& b) { return older(b, a); });
    std::int64_t kept = 0;
    for (Unheld& f : files) {
      // The total also counts files already beyond the share, so once it is passed every older
      // file of that phone goes too. With a share of 200 and three files of 100, the newest two
      // stay and the oldest may go; a newest file larger than the share may go itself.
      kept += f.size;
      if (kept > share) beyond.push_back(std::move(f));
    }
  }
  // Merges the phones' surplus into one order, so the oldest file goes first whichever phone it
  // came from.
  std::sort(beyond.begin(), beyond.end(), older);

  std::vector<int> removed(names.size(), 0);
  std::vector<long long> removed_bytes(names.size(), 0);
  std::int64_t freed = 0;
  for (const Unheld& f : beyond) {
    // Whole files are removed, so the result can exceed the request: short_by 150 with files of
    // 100 frees 200. It can also fall short when the surplus runs out or removals fail, so the
    // caller has to look at the returned bytes.
    if (freed >= short_by) break;
    // An upload that took the file meanwhile holds it open, and the removal fails.
    if (partial_is_held(f.path) || !fs.fs_remove(f.path).ok()) continue;
    freed += f.size;
    ++removed[f.phone];
    removed_bytes[f.phone] += f.size;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (removed[i] == 0) continue;
    log_event(
        "%s: removed %d unfinished upload(s) beyond its share of the disk, to make room "
        "(%lld bytes)",
        names[i].c_str(), removed[i], removed_bytes[i]);
  }
  return freed;
}

void sweep_stale_partials(const std::string& folder, std::int64_t now) {
  if (folder.empty()) return;
  const std::optional<std::vector<DirEntry>> phones = platform().fs->fs_list_dir(folder);
  if (!phones) return;
  for (const DirEntry& phone : *phones) {
    if (!phone.is_dir) continue;
    const std::string partial_dir = partial_folder(folder, phone.name);
    if (fits_path_limit(partial_dir)) sweep_phone_folder(phone.name, partial_dir, now);
  }
}

void PartialSweeper::tick(const std::string& folder) noexcept {
  const Platform& p = platform();
  const std::uint64_t now_ms = p.sys->sys_tick_ms();
  if (done_once_ && now_ms - last_ms_ < kSweepIntervalMs) return;
  // Set before the sweep, so one that fails also waits out the interval instead of listing the
  // folders again at the next tick.
  done_once_ = true;
  last_ms_ = now_ms;
  try {
    sweep_stale_partials(folder, p.sys->sys_unix_now());
  } catch (const std::bad_alloc&) {
    // Out of memory for a listing or a path: the next day tries again.
  }
}

}  // namespace qn
