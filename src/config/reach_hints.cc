/*
 * Turns what is known of the networks, the listening address and the phones' traffic into hints on
 * why phones cannot connect. reach_hints goes from the networks to sessions, then probes, then
 * silence, and each stage can end the search. The address helpers decide which case fits, and the
 * text builders word it. The name functions map causes and categories to fixed words, and causes
 * back again.
 */
#include "config/reach_hints.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace qn {
namespace {

std::optional<std::array<int, 4>> octets(std::string_view ip) noexcept {
  std::array<int, 4> out{};
  const char* p = ip.data();
  const char* end = ip.data() + ip.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    const char* digits = p;
    const auto [next, ec] = std::from_chars(p, end, out[i]);
    // At most three characters may make up a number, so "0001" is refused although its value would
    // fit.
    if (ec != std::errc() || next == digits || next - digits > 3 || out[i] > 255) {
      return std::nullopt;
    }
    p = next;
  }
  if (p != end) return std::nullopt;
  return out;
}

// The phones' discovery reply comes from the address of the network the probe arrived on,
// and they connect there; without the masks at hand, the first three octets stand for
// "the same network" as they do on nearly every home network.
bool same_network(std::string_view a, std::string_view b) {
  // An address that does not parse matches nothing, not even itself.
  const auto x = octets(a);
  const auto y = octets(b);
  return x && y && std::equal(x->begin(), x->begin() + 3, y->begin());
}

std::string tcp_blocked_text(int port) {
  return "Phones look for this PC (their discovery probes arrive), but none has connected "
         "since the start: a firewall may block TCP port " +
         std::to_string(port) + '.';
}

std::string listen_loopback_text(const ReachFacts& f) {
  return "Phones look for this PC (a discovery probe came from " + f.last_probe_from +
         "), but listen_ip = " + f.listen_ip +
         " takes connections from this PC alone, so phones on the network cannot connect: "
         "set listen_ip = 0.0.0.0 in quill_nest.cfg.";
}

std::string listen_elsewhere_text(const ReachFacts& f) {
  return "Phones look for this PC (a discovery probe came from " + f.last_probe_from +
         "), but listen_ip = " + f.listen_ip +
         " takes connections on that one address, of another network: set listen_ip = 0.0.0.0 "
         "in quill_nest.cfg, or the address of the network the phones are on.";
}

std::string udp_blocked_text(int port) {
  const std::string p = std::to_string(port);
  return "No phone has looked for this PC or connected since the start: a firewall may block "
         "UDP port " +
         p + ", with which phones find this PC (and TCP port " + p +
         ", with which they connect). A phone can also be given one of this PC's addresses.";
}

}  // namespace

std::string public_network_text(std::string_view network) {
  return "Windows treats the network \"" + std::string(network) +
         "\" as Public, so it blocks phones. Make it Private in Settings, or allow quill_nest on "
         "public networks";
}

// Public networks can give several hints, one for each; the later stages add at most one more.
std::vector<ReachHint> reach_hints(const ReachFacts& f) {
  std::vector<ReachHint> out;
  if (!f.public_allowed) {
    for (const NetworkCategory& n : f.networks) {
      if (n.category == NetCategory::public_net) {
        out.push_back({ReachCause::public_network, public_network_text(n.name)});
      }
    }
  }
  // A phone got through: whatever else holds, it did not stop that phone.
  if (f.sessions > 0) return out;
  if (f.probes > 0) {
    // A probe from this PC itself proves nothing about the network, so a loopback or unreadable
    // sender leaves the listen_ip hints out.
    const bool from_elsewhere =
        octets(f.last_probe_from).has_value() && !is_loopback_ipv4(f.last_probe_from);
    const bool one_address = f.listen_ip != "0.0.0.0" && octets(f.listen_ip).has_value();
    if (from_elsewhere && is_loopback_ipv4(f.listen_ip)) {
      // The listen_ip hints are added even after a public network hint, because allowing the
      // network would not change the listening address.
      out.push_back({ReachCause::listen_loopback, listen_loopback_text(f)});
    } else if (from_elsewhere && one_address && f.last_probe_from != f.listen_ip &&
               !same_network(f.last_probe_from, f.listen_ip)) {
      out.push_back({ReachCause::listen_elsewhere, listen_elsewhere_text(f)});
    } else if (out.empty()) {
      // Blaming the firewall for TCP is left for when no public network already explains the
      // block.
      out.push_back({ReachCause::tcp_blocked, tcp_blocked_text(f.port)});
    }
    // A probe that arrived shows that UDP gets through, so the UDP hint below must not follow.
    return out;
  }
  // Silence means something only when phones are configured and have had time to look.
  if (out.empty() && f.phones > 0 && f.uptime_s >= kQuietBeforeDiscoveryHintS) {
    out.push_back({ReachCause::udp_blocked, udp_blocked_text(f.port)});
  }
  return out;
}

const char* reach_cause_name(ReachCause c) noexcept {
  switch (c) {
    case ReachCause::public_network: return "public_network";
    case ReachCause::listen_loopback: return "listen_loopback";
    case ReachCause::listen_elsewhere: return "listen_elsewhere";
    case ReachCause::tcp_blocked: return "tcp_blocked";
    case ReachCause::udp_blocked: return "udp_blocked";
  }
  return "";
}

// Compares with reach_cause_name, so both directions share one spelling; a new cause must also
// join this list to be found.
std::optional<ReachCause> reach_cause_of(std::string_view name) noexcept {
  for (ReachCause c :
       {ReachCause::public_network, ReachCause::listen_loopback, ReachCause::listen_elsewhere,
        ReachCause::tcp_blocked, ReachCause::udp_blocked}) {
    if (name == reach_cause_name(c)) return c;
  }
  return std::nullopt;
}

const char* net_category_name(NetCategory c) noexcept {
  switch (c) {
    case NetCategory::public_net: return "public";
    case NetCategory::private_net: return "private";
    case NetCategory::domain: return "domain";
    case NetCategory::unknown: break;
  }
  return "unknown";
}

bool is_loopback_ipv4(std::string_view ip) noexcept {
  const auto o = octets(ip);
  return o && (*o)[0] == 127;
}

}  // namespace qn
