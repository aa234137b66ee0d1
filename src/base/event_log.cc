#include "base/event_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/dirs.h"
#include "base/layout.h"
#include "base/log_rotation.h"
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

std::atomic<bool> g_mirror{false};

// Used under the log lock only.
LogRotation& log_rotation() {
  static NoDestructor<LogRotation> r;
  return *r;
}

}  // namespace

void set_log_mirror(bool on) noexcept { g_mirror.store(on); }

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
  const std::string path = log_path();
  // A log path beyond the path limit is never opened under a shortened name.
  if (!fits_path_limit(path)) return;

  // The time is read before the lock: a line that waited may carry an earlier stamp.
  const CivilTime now = p.sys->sys_local_now();
  std::string line = format_log_line(now, message);
  // Under systemd the journal gets the message too, outside the lock so that a busy journal
  // never holds up the file. Console mode writes every line to standard error instead,
  // which a unit running it hands to the journal already: once is enough.
  if (!g_mirror.load() && p.svc->svc_journal_wanted()) p.svc->svc_journal(message);

  std::lock_guard<std::mutex> hold(log_lock());
  LogRotation& rotation = log_rotation();
  const auto put = [&](const std::string& text) {
    rotation.wrote(p.fs->fs_append(path, text, false).written);
    // Under the same lock, so the console shows the lines in the file's order.
    if (g_mirror.load()) p.sys->sys_write(StdStream::err, text);
  };
  // A new log's first line says where the earlier ones went.
  if (std::optional<std::string> note = rotation.before_line(path, line.size())) {
    put(format_log_line(now, *note));
  }
  put(line);
}

}  // namespace qn
