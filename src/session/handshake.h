// Session start: time-outs, the sniff for a browser, and the phone handshake.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/types.h"

namespace qn {

// Body of one worker thread; owns s from the start and runs the teardown on every way out
// (shutdown of sending, close, session counter lowered). Returns 0.
int session_main(Socket s);

// Number of live session workers; changed only by atomic add and subtract. The listener
// raises it before it starts a worker; the worker lowers it as its last act.
std::atomic<std::int32_t>& session_counter() noexcept;

}  // namespace qn
