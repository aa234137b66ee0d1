// UDP discovery: "QUILL_NEST?" is answered with "QUILL_NEST!".
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/types.h"
#include "wire/protocol.h"

namespace qn {

constexpr std::size_t kDatagramBuffer = 64;

// Reads one datagram from udp and answers it when it is exactly the probe.
void serve_discovery(Socket udp);

}  // namespace qn
