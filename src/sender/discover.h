// Finding the PC on the local network with the discovery probe.
#pragma once

#include <optional>
#include <string>

#include "sender/options.h"

namespace qn {

constexpr char kBroadcastAddr[] = "255.255.255.255";
constexpr int kProbeTries = 3;  // one probe a second
constexpr int kProbeWaitMs = 1000;

// Sends the probe to addr (the broadcast address when empty) on port, up to kProbeTries
// times, and takes the first exact reply: its sender is the PC, its source port the PC's
// port. Nothing when nobody answers; error then says so for the user.
std::optional<Target> discover_pc(const std::string& addr, int port, std::string& error);

}  // namespace qn
