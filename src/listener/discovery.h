// UDP discovery: "QUILL_NEST?" is answered with "QUILL_NEST!".
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/types.h"

namespace qn {

constexpr std::string_view kProbe = "QUILL_NEST?";
constexpr std::string_view kProbeReply = "QUILL_NEST!";
constexpr std::size_t kDatagramBuffer = 64;

// Reads one datagram from udp and answers it when it is exactly the probe.
void serve_discovery(Socket udp);

}  // namespace qn
