#include "intake/space_reservation.h"

#include <algorithm>
#include <mutex>

#include "platform/no_destructor.h"

namespace qn {
namespace {

std::mutex& reservation_lock() {
  static NoDestructor<std::mutex> m;
  return *m;
}
std::int64_t g_outstanding = 0;  // guarded by reservation_lock()

}  // namespace

// Equality refuses: with free 1000, margin 199 and 300 outstanding, 501 bytes are refused and 500
// pass.
std::optional<SpaceReservation> SpaceReservation::take(std::optional<std::int64_t> free,
                                                       std::int64_t bytes,
                                                       std::int64_t margin) noexcept {
  std::lock_guard hold(reservation_lock());
  // The check and the reservation are one step, so two uploads never both take the last room.
  if (free && bytes + margin + g_outstanding >= *free) return std::nullopt;
  g_outstanding += bytes;
  return SpaceReservation(bytes);
}

SpaceReservation::SpaceReservation(SpaceReservation&& other) noexcept
    : wanted_(other.wanted_), left_(other.left_) {
  other.wanted_ = 0;
  other.left_ = 0;
}

SpaceReservation& SpaceReservation::operator=(SpaceReservation&& other) noexcept {
  if (this != &other) {
    release();
    wanted_ = other.wanted_;
    left_ = other.left_;
    other.wanted_ = 0;
    other.left_ = 0;
  }
  return *this;
}

SpaceReservation::~SpaceReservation() { release(); }

void SpaceReservation::release() noexcept {
  wanted_ = 0;
  if (left_ == 0) return;
  std::lock_guard hold(reservation_lock());
  g_outstanding -= left_;
  left_ = 0;
}

void SpaceReservation::consumed(std::int64_t n) noexcept {
  n = std::min(n, wanted_);
  if (n <= 0) return;
  wanted_ -= n;
  // While stalled, what is written comes out of the lead; what the lead cannot cover was
  // never reserved.
  const std::int64_t from_left = std::min(n, left_);
  if (from_left <= 0) return;
  std::lock_guard hold(reservation_lock());
  left_ -= from_left;
  g_outstanding -= from_left;
}

void SpaceReservation::stall(std::int64_t lead) noexcept {
  const std::int64_t keep = std::max<std::int64_t>(0, std::min(left_, lead));
  if (keep == left_) return;
  std::lock_guard hold(reservation_lock());
  g_outstanding -= left_ - keep;
  left_ = keep;
}

bool SpaceReservation::resume(std::optional<std::int64_t> free, std::int64_t margin) noexcept {
  if (!stalled()) return true;
  std::lock_guard hold(reservation_lock());
  // g_outstanding holds this upload's lead: what fits is checked as take() checks a new
  // upload beside the others.
  if (free && wanted_ + margin + (g_outstanding - left_) >= *free) return false;
  g_outstanding += wanted_ - left_;
  left_ = wanted_;
  return true;
}

std::int64_t SpaceReservation::outstanding() noexcept {
  std::lock_guard hold(reservation_lock());
  return g_outstanding;
}

}  // namespace qn
