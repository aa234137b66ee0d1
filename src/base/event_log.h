// The event log: one time-stamped line per call, appended to "quill_nest.log" in the data
// directory.
#pragma once

#include <string>

#include "platform/types.h"

namespace qn {

constexpr int kLogMessageMax = 1499;  // bytes of the caller's text kept per line

// Formats one message (cut to its first kLogMessageMax bytes, no marker) and appends it as
// "YYYY-MM-DD hh:mm:ss  message\r\n". Any thread may call it once the entry has fixed the
// data directory. Reports nothing: a line that cannot be written is dropped.
void log_event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The framed line for a message at time t (exposed for tests).
std::string format_log_line(const CivilTime& t, const std::string& message);

}  // namespace qn
