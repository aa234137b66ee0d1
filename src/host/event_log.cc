/*
 * Drops events unrecorded and returns a line's message without its time.
 */
#include "host/event_log.h"
namespace qn {
void log_event(const char*, ...) {}
std::string format_log_line(const CivilTime&, const std::string& m) { return m; }
}  // namespace qn
