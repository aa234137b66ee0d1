// The tray's own per-user settings, in the user's part of the registry: nothing of them is
// in the service's configuration.
#pragma once

namespace qn::tray {

// Whether "files arrived" notifications are shown; on until the user turns them off.
bool load_notices_on() noexcept;
void save_notices_on(bool on) noexcept;

}  // namespace qn::tray
