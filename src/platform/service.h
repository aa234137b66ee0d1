// Service manager integration: the Windows service control manager, or systemd's notify
// protocol on Linux.
#pragma once

#include <cstdint>

namespace qn {

enum class SvcState { running, stop_pending, stopped };

constexpr std::uint32_t kControlStop = 1;      // SERVICE_CONTROL_STOP
constexpr std::uint32_t kControlShutdown = 5;  // SERVICE_CONTROL_SHUTDOWN

class Service {
 public:
  virtual ~Service() = default;

  // Runs the dispatcher for the service "quill_nest": main runs on a thread the dispatcher
  // provides, and the call returns after the service has stopped (true). False when the
  // process was not started by the service manager; main then never runs.
  virtual bool svc_dispatch(void (*main)()) noexcept = 0;
  // Registers the control handler; on Linux SIGTERM arrives as kControlStop.
  virtual void svc_register_ctrl(void (*ctrl)(std::uint32_t)) noexcept = 0;
  // One status report (all fields as the service manager wants them). Not reported.
  virtual void svc_report(SvcState state) noexcept = 0;
  // The console text for a start outside the service manager.
  virtual const char* svc_not_a_service_hint() noexcept = 0;
};

}  // namespace qn
