// Service mode as a systemd Type=notify unit: READY=1 and STOPPING=1 are the status
// reports, and SIGTERM is the stop control.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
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
    } catch (...) {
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

  const char* svc_not_a_service_hint() noexcept override {
    return "This is a systemd service. To test it in a terminal: quill_nest console";
  }
};

}  // namespace

Service& service() noexcept {
  static NoDestructor<PosixService> instance;
  return *instance;
}

}  // namespace qn::posix
