// The log's size limit (log_max_mb): a line that would take quill_nest.log past it first moves
// the log to quill_nest.log.1, replacing an older one, and the new log begins with a line
// saying so. Only the event log is rotated; the received lists never are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qn {

constexpr std::int64_t kLogMegabyte = 1024 * 1024;
constexpr int kDefaultLogMaxMb = 10;

// The limit from now on, in MB of 1,048,576 bytes; 0 or less turns it off, as it is until the
// listener has read the configuration (so a verb that logs a line never rotates). Any thread.
void set_log_limit_mb(int mb) noexcept;

// The log's size as this process knows it, and the renames. Not thread-safe: log_event calls
// it under its lock. One stat when it first sees a path; after that the size is counted from
// what the appends stored, and the file is looked at again only when a rename seems due.
class LogRotation {
 public:
  // Before a line of n bytes is appended to the log at path (…/quill_nest.log). Renames the
  // log when the line would take it past the limit. Returns a message to log first, on a line
  // of its own: the notice that begins the new log, or (once, until a rename succeeds again)
  // that the log could not be renamed and goes on growing.
  std::optional<std::string> before_line(const std::string& path, std::size_t n);
  // What an append to the log stored.
  void wrote(std::size_t n) noexcept { size_ += static_cast<std::int64_t>(n); }

 private:
  std::string path_;  // the log the counts are for
  std::int64_t size_ = 0;
  // After a failed rename the next try waits until the log has grown by another limit's
  // worth, so a log that cannot be renamed costs no rename per line.
  std::int64_t retry_from_ = 0;
  bool failure_said_ = false;
};

}  // namespace qn
