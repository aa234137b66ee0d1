// Service mode: the service's main function, its control handler and the stop flag.
#pragma once

#include <cstdint>

namespace qn {

// Registers service_ctrl, reports running, runs run_server, reports stopped.
void service_main();
// Stop and shutdown set the stop flag, then report stop pending; other controls are ignored.
void service_ctrl(std::uint32_t control);
// The stop flag, read afresh at every call.
bool stop_requested() noexcept;

}  // namespace qn
