/*
 * Keeps one process-wide sum of bytes still expected by uploads, equal to the left_ values of the
 * live reservations together. take() adds to it, consumed() moves written bytes out, and
 * release(), run by destruction and move assignment, returns the rest.
 */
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

SpaceReservation::SpaceReservation(SpaceReservation&& other) noexcept : left_(other.left_) {
  // Leaves the source's release() nothing to subtract; otherwise the same bytes would leave the
  // sum twice.
  other.left_ = 0;
}

SpaceReservation& SpaceReservation::operator=(SpaceReservation&& other) noexcept {
  if (this != &other) {
    release();
    left_ = other.left_;
    other.left_ = 0;
  }
  return *this;
}

SpaceReservation::~SpaceReservation() { release(); }

void SpaceReservation::release() noexcept {
  if (left_ == 0) return;
  std::lock_guard hold(reservation_lock());
  g_outstanding -= left_;
  left_ = 0;
}

void SpaceReservation::consumed(std::int64_t n) noexcept {
  // Clamped so that an excess report cannot eat into other uploads' shares.
  n = std::min(n, left_);
  if (n <= 0) return;
  std::lock_guard hold(reservation_lock());
  left_ -= n;
  g_outstanding -= n;
}

std::int64_t SpaceReservation::outstanding() noexcept {
  std::lock_guard hold(reservation_lock());
  return g_outstanding;
}

}  // namespace qn
