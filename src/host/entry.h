// Process entry: command line, directories and run mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"

namespace qn {

enum class RunMode { console, service };

struct CommandLine {
  RunMode mode = RunMode::service;
  std::optional<std::string> config_arg;  // second argument as given, when present
};

// args excludes the program name. "console" is compared exactly and case-sensitively.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Derives the three directories from the executable's path and the command line: the
// program directory is exe_path cut at its last separator; the configuration path is the
// second argument made absolute (fs_full_path), else "quill_nest.cfg" in the program
// directory; the data directory is the configuration path cut at its last separator.
// Nothing when the executable's path or the configuration path exceeds kPathMaxUnits
// UTF-16 units, has no separator to cut at, or the second argument is empty or cannot be
// made absolute.
std::optional<HostDirs> derive_host_dirs(const std::string& exe_path, const CommandLine& cl);

// The same for a verb. Given no path it takes "quill_nest.cfg" beside the program when that
// is there, else the configuration of the installed service (svc_installed_config_path),
// else the one beside the program all the same; the run modes keep to derive_host_dirs.
std::optional<HostDirs> derive_verb_dirs(const std::string& exe_path,
                                         const std::optional<std::string>& config_arg);

// Why the server must not start with these directories: its log and state folder would go
// into a folder of the system's programs (the configuration's default beside a program
// installed there). One line naming where it would have written; nothing when it may start.
std::optional<std::string> system_folder_refusal(const HostDirs& dirs);

// The whole program after the platform entry converted the arguments to UTF-8 (program
// name excluded). Returns the process exit status.
int host_main(const std::vector<std::string>& args);

}  // namespace qn
