// The project's version, as the build names it, for --version, the status page and the
// Windows version resources.
#pragma once

namespace qn {

const char* project_version() noexcept;

}  // namespace qn
