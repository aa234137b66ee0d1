#include "host/service.h"
namespace qn {
void service_main() {}
void service_ctrl(std::uint32_t) {}
bool stop_requested() noexcept { return false; }
}  // namespace qn
