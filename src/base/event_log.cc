#include "base/event_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/dirs.h"
#include "base/path_limit.h"
#include "platform/no_destructor.h"
#include "platform/platform.h"

namespace qn {
namespace {

// Held only around the open-write-close of one line, so lines of different threads never
// interleave within a line.
std::mutex& log_lock() {
  static NoDestructor<std::mutex> m;
  return *m;
}

}  // namespace

std::string format_log_line(const CivilTime& t, const std::string& message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d  ", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  std::string line = stamp;
  line += message;
  line += "\r\n";
  return line;
}

void format_log_message(char (&out)[kLogMessageMax + 1], const char* fmt, va_list ap) noexcept {
  if (std::vsnprintf(out, sizeof out, fmt, ap) < 0) out[0] = '\0';
}

void log_event(const char* fmt, ...) {
  char message[kLogMessageMax + 1];
  va_list ap;
  va_start(ap, fmt);
  format_log_message(message, fmt, ap);
  va_end(ap);

  const Platform& p = platform();
  // Before the entry has fixed the directories there is no log to write to. (An empty
  // data directory alone is the root of a POSIX file system.)
  if (host_dirs().data_dir.empty() && host_dirs().config_path.empty()) return;
  std::string path = host_dirs().data_dir;
  path += p.sys->sys_path_separator();
  path += "quill_nest.log";
  // A log path beyond the path limit is never opened under a shortened name.
  if (!fits_path_limit(path)) return;

  // The time is read before the lock: a line that waited may carry an earlier stamp.
  std::string line = format_log_line(p.sys->sys_local_now(), message);

  std::lock_guard<std::mutex> hold(log_lock());
  p.fs->fs_append(path, line, false);
}

}  // namespace qn
