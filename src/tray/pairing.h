// Pairing a phone from the tray: the name asked for, and what add-phone answered, as the
// dialog shows it for copying into the phone's app.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/pairing.h"

namespace qn {

// A name add-phone takes: 1 to 63 of A-Z a-z 0-9 _ -, not one Windows keeps for a device.
// The tray checks it before asking for elevation, and it then needs no quoting.
bool pair_name_ok(std::string_view name);

// The name, id and key lines of add-phone's report; nothing unless all three are there.
std::optional<Pairing> read_pairing(std::string_view report);

// The text to copy is config/pairing.h's pairing_text, with CR LF for the edit control.

}  // namespace qn
