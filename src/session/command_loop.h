// The command loop of an authenticated session: FILE and HAS.
#pragma once

#include "session/session.h"

namespace qn {

// Serves commands until the phone goes away, a line is malformed or wrongly signed, a reply
// cannot be sent, or an upload is interrupted.
void run_command_loop(Session& s);

}  // namespace qn
