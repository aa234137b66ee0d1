// `quill_nest rebuild-list NAME [config path]` (or --all, and --dry-run): a phone's received
// list made again from the files its folder holds, after the state directory was lost.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace qn {

struct RebuildCounts {
  int added = 0;     // keys appended (with dry_run: that would be)
  int listed = 0;    // files whose key the list holds already
  int numbered = 0;  // numbered copies " (n)", whose offered name is not known
  int foreign = 0;   // names no offer cleans to and back, so not stored by one
};

struct RebuildResult {
  bool ok = false;
  RebuildCounts counts;
  std::string error;  // one line, when not ok
};

// Appends to the phone's received list (state/<name>.txt in host_dirs().data_dir) the key of
// every file in its folder and month folders that a phone's offer of it under its own name,
// size and mtime would carry, unless the list holds it already. Nothing is removed or
// rewritten: the lines go to the end in whole-line writes, as a session appends, so it may
// run while the server does. The state directory is made when it is missing. With dry_run
// nothing is written.
RebuildResult rebuild_list(const ServerConfig& cfg, const std::string& phone_name, bool dry_run);

// The verb: args are the whole command line after the program name, starting with
// "rebuild-list". Prints one line per phone; returns 0, 1 when a phone is unknown or a list
// cannot be written, 2 for a usage error.
int rebuild_list_main(const std::vector<std::string>& args);

}  // namespace qn
