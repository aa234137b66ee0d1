/*
 * Gives the version the build defines, or "unknown" without one.
 */
#include "base/version.h"

#ifndef QN_VERSION
#define QN_VERSION "unknown"
#endif

namespace qn {

const char* project_version() noexcept { return QN_VERSION; }

}  // namespace qn
