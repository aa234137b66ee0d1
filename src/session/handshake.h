// Session start: time-outs, the sniff for a browser, and the phone handshake.
#pragma once

#include <memory>
#include <mutex>

#include "board/board.h"
#include "platform/types.h"
#include "session/admission.h"

namespace qn {

// What the listener hands a worker: the accepted socket, the table that admitted it, the
// connection's slot there, and the server's board and placement lock.
struct SessionStart {
  Socket sock;
  // Shared with the server: a detached worker may still be leaving when its server is gone.
  std::shared_ptr<Admission> gate;
  std::shared_ptr<Slot> slot;  // null when started without one, as tests do
  // Shared the same way; never null.
  std::shared_ptr<Board> board;
  std::shared_ptr<std::mutex> placement;
};

// Body of one worker thread; owns start.sock from the start and runs the teardown on every
// way out (shutdown of sending, close, the gate's session counter lowered). Returns 0.
int session_main(const SessionStart& start);

}  // namespace qn
