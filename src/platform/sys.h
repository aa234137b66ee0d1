// Time, threads, program path and native error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace qn {

// The last instant sys_local_time converts: 3000-12-31 23:59:59 UTC, the documented end of
// the Windows runtime's range. Both builds stop there so they make the same month folders.
constexpr std::int64_t kLastConvertible = 32535215999;

enum class StdStream { out, err };

// How a console program is asked to stop: by the user at the keyboard, or by the system.
enum class Interrupt {
  interrupt,  // SIGINT; Ctrl+C on Windows
  terminate,  // SIGTERM; on Windows Ctrl+Break, the console closing, logoff, shutdown
};

// How grave an entry of the system's log is (Windows: information, warning, error).
enum class EventLevel { info, warning, error };

class Sys {
 public:
  virtual ~Sys() = default;

  virtual CivilTime sys_local_now() noexcept = 0;
  // unix_seconds as local calendar time; nothing when it does not convert, and always
  // nothing outside [0, kLastConvertible].
  virtual std::optional<CivilTime> sys_local_time(std::int64_t unix_seconds) noexcept = 0;
  // The wall clock in seconds since 1970-01-01 UTC.
  virtual std::int64_t sys_unix_now() noexcept = 0;
  // Milliseconds from a monotonic clock.
  virtual std::uint64_t sys_tick_ms() noexcept = 0;
  virtual void sys_sleep_ms(int ms) noexcept = 0;
  // Starts fn on a new detached thread; false when no thread could be started.
  virtual bool sys_start_thread(std::function<void()> fn) noexcept = 0;
  // Full path of the running executable.
  virtual std::optional<std::string> sys_exe_path() noexcept = 0;
  // How log lines name a native error code: "Windows error 32", "errno 11".
  virtual std::string sys_error_text(std::uint32_t code) noexcept = 0;
  // The machine's shared pictures folder, readable and writable by every user and by the
  // service account (Public Pictures on Windows); nothing where the system has none.
  virtual std::optional<std::string> sys_shared_pictures_dir() noexcept = 0;
  // The separator the platform's paths use: '\\' or '/'.
  virtual char sys_path_separator() noexcept = 0;
  // The process's arguments after the program name, as UTF-8, given what main received.
  // POSIX: argv as it is. Windows: argv is in the ANSI code page, so the arguments are taken
  // from the wide command line instead, and the C runtime is switched to UTF-8 where it can
  // be. Called by main, first thing, before any other thread starts.
  virtual std::vector<std::string> sys_arguments(int argc, char** argv) noexcept = 0;

  // Standard streams, for a program with a console. Both OS layers implement the three calls;
  // the defaults, for doubles of the server, see no terminal, write nothing, read nothing.
  // Width in columns of the terminal (console) that stream writes to; nothing when the
  // stream is not a terminal (a pipe, a file, nul).
  virtual std::optional<int> sys_terminal_columns(StdStream /*s*/) noexcept { return std::nullopt; }
  // Writes UTF-8 text to the stream in full: as characters on a Windows console, as the
  // bytes themselves everywhere else. Failures are ignored. Safe from any thread, but lines
  // written by two threads at once may interleave.
  virtual void sys_write(StdStream /*s*/, std::string_view /*utf8*/) noexcept {}
  // One read from standard input: the bytes read, 0 at its end, -1 on an error.
  virtual long sys_read_stdin(void* /*buf*/, std::size_t /*n*/) noexcept { return -1; }

  // The system's own words for a native error code, as sys_error_text's codes come: "No such
  // file or directory", without a final full stop or line end; empty when it has none. The
  // default, for doubles, has none.
  virtual std::string sys_error_words(std::uint32_t /*code*/) noexcept { return std::string(); }
  // From now on a stop request (see Interrupt) calls on_stop on a thread of its own, never in
  // a signal handler, so it may take locks, write and end the process; once it returns the
  // program goes on. Call it once, before any other thread starts: on POSIX the calling
  // thread blocks SIGINT and SIGTERM, and the threads it starts later inherit that. False
  // when it could not be set up (the default, for doubles).
  virtual bool sys_watch_stop_requests(void (* /*on_stop*/)(Interrupt)) noexcept { return false; }

  // One entry in the system's log for administrators: on Windows the Event Log, under the
  // source "quill_nest" that the setup registers, with id as its event id and text as its one
  // insertion string (the program's message table shows it as it is). POSIX has nothing to
  // do: the journal takes the log's lines. Failures are ignored. Any thread. The default, for
  // doubles, writes nothing.
  virtual void sys_report_event(EventLevel /*level*/, std::uint32_t /*id*/,
                                std::string_view /*text*/) noexcept {}
  // The Start menu's programs folder for every user of the machine (Windows); nothing where
  // the system has none, and for doubles (the default).
  virtual std::optional<std::string> sys_common_programs_dir() noexcept { return std::nullopt; }
  // True when dir is, or lies in, a folder of the system's own programs, where no program's
  // data belongs: /usr, /bin, /sbin and /lib (with /lib64) on Linux; both Program Files
  // folders and the Windows folder on Windows. The text is compared as given (as Windows
  // does, without regard to case there), no link followed. False for doubles (the default).
  virtual bool sys_is_system_folder(const std::string& /*dir*/) noexcept { return false; }
  // True when this process runs with the system's full rights: as root (effective user id 0)
  // on POSIX, with an elevated administrator's token on Windows. False for doubles (the
  // default). Any thread.
  virtual bool sys_is_administrator() noexcept { return false; }
};

}  // namespace qn
