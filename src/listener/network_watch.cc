#include "listener/network_watch.h"

#include <algorithm>

#include "base/event_log.h"
#include "board/board.h"
#include "config/reach_hints.h"
#include "platform/platform.h"

namespace qn {

bool NetworkWatch::due(std::uint64_t now_ms) {
  if (last_ms_ && now_ms - *last_ms_ < kNetworkLookIntervalMs) return false;
  last_ms_ = now_ms;
  return true;
}

void NetworkWatch::look(Board& board) {
  const Platform& p = platform();
  std::vector<NetworkCategory> networks = p.net->net_network_categories();
  const bool allowed = p.svc->svc_public_allowed();
  std::vector<std::string> now;
  if (!allowed) {
    for (const NetworkCategory& n : networks) {
      if (n.category == NetCategory::public_net) now.push_back(n.name);
    }
  }
  auto listed = [](const std::vector<std::string>& in, const std::string& name) {
    return std::find(in.begin(), in.end(), name) != in.end();
  };
  for (const std::string& name : now) {
    if (!listed(public_, name)) log_event("%s", public_network_text(name).c_str());
  }
  for (const std::string& name : public_) {
    if (listed(now, name)) continue;
    // Gone from the list by a change of category, by disconnecting, or by the firewall's
    // new rules: each says so in its own words.
    const auto still = std::find_if(networks.begin(), networks.end(),
                                    [&](const NetworkCategory& n) { return n.name == name; });
    if (allowed) {
      log_event("quill_nest is allowed on public networks: phones on \"%s\" can connect",
                name.c_str());
    } else if (still != networks.end()) {
      log_event("Windows treats the network \"%s\" as %s now: phones can connect", name.c_str(),
                still->category == NetCategory::domain ? "a domain network" : "Private");
    }
  }
  public_ = std::move(now);
  status_note_networks(board, std::move(networks), allowed);
}

}  // namespace qn
