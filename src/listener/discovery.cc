#include "listener/discovery.h"

#include <cstring>

#include "board/board.h"
#include "platform/platform.h"

namespace qn {

void serve_discovery(Socket udp, Board& board) {
  Net& net = *platform().net;
  char buf[kDatagramBuffer];
  PeerAddr from;
  // A datagram larger than the buffer comes back as an error and is dropped with the rest.
  long n = net.net_recvfrom(udp, buf, sizeof buf, from);
  if (n != static_cast<long>(kProbe.size()) ||
      std::memcmp(buf, kProbe.data(), kProbe.size()) != 0) {
    return;
  }
  net.net_sendto(udp, kProbeReply.data(), kProbeReply.size(), from);
  // The page tells why phones that find the PC do not connect: a firewall that lets probes
  // in but not connections, or a listen_ip the sender cannot reach.
  status_note_probe(board, net.net_addr_ip(from));
}

}  // namespace qn
