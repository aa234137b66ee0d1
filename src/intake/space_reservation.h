// Free space promised to the uploads in progress, so that uploads started together cannot
// each pass the free-space check and then together fill the disk.
#pragma once

#include <cstdint>
#include <optional>

namespace qn {

class SpaceReservation {
 public:
  // Reserves bytes for one upload when free (nothing: not known) exceeds them plus margin
  // plus what the other uploads of this process still expect; else refuses (nothing). An
  // unknown free space reserves without a check. Thread-safe.
  static std::optional<SpaceReservation> take(std::optional<std::int64_t> free, std::int64_t bytes,
                                              std::int64_t margin) noexcept;

  SpaceReservation(SpaceReservation&& other) noexcept;
  SpaceReservation& operator=(SpaceReservation&& other) noexcept;
  SpaceReservation(const SpaceReservation&) = delete;
  ~SpaceReservation();  // releases what is left

  // n reserved bytes are now on the disk, where the free space already shows them.
  void consumed(std::int64_t n) noexcept;

  // The upload has stalled: of the bytes it still expects, only lead stay reserved, so an
  // offer that sends nothing cannot keep the disk from others. What it wrote is on the disk
  // and counted there.
  void stall(std::int64_t lead) noexcept;
  // Whether fewer bytes are reserved than the upload still expects.
  bool stalled() const noexcept { return left_ < wanted_; }
  // What the upload still expects beyond what is reserved for it.
  std::int64_t unreserved() const noexcept { return wanted_ - left_; }
  // The upload moves again: reserves all it still expects once more when that fits as
  // take() would have it; else keeps the lead and gives false.
  bool resume(std::optional<std::int64_t> free, std::int64_t margin) noexcept;

  // What all uploads of the process still expect.
  static std::int64_t outstanding() noexcept;

 private:
  explicit SpaceReservation(std::int64_t bytes) noexcept : wanted_(bytes), left_(bytes) {}
  void release() noexcept;
  std::int64_t wanted_;  // bytes the upload still expects to write
  std::int64_t left_;    // of them, the bytes reserved
};

}  // namespace qn
