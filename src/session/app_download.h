// The phone app's package, "sendling.apk" from the program directory, served over HTTP/1.0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "session/admission.h"
#include "wire/line_transport.h"

namespace qn {

constexpr std::size_t kDownloadPiece = 16 * 1024;
// What the system holds for a browser beyond what it has read: small, so that a slow
// reader's progress shows in the sends within seconds (left alone, a buffer grown to
// megabytes lets a send wait a minute for a browser that reads 32 KB/s).
constexpr int kDownloadSendBuffer = 64 * 1024;
// A download is cut when its sends have taken less than a piece in the last
// kDownloadStallMs (the system may still take a little now and then from a browser that
// reads nothing) and fewer than kDownloadFloorBytes in the last kDownloadFloorWindowMs:
// 16 KiB/s over 30 s, less what the send buffer may hold on Linux (twice the figure set) at
// one moment and not at another. One that reads 16 KB/s or more, however it pauses, is
// never cut; one that reads nothing is cut 10 s after the buffers filled.
constexpr std::uint64_t kDownloadFloorWindowMs = 30000;
constexpr std::uint64_t kDownloadFloorBytes =
    16 * 1024 * (kDownloadFloorWindowMs / 1000) - 2 * kDownloadSendBuffer;

enum class DownloadEnd { done, stalled, evicted, too_many };

// The bytes a download's sends took, in marks a second apart (each at the last send it
// counts, so bytes stay in the window as long as they may), and when it is to be cut.
class DownloadPace {
 public:
  explicit DownloadPace(std::uint64_t start_ms) noexcept : start_ms_(start_ms) {}
  void took(std::uint64_t now_ms, std::uint64_t bytes) noexcept;
  // The moment the download is cut if its sends take nothing more from now on.
  std::uint64_t cut_at() const noexcept;

 private:
  struct Mark {
    std::uint64_t at = 0;     // the last send it counts
    std::uint64_t total = 0;  // the bytes taken up to and with it
  };
  // One a second within the longer window, and the last one before it.
  static constexpr std::size_t kMarks = kDownloadFloorWindowMs / 1000 + 4;
  Mark& mark(std::size_t i) noexcept { return marks_[(first_ + i) % kMarks]; }
  const Mark& mark(std::size_t i) const noexcept { return marks_[(first_ + i) % kMarks]; }
  void drop_oldest() noexcept;
  // When the last window_ms will hold fewer than floor bytes if nothing more is taken.
  std::uint64_t due(std::uint64_t window_ms, std::uint64_t floor) const noexcept;

  std::array<Mark, kMarks> marks_{};
  std::size_t first_ = 0;  // the oldest mark kept
  std::size_t count_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t start_ms_;
  std::uint64_t newest_from_ = 0;  // when the newest mark began
};

// Reads and ignores the request line and headers (up to the stranger's deadline, which the
// reader's guard keeps), then sends the package or a 404. From the response on the
// download keeps its slot (when it has one) while it moves at the pace above, unless the
// listener gives the slot to a waiting connection (evicted). An address with
// kDownloadsPerAddress downloads going gets no answer at all (too_many): the connection
// just ends.
// gate is the table slot is in.
DownloadEnd serve_app_download(LineReader& in, Admission& gate, const std::shared_ptr<Slot>& slot,
                               Board& board);

}  // namespace qn
