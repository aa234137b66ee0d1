// The installer's verbs: `quill_nest install-service [config path]`,
// `quill_nest allow-public` (the setup's checkbox, the tray's menu),
// `quill_nest stop-service` (before an upgrade replaces the program) and
// `quill_nest uninstall-service`.
#pragma once

#include <string>
#include <vector>

namespace qn {

// The command line the service manager starts: the program, "service" (any first argument
// but "console" means service mode) and the configuration's full path, each path quoted.
std::string service_command_line(const std::string& exe_path, const std::string& config_path);

// The verbs: args are the whole command line after the program name, starting with the
// verb. Print what was done or why not; return 0 or 1.
int install_service_main(const std::vector<std::string>& args);
int stop_service_main(const std::vector<std::string>& args);
// `quill_nest allow-public [config path]`: the firewall lets phones of the local subnet in
// on public networks too, at the configuration's port.
int allow_public_main(const std::vector<std::string>& args);
int uninstall_service_main(const std::vector<std::string>& args);

}  // namespace qn
