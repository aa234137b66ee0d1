#include "host/service.h"

#include <string>

#include "base/dirs.h"
#include "base/system_events.h"
#include "base/version.h"
#include "listener/listener.h"
#include "platform/platform.h"

namespace qn {
void service_main() {
  const Platform& p = platform();
  p.svc->svc_register_ctrl(&service_ctrl);
  // Running is reported before the configuration is read or anything is bound.
  p.svc->svc_report(SvcState::running);
  set_system_events(true);
  std::string started = "quill_nest ";
  started += project_version();
  started += " started with the configuration ";
  started += host_dirs().config_path;
  report_system_event(SystemEvent::started, started);
  run_server();
  report_system_event(SystemEvent::stopped, "quill_nest stopped");
  p.svc->svc_report(SvcState::stopped);
}

void service_ctrl(std::uint32_t control) {
  if (control != kControlStop && control != kControlShutdown) return;
  // The flag goes first: once stop pending is reported the manager may expect us to be stopping.
  request_stop();
  platform().svc->svc_report(SvcState::stop_pending);
}

}  // namespace qn
