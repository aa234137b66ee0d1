/*
 * Looks for the PC by sending a UDP probe and listening on the same socket for the reply. Each
 * round sends once and then reads datagrams until its time is up, so a late reply to an earlier
 * probe still counts in a later round.
 */
#include "sender/discover.h"

#include <cstring>

#include "platform/platform.h"

namespace qn {

std::optional<Target> discover_pc(const std::string& addr, int port, std::string& error) {
  Net& net = *platform().net;
  const std::string to = addr.empty() ? kBroadcastAddr : addr;
  std::optional<PeerAddr> dest = net.net_make_addr(to, port);
  if (!dest) {
    error = "--discover wants an IPv4 address such as 192.168.1.255, not " + to;
    return std::nullopt;
  }
  Socket s = net.net_socket(SockKind::datagram);
  if (!s.valid()) {
    error = "cannot make a network socket for the probe";
    return std::nullopt;
  }
  if (addr.empty()) net.net_set_broadcast(s);
  // The reply is compared over this length too, so kProbeReply must be as long as kProbe.
  constexpr std::size_t kLen = kProbe.size();
  for (int attempt = 0; attempt < kProbeTries; ++attempt) {
    net.net_sendto(s, kProbe.data(), kLen, *dest);
    std::uint64_t until = platform().sys->sys_tick_ms() + kProbeWaitMs;
    for (;;) {
      std::uint64_t now = platform().sys->sys_tick_ms();
      // Checked before the subtraction below, whose unsigned result would wrap once the time is
      // past. With until at 5000 and now at 4700 the wait is 300 ms, so a stray datagram does not
      // restart the full second.
      if (now >= until) break;
      const Socket socks[1] = {s};
      bool ready[1] = {false};
      int r = net.net_wait_readable(socks, static_cast<int>(until - now), ready);
      if (r < 0) break;
      if (r == 0 || !ready[0]) continue;
      char buf[64];
      PeerAddr from;
      long n = net.net_recvfrom(s, buf, sizeof buf, from);
      // Anything but the exact reply (our own probe looped back, other traffic) is passed over.
      if (n == static_cast<long>(kLen) && std::memcmp(buf, kProbeReply.data(), kLen) == 0) {
        net.net_close(s);
        return Target{net.net_addr_ip(from), net.net_addr_port(from)};
      }
    }
  }
  net.net_close(s);
  error = "no quill_nest answered the probe sent to " + to + " on UDP port " +
          std::to_string(port) + " within " + std::to_string(kProbeTries * kProbeWaitMs / 1000) +
          " s. Is it running on the PC, and does the PC's firewall let UDP port " +
          std::to_string(port) + " in? You can also name the PC with --to HOST.";
  return std::nullopt;
}

}  // namespace qn
