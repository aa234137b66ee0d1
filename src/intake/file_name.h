// Decoding and cleaning of an offered file name (name_hex).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/line_transport.h"

namespace qn {

// The cleaned UTF-16 name for name_hex, or nothing when it is rejected (an odd count or more
// than kNameHexMax digits, a NUL byte, ill-formed UTF-8). Besides the controls below 32 and
// the nine signs with a meaning in paths, C1 controls (U+0080..U+009F), the bidirectional controls
// U+202A..U+202E and U+2066..U+2069, and U+2028/U+2029 become "_". Pure; touches nothing.
std::optional<std::u16string> clean_file_name(std::string_view name_hex);

// True exactly when clean_file_name accepts name_hex; decodes into the stack and allocates
// nothing, for commands that need the verdict but not the name. Pure.
bool file_name_accepted(std::string_view name_hex) noexcept;

enum class NameOutcome { accepted, rejected_replied, rejected_send_failed };

// file_name_accepted, and on rejection the reply ErrReason::bad_file_name as decode_file_name
// sends it. Allocates nothing; for commands that need the verdict before the name.
NameOutcome check_file_name(ReplyQueue& replies, std::string_view name_hex);

// clean_file_name, and on rejection the reply ErrReason::bad_file_name, sent right after the
// replies still queued (no log line). cleaned gets the accepted name; an accepted name
// sends nothing and leaves the queue as it is.
NameOutcome decode_file_name(ReplyQueue& replies, std::string_view name_hex,
                             std::u16string& cleaned);

}  // namespace qn
