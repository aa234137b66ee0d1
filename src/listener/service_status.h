// The one line the service manager shows beside the service's state: what the listener is
// doing and, while it listens, how many phones are connected and how many files arrive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/board.h"

namespace qn {

// The line is looked at no more often than this, however busy the listener is.
constexpr std::uint64_t kServiceStatusIntervalMs = 1000;

// "listening on 0.0.0.0:8737, 2 phones connected, 1 upload"
std::string listening_status(const std::string& ip, int port, const StatusCounts& counts);
// "cannot listen on 0.0.0.0:8737, retrying"
std::string retrying_status(const std::string& ip, int port);
// "waiting for the configuration /etc/quill_nest/quill_nest.cfg"
std::string waiting_status(const std::string& config_path);

// Sends the line when it has changed, after looking at most once a second. Listener thread.
class ServiceStatus {
 public:
  // True when a look is due: none yet, or kServiceStatusIntervalMs since the last. The
  // caller composes the text only then, so an idle second costs one look.
  bool due(std::uint64_t now_ms) const noexcept {
    return !last_look_ || now_ms - *last_look_ >= kServiceStatusIntervalMs;
  }
  // One look: reports text when it differs from the last report.
  void look(const std::string& text, std::uint64_t now_ms);

 private:
  std::optional<std::uint64_t> last_look_;
  std::optional<std::string> sent_;
};

}  // namespace qn
