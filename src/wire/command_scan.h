// The fields of a FILE or HAS command line, found without copying them.
#pragma once

#include <string_view>

namespace qn {

struct CommandFields {
  bool is_file = false;
  std::string_view request, size, mtime, name_hex, signature;  // views into the line
};

// Recognises "FILE " or "HAS " at the start of line and scans the five fields after the
// verb exactly as sscanf(fields, " %20[0-9] %18[0-9] %18[0-9] %1536[0-9a-f] %64s") would,
// from the blank after the verb: a blank in the pattern skips any run of white space (none
// included), each field takes the longest run of its characters up to its width, and a NUL
// ends the text as it would end a C string. True only when all five are found; the views
// then point into line. White space is the six ASCII characters of the C locale on every
// build. Pure; any thread.
bool scan_command(std::string_view line, CommandFields& c) noexcept;

}  // namespace qn
