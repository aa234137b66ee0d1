// A connected TCP pair on 127.0.0.1 made through the operating system's own socket calls
// (whatever double a test installed), and a socket double that can take only a few bytes
// per send or refuse sends.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace qn::test {

struct SocketPair {
  Socket server;  // the accepted side: what a session worker owns
  Socket client;  // the phone's or browser's side
};

// Both invalid when the pair cannot be made.
SocketPair make_socket_pair();
void close_pair(SocketPair& p);

// Sends all of data from the client and then ends its sending side.
void send_and_close(Socket client, const std::string& data);
// Everything the peer sends until it ends its side.
std::string read_to_end(Socket s);

// Forwards to the real socket layer; net_send takes at most max_send bytes per call and,
// once sends_left reaches 0, fails.
class LimitedSendNet : public Net {
 public:
  explicit LimitedSendNet(Net& real) : real_(real) {}
  std::size_t max_send = static_cast<std::size_t>(-1);
  int sends_left = -1;  // negative: unlimited
  int send_calls = 0;

  void net_startup() noexcept override { real_.net_startup(); }
  Socket net_socket(SockKind k) noexcept override { return real_.net_socket(k); }
  void net_set_listen_options(Socket s, SockKind k) noexcept override {
    real_.net_set_listen_options(s, k);
  }
  Status net_bind(Socket s, const std::string& ip, int port) noexcept override {
    return real_.net_bind(s, ip, port);
  }
  Status net_listen(Socket s, int backlog) noexcept override { return real_.net_listen(s, backlog); }
  Status net_connect(Socket s, const std::string& ip, int port) noexcept override {
    return real_.net_connect(s, ip, port);
  }
  int net_wait_readable(std::span<const Socket> socks, int ms, std::span<bool> ready) noexcept override {
    return real_.net_wait_readable(socks, ms, ready);
  }
  Socket net_accept(Socket l) noexcept override { return real_.net_accept(l); }
  long net_recvfrom(Socket s, void* b, std::size_t cap, PeerAddr& from) noexcept override {
    return real_.net_recvfrom(s, b, cap, from);
  }
  void net_sendto(Socket s, const void* b, std::size_t n, const PeerAddr& to) noexcept override {
    real_.net_sendto(s, b, n, to);
  }
  void net_set_timeouts(Socket s, int ms) noexcept override { real_.net_set_timeouts(s, ms); }
  std::optional<std::string> net_peer_ip(Socket s) noexcept override { return real_.net_peer_ip(s); }
  long net_recv(Socket s, void* b, std::size_t n, bool peek) noexcept override {
    return real_.net_recv(s, b, n, peek);
  }
  long net_send(Socket s, const void* b, std::size_t n) noexcept override {
    ++send_calls;
    if (sends_left == 0) return -1;
    if (sends_left > 0) --sends_left;
    return real_.net_send(s, b, n < max_send ? n : max_send);
  }
  int net_local_port(Socket s) noexcept override { return real_.net_local_port(s); }
  void net_shutdown_send(Socket s) noexcept override { real_.net_shutdown_send(s); }
  void net_close(Socket s) noexcept override { real_.net_close(s); }

 private:
  Net& real_;
};

}  // namespace qn::test
