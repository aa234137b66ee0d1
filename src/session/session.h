// The state of one phone session, owned by its worker thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "board/board.h"
#include "config/config.h"
#include "intake/received_list.h"
#include "platform/types.h"
#include "session/admission.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn {

struct Session {
  Socket sock;
  LineReader* in = nullptr;           // the session's receive side
  std::string peer = "?";             // peer address text for log lines
  std::unique_ptr<ServerConfig> cfg;  // this worker's own configuration
  const PhoneEntry* phone = nullptr;  // the authenticated phone, inside cfg
  Digest key{};                       // session key
  ReceivedList received;              // loaded after the handshake
  StatusHold status;                  // the status page's slot, once authenticated
  std::shared_ptr<Slot> slot;         // the listener's record of this connection, if any
  Admission* gate = nullptr;          // the table slot is in; set whenever slot is
  // The server's, shared with it and its other workers; never null in a command loop.
  std::shared_ptr<Board> board;
  std::shared_ptr<std::mutex> placement;  // serialises placing files (intake/placement.h)
};

}  // namespace qn
