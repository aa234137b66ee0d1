// The one limit on every path the server builds or is given: 1023 UTF-16 units, counted the
// same way on both builds.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf.h"

namespace qn {

constexpr std::size_t kPathMaxUnits = 1023;

// True when path (UTF-8) takes at most kPathMaxUnits UTF-16 units. A path that does not fit
// is never used under a shortened name: a cut path would name some other file.
inline bool fits_path_limit(std::string_view path) { return utf16_units(path) <= kPathMaxUnits; }

}  // namespace qn
