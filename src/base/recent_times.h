// The times of the last N events of one kind, for rules such as "N within a minute".
//
// A fixed ring rather than a queue on the heap: the per-address records keep several of
// these, and a host spraying from thousands of addresses must not cost a heap block each.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qn {

template <std::size_t N>
class RecentTimes {
  static_assert(N > 0 && N < 256);

 public:
  // Remembers an event at t, forgetting the oldest once N are held.
  void push(std::uint64_t t) noexcept {
    at_[next_] = t;
    next_ = static_cast<std::uint8_t>((next_ + 1) % N);
    if (size_ < N) ++size_;
  }
  // How many of the remembered events lie less than window before now. One stamped a
  // little after now (another thread read the clock later) counts as within.
  std::size_t within(std::uint64_t now, std::uint64_t window) const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size_; ++i)
      if (now < at_[i] + window) ++n;
    return n;
  }
  // The most recent event; 0 when there is none.
  std::uint64_t newest() const noexcept { return size_ == 0 ? 0 : at_[(next_ + N - 1) % N]; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept { size_ = 0; }

 private:
  std::array<std::uint64_t, N> at_{};
  std::uint8_t next_ = 0;
  std::uint8_t size_ = 0;
};

}  // namespace qn
