#include "listener/listener.h"
namespace qn {
std::atomic<std::int32_t>& session_counter() noexcept { static std::atomic<std::int32_t> c{0}; return c; }
Socket open_listener(SockKind, const std::string&, int) { return {}; }
void run_server() {}
}  // namespace qn
