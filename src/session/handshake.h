// Session start: time-outs, the sniff for a browser, and the phone handshake.
#pragma once

#include "platform/types.h"

namespace qn {

// Body of one worker thread; owns s from the start and runs the teardown on every way out
// (shutdown of sending, close, session counter lowered). Returns 0.
int session_main(Socket s);

}  // namespace qn
