/*
 * Keeps one process-wide HostDirs that set_host_dirs overwrites and host_dirs lends by reference,
 * with no lock between them.
 */
#include "base/dirs.h"

#include <utility>

#include "platform/no_destructor.h"

namespace qn {
namespace {

HostDirs& dirs_storage() noexcept {
  static NoDestructor<HostDirs> dirs;
  return *dirs;
}

}  // namespace

const HostDirs& host_dirs() noexcept { return dirs_storage(); }

void set_host_dirs(HostDirs dirs) { dirs_storage() = std::move(dirs); }

}  // namespace qn
