/*
 * Checks that a stop handed to a StopRelay reaches the attached handler exactly once, whether
 * deliver or attach comes first and also when two threads make the calls together. The handler is
 * a plain function with no state of its own, so it counts in a global that has to be zeroed before
 * each new relay.
 */
#include "platform/posix/stop_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qn::posix {
namespace {

std::atomic<int> g_stops{0};
void count_stop(std::uint32_t control) {
  if (control == kControlStop) ++g_stops;
}

TEST(StopRelay, AStopReachesTheHandlerWhicheverComesFirst) {
  const struct {
    const char* name;
    bool stop_first;
  } cases[] = {{"stop, then register", true}, {"register, then stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_stops = 0;
    StopRelay relay;
    if (c.stop_first) relay.deliver();
    relay.attach(count_stop);
    if (!c.stop_first) relay.deliver();
    EXPECT_EQ(g_stops.load(), 1);
  }
}

// The signal waiter and the service thread race: every round, the one stop must arrive
// exactly once, whichever thread gets in first.
TEST(StopRelay, AStopDuringRegistrationIsNeverLost) {
  constexpr int kRounds = 10000;
  int lost = 0, doubled = 0;
  for (int round = 0; round < kRounds; ++round) {
    g_stops = 0;
    StopRelay relay;
    std::atomic<int> ready{0};
    auto go = [&ready] {
      ++ready;
      // Each thread spins here until both have arrived, so that deliver and attach start close
      // together.
      while (ready.load() < 2) {
      }
    };
    std::thread waiter([&] {
      go();
      relay.deliver();
    });
    go();
    relay.attach(count_stop);
    // The join makes sure deliver has returned before the count is read.
    waiter.join();
    if (g_stops == 0) ++lost;
    if (g_stops > 1) ++doubled;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}

}  // namespace
}  // namespace qn::posix
