/*
 * Answers questions about time, threads, the process, its terminal and system folders through
 * direct system calls, behind the single object that sys() returns. Failures come back as an empty
 * optional, false or -1, or are dropped, since the overrides are noexcept. The lasting state
 * belongs to stop requests: a handler pointer and a watching flag, both static and atomic. The
 * caller blocks the signals and starts one detached thread, which waits for them and calls
 * whichever handler is stored at that moment.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "platform/no_destructor.h"
#include "platform/posix/posix.h"

namespace qn::posix {
namespace {

// strerror_r is the GNU one (a pointer, maybe not to buf) or the XSI one (0 when it filled buf).
[[maybe_unused]] const char* error_words(const char* r, const char*) { return r; }
[[maybe_unused]] const char* error_words(int r, const char* buf) { return r == 0 ? buf : nullptr; }

std::atomic<void (*)(Interrupt)>& stop_handler() noexcept {
  static std::atomic<void (*)(Interrupt)> handler{nullptr};
  return handler;
}

// The folder itself or anything below it.
bool is_in(std::string_view dir, std::string_view root) {
  // The character after the root must be a slash, so "/usr/share" is in "/usr" but "/usrdata" is
  // not: its character at index 4 is 'd'.
  return dir.size() >= root.size() && dir.substr(0, root.size()) == root &&
         (dir.size() == root.size() || dir[root.size()] == '/');
}

// struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes 2024,
// month 1.
CivilTime civil(const struct tm& t) {
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

class PosixSys final : public Sys {
 public:
  CivilTime sys_local_now() noexcept override {
    time_t now = ::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    return civil(t);
  }

  std::optional<CivilTime> sys_local_time(std::int64_t unix_seconds) noexcept override {
    if (unix_seconds < 0 || unix_seconds > kLastConvertible) return std::nullopt;
    time_t v = static_cast<time_t>(unix_seconds);
    struct tm t {};
    if (!::localtime_r(&v, &t)) return std::nullopt;
    return civil(t);
  }

  std::int64_t sys_unix_now() noexcept override {
    return static_cast<std::int64_t>(::time(nullptr));
  }

  std::uint64_t sys_tick_ms() noexcept override {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  }

  void sys_sleep_ms(int ms) noexcept override {
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes
    // the time left back into req, so the loop sleeps only the remainder.
    timespec req{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
  }

  bool sys_start_thread(std::function<void()> fn) noexcept override {
    try {
      std::thread(std::move(fn)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;  // no thread to be had
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  std::optional<std::string> sys_exe_path() noexcept override {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminating zero and cuts a long path without an error, so a completely
    // filled buffer counts as a failure and n sets the string's length.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  std::string sys_error_text(std::uint32_t code) noexcept override {
    return "errno " + std::to_string(code);
  }

  // No such folder on Linux: the received folder is the configuration's to name.
  std::optional<std::string> sys_shared_pictures_dir() noexcept override { return std::nullopt; }

  char sys_path_separator() noexcept override { return '/'; }
  std::vector<std::string> sys_arguments(int argc, char** argv) noexcept override {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }

  std::optional<int> sys_terminal_columns(StdStream s) noexcept override {
    int fd = fd_for(s);
    if (!::isatty(fd)) return std::nullopt;
    winsize ws{};
    // A terminal that does not say its width (a serial line) gets the classic 80.
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
    return static_cast<int>(ws.ws_col);
  }

  void sys_write(StdStream s, std::string_view utf8) noexcept override {
    int fd = fd_for(s);
    while (!utf8.empty()) {
      ssize_t n = retry_eintr([&] { return ::write(fd, utf8.data(), utf8.size()); });
      // write may take only part of the text, so the loop goes on with the rest; an error other
      // than an interruption drops what is left.
      if (n <= 0) return;
      utf8.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  long sys_read_stdin(void* buf, std::size_t n) noexcept override {
    ssize_t r = retry_eintr([&] { return ::read(STDIN_FILENO, buf, n); });
    return r < 0 ? -1 : static_cast<long>(r);
  }

  bool sys_is_system_folder(const std::string& dir) noexcept override {
    // "/lib64" needs its own entry, because is_in does not count it as part of "/lib".
    for (std::string_view root : {"/usr", "/bin", "/sbin", "/lib", "/lib64"}) {
      if (is_in(dir, root)) return true;
    }
    return false;
  }

  bool sys_is_administrator() noexcept override { return ::geteuid() == 0; }

  std::string sys_error_words(std::uint32_t code) noexcept override {
    char buf[256] = {};
    // The return type of strerror_r picks the error_words overload, so the same line compiles with
    // either variant.
    const char* words = error_words(::strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
    return words ? std::string(words) : std::string();
  }

  bool sys_watch_stop_requests(void (*on_stop)(Interrupt)) noexcept override {
    static std::atomic<bool> watching{false};
    // Stored before the flag is tested, so a later call replaces the handler and returns true
    // without starting a second waiter.
    stop_handler().store(on_stop);
    if (watching.exchange(true)) return true;
    // Blocked here and taken by sigwait on a thread of ours, so the handler runs as plain
    // code and every thread started later leaves the two signals to that thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The mask must be set before the waiter starts: sigwait needs the signals blocked, and the
    // thread inherits the mask. A thread started earlier would keep them unblocked and could take
    // one with its default action, ending the process.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
      watching = false;
      return false;
    }
    bool started = false;
    try {
      std::thread([set] {
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) != 0) continue;
          if (auto* handler = stop_handler().load())
            handler(sig == SIGINT ? Interrupt::interrupt : Interrupt::terminate);
        }
      }).detach();
      started = true;
    } catch (const std::system_error&) {  // no thread to be had
    } catch (const std::bad_alloc&) {
    }
    if (!started) {
      // With no waiter, blocked signals would stay pending and could not stop the program, so they
      // are unblocked and the flag is cleared to let a later call try again.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      watching = false;
    }
    return started;
  }

 private:
  static int fd_for(StdStream s) { return s == StdStream::out ? STDOUT_FILENO : STDERR_FILENO; }
};

}  // namespace

Sys& sys() noexcept {
  static NoDestructor<PosixSys> instance;
  return *instance;
}

}  // namespace qn::posix
