#include "session/command_loop.h"
namespace qn {
void run_command_loop(Session&) {}
}  // namespace qn
