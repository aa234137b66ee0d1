// How one line of the configuration file reads as text, for every reader of that format:
// the server's configuration, the tray's status port and quill_send's key file.
#pragma once

#include <string_view>

namespace qn {

// The text of one line (or fgets-sized piece): a NUL byte ends it, as it ends the C string
// fgets leaves; a leading byte-order mark is skipped; ';' starts a comment; blanks go at
// both ends (trim_blanks).
std::string_view config_line_text(std::string_view line);

}  // namespace qn
