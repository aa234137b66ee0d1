// A connected TCP pair on 127.0.0.1 made through the operating system's own socket calls
// (whatever double a test installed), and a socket double that can take only a few bytes
// per send or refuse sends.
#pragma once

#include <cstddef>
#include <string>

#include "platform/forwarding.h"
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
class LimitedSendNet : public ForwardingNet {
 public:
  explicit LimitedSendNet(Net& real) : ForwardingNet(real) {}
  std::size_t max_send = static_cast<std::size_t>(-1);
  int sends_left = -1;  // negative: unlimited
  int send_calls = 0;

  long net_send(Socket s, const void* b, std::size_t n) noexcept override {
    ++send_calls;
    if (sends_left == 0) return -1;
    if (sends_left > 0) --sends_left;
    return ForwardingNet::net_send(s, b, n < max_send ? n : max_send);
  }
};

}  // namespace qn::test
