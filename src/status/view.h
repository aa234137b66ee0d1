// The page's view: what the board knows, joined with what the disk says now.
#pragma once

#include "status/json.h"

namespace qn {

// What the page shows right now: the board's snapshot plus what the file system says
// (free space, received-list lines, partial files). The answer threads, any number at once.
StatusView build_status_view();

}  // namespace qn
