// How the system treats the networks the PC is connected to, looked at with every reload:
// the page learns it each time, the log when a network becomes Public (or stops being so)
// while the firewall keeps phones out there.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace qn {

class NetworkWatch {
 public:
  // Asks the platform, notes the answer on the board and logs each change. The listener's
  // thread.
  void look();

 private:
  std::vector<std::string> public_;  // the networks last logged as Public, in the system's order
};

}  // namespace qn
