// The tray's two small dialogs, built in memory (the program carries no dialog resources).
#pragma once

#include "tray/win32/win.h"
// (win.h first: it sets what the system headers read.)
#include <optional>
#include <string>

namespace qn::tray {

// Asks for a new phone's name until it is one add-phone takes; nothing when cancelled.
std::optional<std::string> ask_phone_name(HWND owner);

// Shows text (CR LF lines) in a read-only box the user can select and copy from, with a
// button that copies all of it.
void show_copyable(HWND owner, const std::wstring& title, const std::wstring& text);

}  // namespace qn::tray
