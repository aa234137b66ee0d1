// How the system treats the networks the PC is connected to, looked at with a reload (at
// most every kNetworkLookIntervalMs): the page learns it each time, the log when a network
// becomes Public (or stops being so) while the firewall keeps phones out there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qn {

class Board;

// Asking costs milliseconds (16 ms a time under Wine), too much for every reload of a
// listener that should be accepting; a network's category changes when its user changes it.
constexpr std::uint64_t kNetworkLookIntervalMs = 30'000;

class NetworkWatch {
 public:
  // True at the first call and then once kNetworkLookIntervalMs have passed since the last
  // true one.
  bool due(std::uint64_t now_ms);
  // Asks the platform, notes the answer on board and logs each change. The listener's
  // thread.
  void look(Board& board);

 private:
  std::optional<std::uint64_t> last_ms_;
  std::vector<std::string> public_;  // the networks last logged as Public, in the system's order
};

}  // namespace qn
