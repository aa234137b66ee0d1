// The page's view: what the board knows, joined with what the disk says now.
#pragma once

#include <string>
#include <string_view>

#include "status/json.h"

namespace qn {

// Where a file saved at path went, as the recent list names it: empty when that is the
// phone's own folder under folder, else the folders below it joined by '/' (a month's, say),
// or the whole folder when it lies outside (the folder setting changed since the save).
std::string shown_folder(const std::string& folder, std::string_view phone, std::string_view path);

// What the page shows right now: board's snapshot plus what the file system says (free
// space, received-list lines, partial files). The answer threads, any number at once.
StatusView build_status_view(Board& board);

}  // namespace qn
