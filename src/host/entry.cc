#include "host/entry.h"
namespace qn {
namespace { HostDirs g_dirs; }
const HostDirs& host_dirs() noexcept { return g_dirs; }
void set_host_dirs(HostDirs d) { g_dirs = std::move(d); }
CommandLine parse_command_line(const std::vector<std::string>&) { return {}; }
std::optional<HostDirs> derive_host_dirs(const std::string&, const CommandLine&) { return std::nullopt; }
int host_main(const std::vector<std::string>&) { return 1; }
}  // namespace qn
