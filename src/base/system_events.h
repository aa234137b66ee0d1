// Entries for the system's own log (the Windows Event Log), which an administrator reads
// without opening quill_nest.log: the service's start and stop, and a listen failure that
// lasts. Only the service writes them; console mode and the verbs keep to quill_nest.log.
#pragma once

#include <cstdint>
#include <string>

namespace qn {

// The event ids; the program's message table (packaging/windows/quill_nest.mc) has one
// message "%1" for each, so Event Viewer shows the text as it is.
enum class SystemEvent : std::uint32_t {
  started = 1,
  stopped = 2,
  cannot_listen = 3,  // the first failure to bind the phones' port, then once an hour
  listening = 4,      // the port bound after such a failure
};

// Turned on by the service before the listener starts; off until then. Any thread.
void set_system_events(bool on) noexcept;

// One entry, when they are on (information, or an error for cannot_listen). Any thread.
void report_system_event(SystemEvent event, const std::string& text) noexcept;

}  // namespace qn
