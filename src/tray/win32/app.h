// quill_nest_tray: the notification-area icon of one user's session.
#pragma once

#include <string>
#include <vector>

namespace qn {

// Arguments (UTF-8, after the program name):
//   (none)           shows the icon, unless this session has one already
//   --config PATH    the service's configuration, for its status_port (default: the port
//                    install-service recorded, else the machine-wide one in ProgramData)
//   --quit           asks the icon of this session to go, and waits until it has
// Returns the process's exit code.
int tray_main(const std::vector<std::string>& args);

}  // namespace qn
