// The real system with a monotonic clock a test moves, for the waits of the upload: its
// ticks are the real ones plus an offset, and with skip_sleeps a sleep moves the clock by
// its length instead of taking it (a real millisecond goes by, so other threads run).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/forwarding.h"

namespace qn::test {

class TestClock final : public ForwardingSys {
 public:
  explicit TestClock(Sys& real) : ForwardingSys(real) {}

  std::atomic<std::uint64_t> offset_ms{0};
  std::atomic<bool> skip_sleeps{false};

  std::uint64_t sys_tick_ms() noexcept override {
    return ForwardingSys::sys_tick_ms() + offset_ms.load();
  }
  void sys_sleep_ms(int ms) noexcept override {
    if (!skip_sleeps.load()) return ForwardingSys::sys_sleep_ms(ms);
    offset_ms += static_cast<std::uint64_t>(ms);
    ForwardingSys::sys_sleep_ms(1);
  }
};

}  // namespace qn::test
