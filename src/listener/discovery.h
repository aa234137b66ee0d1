// UDP discovery: "QUILL_NEST?" is answered with "QUILL_NEST!".
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/types.h"
#include "wire/protocol.h"

namespace qn {

constexpr std::size_t kDatagramBuffer = 64;

class Board;

// Reads one datagram from udp and answers it when it is exactly the probe, noted on board.
void serve_discovery(Socket udp, Board& board);

}  // namespace qn
