// Small text helpers that every layer may use.
#pragma once

#include <string_view>

namespace qn {

// Skips leading spaces and tabs; drops trailing spaces, tabs, CR and LF.
std::string_view trim_blanks(std::string_view text);

}  // namespace qn
