/*
 * Swaps and restores one atomic platform pointer; null stands for the operating system's own.
 */
#include "platform/platform.h"

#include <atomic>

namespace qn {
namespace {
std::atomic<const Platform*> g_current{nullptr};
}  // namespace

const Platform& platform() noexcept {
  const Platform* p = g_current.load(std::memory_order_acquire);
  return p ? *p : os_platform();
}

ScopedPlatform::ScopedPlatform(const Platform& p) noexcept
    : previous_(g_current.load(std::memory_order_acquire)), current_(p) {
  // Points at the member copy, so p may die first.
  g_current.store(&current_, std::memory_order_release);
}

// Nested installers must end in reverse order.
ScopedPlatform::~ScopedPlatform() { g_current.store(previous_, std::memory_order_release); }

}  // namespace qn
