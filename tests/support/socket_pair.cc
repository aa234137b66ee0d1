/*
 * Connects two sockets within one thread: a short-lived listener takes a port from the system, the
 * client connects, and the accepted socket becomes the server side. Every call goes through
 * os_platform().
 */
#include "support/socket_pair.h"

namespace qn::test {

SocketPair make_socket_pair() {
  Net& net = *os_platform().net;
  net.net_startup();
  SocketPair p;
  Socket listener = net.net_socket(SockKind::stream);
  if (!listener.valid()) return p;
  // Port 0 lets the system pick a free port, which net_local_port then reads back.
  if (net.net_bind(listener, "127.0.0.1", 0).ok() && net.net_listen(listener, 1).ok()) {
    int port = net.net_local_port(listener);
    Socket client = net.net_socket(SockKind::stream);
    if (port > 0 && client.valid() && net.net_connect(client, "127.0.0.1", port).ok()) {
      p.server = net.net_accept(listener);
      p.client = client;
    } else {
      net.net_close(client);
    }
  }
  net.net_close(listener);
  // If accept failed, the connected client is closed too, so a caller gets either two valid
  // sockets or none.
  if (!p.server.valid()) {
    net.net_close(p.client);
    p.client = Socket{};
  }
  return p;
}

void close_pair(SocketPair& p) {
  Net& net = *os_platform().net;
  if (p.server.valid()) net.net_close(p.server);
  if (p.client.valid()) net.net_close(p.client);
  p = SocketPair{};
}

void send_and_close(Socket client, const std::string& data) {
  Net& net = *os_platform().net;
  std::size_t done = 0;
  while (done < data.size()) {
    long n = net.net_send(client, data.data() + done, data.size() - done);
    if (n <= 0) break;
    // A send may take only part of the data; the next one starts after it.
    done += static_cast<std::size_t>(n);
  }
  net.net_shutdown_send(client);
}

std::string read_to_end(Socket s) {
  std::string out;
  char buf[4096];
  for (;;) {
    long n = os_platform().net->net_recv(s, buf, sizeof buf, false);
    // An error ends the loop just as the peer's end does, and what had arrived is returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace qn::test
