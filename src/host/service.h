// Service mode: the service's main function and its control handler.
#pragma once

#include <cstdint>

namespace qn {

// Registers service_ctrl, reports running, runs run_server, reports stopped.
void service_main();
// Stop and shutdown set the listener's stop flag, then report stop pending; other controls
// are ignored.
void service_ctrl(std::uint32_t control);

}  // namespace qn
