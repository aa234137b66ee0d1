#include "base/dirs.h"

#include <utility>

namespace qn {
namespace {

HostDirs g_dirs;

}  // namespace

const HostDirs& host_dirs() noexcept { return g_dirs; }

void set_host_dirs(HostDirs dirs) { g_dirs = std::move(dirs); }

}  // namespace qn
