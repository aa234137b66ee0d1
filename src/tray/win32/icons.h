// The notification-area icon's looks, drawn at start so no image file is shipped.
#pragma once

#include "tray/win32/win.h"
// (win.h first: it sets what the system headers read.)
#include "tray/status.h"

namespace qn::tray {

// The small icon for a mode; owned by the module, made once.
HICON mode_icon(ServiceMode mode) noexcept;

}  // namespace qn::tray
