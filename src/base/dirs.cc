#include "base/dirs.h"

#include <utility>

namespace qn {
namespace {

// Never destroyed: session threads are not joined and may still read the directories while
// the process runs its exit-time destructors.
HostDirs& dirs_storage() noexcept {
  static HostDirs* const dirs = new HostDirs;
  return *dirs;
}

}  // namespace

const HostDirs& host_dirs() noexcept { return dirs_storage(); }

void set_host_dirs(HostDirs dirs) { dirs_storage() = std::move(dirs); }

}  // namespace qn
