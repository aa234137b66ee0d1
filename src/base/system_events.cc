/*
 * Passes events on to the platform layer only while an atomic flag is on, dropping the rest.
 */
#include "base/system_events.h"

#include <atomic>

#include "platform/platform.h"

namespace qn {
namespace {

std::atomic<bool> g_on{false};

}  // namespace

void set_system_events(bool on) noexcept { g_on.store(on); }

void report_system_event(SystemEvent event, const std::string& text) noexcept {
  if (!g_on.load()) return;
  const EventLevel level =
      event == SystemEvent::cannot_listen ? EventLevel::error : EventLevel::info;
  // The enumerator's value is the id sent: cannot_listen goes out as 3.
  platform().sys->sys_report_event(level, static_cast<std::uint32_t>(event), text);
}

}  // namespace qn
