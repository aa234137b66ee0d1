// Service mode as a systemd Type=notify unit: READY=1 and STOPPING=1 are the status
// reports, STATUS= the line beside them, and SIGTERM is the stop control. Under systemd
// the log's messages go to the journal as well.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/no_destructor.h"
#include "platform/posix/posix.h"
#include "platform/posix/stop_relay.h"

namespace qn::posix {
namespace {

StopRelay& stop_relay() noexcept {
  static NoDestructor<StopRelay> relay;
  return *relay;
}

class PosixService final : public Service {
 public:
  bool svc_dispatch(void (*main)()) noexcept override {
    const char* sock = std::getenv("NOTIFY_SOCKET");
    if (!sock || !*sock) return false;
    // Block SIGTERM before any thread exists so that every later thread inherits the mask
    // and only the waiter below ever sees it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      std::thread([set] {
        for (;;) {
          int sig = 0;
          if (sigwait(&set, &sig) == 0 && sig == SIGTERM) stop_relay().deliver();
        }
      }).detach();
    } catch (const std::system_error&) {
      return false;  // no thread to be had
    } catch (const std::bad_alloc&) {
      return false;
    }
    main();
    return true;
  }

  void svc_register_ctrl(void (*ctrl)(std::uint32_t)) noexcept override {
    stop_relay().attach(ctrl);
  }

  void svc_report(SvcState state) noexcept override {
    switch (state) {
      case SvcState::running: sd_notify(0, "READY=1"); break;
      case SvcState::stop_pending: sd_notify(0, "STOPPING=1"); break;
      case SvcState::stopped: break;  // the exit itself tells systemd
    }
  }

  // The package installs the systemd unit; there is nothing to register from here.
  Status svc_install(const ServiceRegistration&, std::vector<std::string>&) noexcept override {
    return {Err::other, ENOTSUP};
  }
  Status svc_uninstall(bool, std::vector<std::string>&) noexcept override {
    return {Err::other, ENOTSUP};
  }

  std::optional<std::string> svc_registered_elsewhere() noexcept override {
    if (svc_installed_config_path()) {
      return std::string(
          "the package's systemd unit quill_nest runs the service, there is nothing to "
          "register: 'sudo systemctl enable --now quill_nest' starts it, 'sudo systemctl stop "
          "quill_nest' stops it, 'sudo quill_nest add-phone NAME' pairs a phone");
    }
    return std::string(
        "on Linux the Debian package's systemd unit runs the service (see the README); "
        "without it, run 'quill_nest console PATH' in a terminal");
  }

  std::optional<std::string> svc_installed_config_path() noexcept override {
#ifdef QN_INSTALLED_CONFIG
    if (std::string_view(QN_INSTALLED_CONFIG).empty()) return std::nullopt;
    return std::string(QN_INSTALLED_CONFIG);
#else
    return std::nullopt;
#endif
  }

  std::optional<std::string> svc_as_service_account() noexcept override {
    // packaging/linux/quill_nest.service runs the service as User=quill_nest.
    if (!svc_installed_config_path()) return std::nullopt;
    return std::string("sudo -u quill_nest");
  }

  const char* svc_not_a_service_hint() noexcept override {
    return "This is a systemd service. To test it in a terminal: quill_nest console";
  }

  void svc_report_status(const std::string& text) noexcept override {
    // One assignment a line: a line end in the text would start another.
    std::string line = "STATUS=";
    try {
      line += text;
    } catch (const std::bad_alloc&) {
      return;
    }
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    sd_notify(0, line.c_str());
  }

  bool svc_journal_wanted() noexcept override {
    const char* notify = std::getenv("NOTIFY_SOCKET");
    return (notify && *notify) || stderr_is_the_journal();
  }

  void svc_journal(const std::string& message) noexcept override {
    // The journal stamps the time itself; the text is the log file's message.
    sd_journal_print(LOG_INFO, "%s", message.c_str());
  }

 private:
  // JOURNAL_STREAM names the journal's stream as "device:inode"; it counts only while it is
  // still standard error, not when a terminal started from such a unit inherited it.
  static bool stderr_is_the_journal() noexcept {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%llu:%llu",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return std::string_view(stream) == expected;
  }
};

}  // namespace

Service& service() noexcept {
  static NoDestructor<PosixService> instance;
  return *instance;
}

}  // namespace qn::posix
