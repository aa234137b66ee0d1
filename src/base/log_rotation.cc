#include "base/log_rotation.h"

#include <atomic>

#include "base/path_limit.h"
#include "platform/platform.h"

namespace qn {
namespace {

std::atomic<int> g_limit_mb{0};

std::int64_t size_on_disk(const std::string& path) {
  std::optional<EntryInfo> info = platform().fs->fs_stat(path);
  return info && info->kind == EntryKind::file ? info->size : 0;
}

// The log to path.1, in place of an older one. Not made durable: losing the move to a power
// cut leaves one longer log, nothing worse.
Status move_to_old(const std::string& path, const std::string& old) {
  Fs& fs = *platform().fs;
  if (!fits_path_limit(old)) return {Err::other, fs.fs_condition_code(FsCondition::name_too_long)};
  Status st = fs.fs_move_noreplace(path, old);
  if (st.err == Err::exists) st = fs.fs_replace(path, old);
  return st;
}

}  // namespace

void set_log_limit_mb(int mb) noexcept { g_limit_mb.store(mb < 0 ? 0 : mb); }

std::optional<std::string> LogRotation::before_line(const std::string& path, std::size_t n) {
  const int mb = g_limit_mb.load();
  if (mb == 0) return std::nullopt;
  const std::int64_t limit = mb * kLogMegabyte;
  if (path != path_) {
    path_ = path;
    size_ = size_on_disk(path);
    retry_from_ = 0;
    failure_said_ = false;
  }
  const auto past = [&] { return size_ > 0 && size_ + static_cast<std::int64_t>(n) > limit; };
  if (!past() || size_ < retry_from_) return std::nullopt;
  // The count may be behind the file: another process of ours appended to it, or someone
  // removed it. The real size decides, and the count goes on from there.
  size_ = size_on_disk(path);
  if (!past()) return std::nullopt;

  const std::string shown_limit = std::to_string(mb) + " MB (log_max_mb)";
  const Status st = move_to_old(path, path + ".1");
  if (st.ok()) {
    size_ = 0;
    retry_from_ = 0;
    failure_said_ = false;
    std::string notice = "quill_nest.log passed ";
    notice += shown_limit;
    notice += ": the earlier lines are in quill_nest.log.1";
    return notice;
  }
  retry_from_ = size_ + limit;
  if (failure_said_) return std::nullopt;
  failure_said_ = true;
  std::string note = "cannot rename quill_nest.log to quill_nest.log.1 (";
  note += platform().sys->sys_error_text(st.code);
  note += "): the log goes on growing past ";
  note += shown_limit;
  return note;
}

}  // namespace qn
