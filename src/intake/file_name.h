// Decoding and cleaning of an offered file name (name_hex).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qn {

// The cleaned name for name_hex, in UTF-8 as every path is, or nothing when it is rejected
// (an odd count or more than kNameHexMax digits, a NUL byte, ill-formed UTF-8). Besides the
// controls below 32 and the nine signs with a meaning in paths, C1 controls (U+0080..U+009F),
// the bidirectional controls U+202A..U+202E and U+2066..U+2069, and U+2028/U+2029 become "_";
// so do a leading dot, trailing dots and blanks, and the first letter of a reserved device
// name. The name has as many UTF-16 units as the decoded one and no more bytes. Pure.
std::optional<std::string> clean_file_name(std::string_view name_hex);

// True exactly when clean_file_name accepts name_hex; decodes into the stack and allocates
// nothing, for commands that need the verdict but not the name. Pure.
bool file_name_accepted(std::string_view name_hex) noexcept;

}  // namespace qn
