// The three directories every part reads, fixed by the entry before any other thread exists.
#pragma once

#include <string>

namespace qn {

struct HostDirs {
  std::string program_dir;  // folder of the running executable, no trailing separator
  std::string config_path;  // full path of the configuration file
  std::string data_dir;     // folder of the configuration file: log and state live here
};

// Any thread, once the entry has set them; empty before.
const HostDirs& host_dirs() noexcept;
// Sets the directories (the entry at start; tests before they start any thread).
void set_host_dirs(HostDirs dirs);

}  // namespace qn
