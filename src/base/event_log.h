// The event log: one time-stamped line per call, appended to "quill_nest.log" in the data
// directory, which is renamed to "quill_nest.log.1" at its size limit (log_rotation.h).
#pragma once

#include <cstdarg>
#include <string>

#include "platform/types.h"

namespace qn {

constexpr int kLogMessageMax = 1499;  // bytes of the caller's text kept per line

// Formats one message (cut to its first kLogMessageMax bytes, no marker) and appends it as
// "YYYY-MM-DD hh:mm:ss  message\r\n". Any thread may call it once the entry has fixed the
// data directory. Reports nothing: a line that cannot be written is dropped.
void log_event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Console mode: every line appended to the log from now on also goes to standard error, the
// same bytes, as it is written. Set by the host before the listener starts.
void set_log_mirror(bool on) noexcept;

// fmt and its arguments into out, cut to their first kLogMessageMax bytes; empty when fmt
// cannot be formatted. Both logs' message texts come from here.
void format_log_message(char (&out)[kLogMessageMax + 1], const char* fmt, va_list ap) noexcept
    __attribute__((format(printf, 2, 0)));

// The framed line for a message at time t (exposed for tests).
std::string format_log_line(const CivilTime& t, const std::string& message);

}  // namespace qn
