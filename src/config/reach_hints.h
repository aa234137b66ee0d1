// Why phones may not reach this PC, named from what the service has seen since it started:
// the hints of the status page and of the tray, and check-config's word on a loopback
// listen_ip. Here because both the page (status/) and the tray stand on config/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace qn {

// A phone that has not searched for the PC this long after the start, while none has
// connected either, points at discovery's port.
constexpr std::uint64_t kQuietBeforeDiscoveryHintS = 120;

// What the service has seen, as the page's snapshot holds it.
struct ReachFacts {
  std::string listen_ip;
  int port = 0;
  std::uint64_t probes = 0;     // discovery probes answered since the start
  std::string last_probe_from;  // the sender of the latest one, dotted-decimal
  std::uint64_t sessions = 0;   // phones that connected since the start
  std::uint64_t uptime_s = 0;
  int phones = 0;                         // phones the configuration lists
  std::vector<NetworkCategory> networks;  // the networks the PC is connected to
  bool public_allowed = false;            // the firewall lets phones in on public networks too
};

enum class ReachCause {
  public_network,    // Windows treats a connected network as Public
  listen_loopback,   // listen_ip is a loopback address while phones search from elsewhere
  listen_elsewhere,  // listen_ip is one address of another network than the phones'
  tcp_blocked,       // phones search, none connects
  udp_blocked,       // no phone searches or connects
};

struct ReachHint {
  ReachCause cause;
  std::string text;
  bool operator==(const ReachHint&) const = default;
};

// The causes that apply, the one that explains most first; none when phones get through by
// discovery or by address, or nothing points anywhere yet. A phone that connects without a
// probe was given the address: that is never a cause.
std::vector<ReachHint> reach_hints(const ReachFacts& f);

// The words for a network Windows treats as Public.
std::string public_network_text(std::string_view network);

// The cause's name in the status JSON ("public_network", ...) and back.
const char* reach_cause_name(ReachCause c) noexcept;
std::optional<ReachCause> reach_cause_of(std::string_view name) noexcept;
// A network category's name in the status JSON ("public", "private", "domain", "unknown").
const char* net_category_name(NetCategory c) noexcept;

// A dotted-decimal IPv4 address in 127.0.0.0/8.
bool is_loopback_ipv4(std::string_view ip) noexcept;

}  // namespace qn
