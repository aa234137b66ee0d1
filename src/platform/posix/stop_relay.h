// Hands a stop request from the signal waiter to the control handler, which may register
// only after the request arrived.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/service.h"

namespace qn::posix {

class StopRelay {
 public:
  using Ctrl = void (*)(std::uint32_t);

  // A stop: to the handler when one is registered, else kept for it.
  void deliver() noexcept {
    Ctrl ctrl = nullptr;
    {
      // The handler and the pending mark change together, so a stop arriving while the
      // handler registers is either seen by it or delivered to it, never lost.
      std::lock_guard hold(mu_);
      ctrl = ctrl_;
      if (!ctrl) pending_ = true;
    }
    if (ctrl) ctrl(kControlStop);
  }

  // Registers ctrl and hands it a stop that arrived before.
  void attach(Ctrl ctrl) noexcept {
    bool pending = false;
    {
      std::lock_guard hold(mu_);
      ctrl_ = ctrl;
      pending = pending_;
      pending_ = false;
    }
    if (pending && ctrl) ctrl(kControlStop);
  }

 private:
  std::mutex mu_;
  Ctrl ctrl_ = nullptr;
  bool pending_ = false;
};

}  // namespace qn::posix
