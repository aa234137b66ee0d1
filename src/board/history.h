// What the board remembers over time: the bytes received in each ten seconds of the last
// quarter hour, and the saves a run before this one wrote to the log, so a restart keeps
// the page's picture without a state file of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace qn {

constexpr std::uint64_t kChartBucketMs = 10 * 1000;
constexpr std::size_t kChartBuckets = 90;  // 15 minutes

// Bytes received per ten seconds, the last kChartBuckets of them. Each cell packs the
// bucket it counts for with its bytes into one atomic, so the upload path adds without a
// lock and a cell left from an older round reads as nothing.
class ByteBuckets {
 public:
  void add(std::uint64_t now_ms, std::int64_t bytes) noexcept;
  // Oldest first; the last one is the ten seconds now_ms lies in.
  std::array<std::int64_t, kChartBuckets> series(std::uint64_t now_ms) const noexcept;
  void clear() noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kChartBuckets> cells_{};
};

// A "<phone>: saved <path> (<n> bytes)" line of the log, as placement writes it
// (saved_message, base/log_lines.h).
struct SavedLine {
  CivilTime time;
  std::string phone;
  std::string path;  // as logged: the folder, the phone's folder and the stored name
  std::int64_t size = 0;
  // An identical upload that was not stored again (already_stored_message): path is the
  // file that stands for it, and size that file's size when the line was read (0 when it
  // is gone).
  bool duplicate = false;
};

// One line of the log without its CR LF; nothing when it is not a whole saved line, or a
// whole already-stored line (a message cut at the log's limit is skipped).
std::optional<SavedLine> parse_saved_line(std::string_view line);

// A "<phone> connected from <address>" line of the log, as the handshake writes it
// (connected_message, base/log_lines.h).
struct ConnectedLine {
  CivilTime time;
  std::string phone;
  std::string address;
};
std::optional<ConnectedLine> parse_connected_line(std::string_view line);

// Seconds from a to b, both local times as the log writes them (a change of the clock for
// summer time in between is not seen).
std::int64_t civil_seconds_between(const CivilTime& a, const CivilTime& b) noexcept;

constexpr std::int64_t kRestoreWindowS = 24 * 60 * 60;
// The log is read backwards from its end, this much at most: a day of saves from many
// phones fits many times over, and a start never reads a large log whole.
constexpr std::int64_t kRestoreReadMax = 8 * 1024 * 1024;

// The saved lines of the kRestoreWindowS before now, newest first, read backwards from the
// end of the log at log_path and at most read_max bytes of it; it stops at the first line
// older than the window. Nothing when the log is missing or unreadable. whole, when given,
// says whether the log was read back to its start with every line inside the window, so
// the log before it (rotated away) may hold more of the day. connections, when given, gets
// the connected lines of the same stretch appended, newest first too.
std::vector<SavedLine> recent_saved_lines(const std::string& log_path, const CivilTime& now,
                                          std::int64_t read_max = kRestoreReadMax,
                                          bool* whole = nullptr,
                                          std::vector<ConnectedLine>* connections = nullptr);

}  // namespace qn
