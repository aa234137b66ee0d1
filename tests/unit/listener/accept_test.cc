// The listener under a burst of connects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/handshake.h"
#include "unit/listener/scripted_platform.h"
#include "wire/protocol.h"

namespace qn {
namespace {

// Every connection already queued is taken at its wake-up, at most 64 of them, and a probe
// at the same wake-up is answered all the same.
TEST_F(Listener, EveryQueuedConnectionIsTakenAtOneWakeUpUpTo64) {
  write_cfg("listen_ip = 127.0.0.1\nport = 9000\nfolder = /in\n");
  net_.datagram = "QUILL_NEST?";
  // One wake-up finds 100 queued and a probe; the next, the 36 left; then 3 more arrive.
  net_.wakes.push_back({.advance_ms = 0, .tcp = true, .udp = true, .queued = 99});
  net_.wakes.push_back({.advance_ms = 0});
  net_.wakes.push_back({.advance_ms = 0, .tcp = true, .queued = 2});
  // A failed accept ends the wake-up's accepts; the ones behind it wait for the next.
  net_.wakes.push_back(
      {.advance_ms = 0, .tcp = true, .queued = 4, .before = [&] { net_.fail_accept = true; }});
  net_.wakes.push_back({.advance_ms = 0, .before = [&] { net_.fail_accept = false; }});
  server_->run();

  EXPECT_EQ(net_.accepts_by_wake, (std::vector<int>{64, 36, 3, 1, 4, 0}));
  EXPECT_EQ(net_.replies, std::vector<std::string>{"QUILL_NEST!"});
  // The workers never ran: 16 were admitted and every further connection closed at once.
  EXPECT_EQ(sys_.threads, kMaxSessions);
  EXPECT_EQ(sessions().load(), kMaxSessions);
  EXPECT_EQ(net_.open_count(), 2 + kMaxSessions);
  // Each wait covers both sockets; the looks between accepts, the phones' socket alone.
  for (int n : net_.waited_with) EXPECT_EQ(n, 2);
  EXPECT_EQ(net_.looks, 63 + 36 + 3 + 4);
}

}  // namespace
}  // namespace qn
