/*
 * Keeps the two kinds of memory behind the status page's picture. ByteBuckets is a ring of atomic
 * cells: add puts bytes into the cell the time maps to, and series reads the ring back in time
 * order, taking a cell only when its tag matches the bucket asked for, so nothing has to be wiped
 * as time moves on. The rest works on log text: recent_saved_lines walks the file back from its
 * end, cuts it into lines and hands them to the parse functions until one falls outside the
 * window.
 */
#include "board/history.h"

#include <algorithm>
#include <new>

#include "base/civil_date.h"
#include "base/log_lines.h"
#include "platform/platform.h"

namespace qn {
namespace {

// A cell: the bucket's number (its low 24 bits: five years of ten seconds) above its bytes.
constexpr int kByteBits = 40;
constexpr std::uint64_t kByteMask = (std::uint64_t{1} << kByteBits) - 1;
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << (64 - kByteBits)) - 1;

std::uint64_t tag_of(std::uint64_t bucket) { return bucket & kTagMask; }

constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kStampLen = 19;  // "YYYY-MM-DD hh:mm:ss"

// No overflow check: line_time passes two or four characters. out is left alone unless the whole
// text is digits.
bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The stamp a log line starts with, followed by its two blanks.
std::optional<CivilTime> line_time(std::string_view line) {
  if (line.size() < kStampLen + 2 || line.substr(kStampLen, 2) != "  ") return std::nullopt;
  if (line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' || line[16] != ':')
    return std::nullopt;
  CivilTime t;
  if (!digits(line.substr(0, 4), t.year) || !digits(line.substr(5, 2), t.month) ||
      !digits(line.substr(8, 2), t.day) || !digits(line.substr(11, 2), t.hour) ||
      !digits(line.substr(14, 2), t.minute) || !digits(line.substr(17, 2), t.second))
    return std::nullopt;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) return std::nullopt;
  return t;
}

// Counts each day as 86400 seconds, so only the difference of two results has a meaning: 00:00:10
// is 20 seconds after 23:59:50 of the day before.
std::int64_t civil_seconds(const CivilTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace

void ByteBuckets::add(std::uint64_t now_ms, std::int64_t bytes) noexcept {
  if (bytes <= 0) return;
  const std::uint64_t bucket = now_ms / kChartBucketMs;
  // With now_ms 905000 the bucket is 90, which lands in cell 0; if that cell still holds bucket 0,
  // its tag differs and the old bytes are dropped below instead of being added to.
  std::atomic<std::uint64_t>& cell = cells_[bucket % kChartBuckets];
  const std::uint64_t tag = tag_of(bucket) << kByteBits;
  std::uint64_t old = cell.load(std::memory_order_relaxed);
  // A failed exchange loads the cell's current value into old, so the next round recomputes held
  // from it and a concurrent add is not lost.
  for (;;) {
    std::uint64_t held = (old & ~kByteMask) == tag ? old & kByteMask : 0;
    // Capped at 2^40 - 1, since a carry out of the low 40 bits would change the tag. The sum
    // itself fits in 64 bits.
    held = std::min<std::uint64_t>(kByteMask, held + static_cast<std::uint64_t>(bytes));
    if (cell.compare_exchange_weak(old, tag | held, std::memory_order_relaxed)) return;
  }
}

std::array<std::int64_t, kChartBuckets> ByteBuckets::series(std::uint64_t now_ms) const noexcept {
  std::array<std::int64_t, kChartBuckets> out{};
  const std::uint64_t last = now_ms / kChartBucketMs;
  for (std::size_t i = 0; i < kChartBuckets; ++i) {
    const std::uint64_t back = kChartBuckets - 1 - i;
    // Both are unsigned, so last - back would wrap. At now_ms 25000 last is 2, and just the final
    // three entries have a bucket.
    if (back > last) continue;  // before the clock's start
    const std::uint64_t bucket = last - back;
    const std::uint64_t v = cells_[bucket % kChartBuckets].load(std::memory_order_relaxed);
    if ((v >> kByteBits) == tag_of(bucket)) out[i] = static_cast<std::int64_t>(v & kByteMask);
  }
  return out;
}

void ByteBuckets::clear() noexcept {
  for (auto& c : cells_) c.store(0, std::memory_order_relaxed);
}

std::optional<SavedLine> parse_saved_line(std::string_view line) {
  const std::optional<CivilTime> t = line_time(line);
  if (!t) return std::nullopt;
  const std::string_view message = line.substr(kStampLen + 2);
  const std::optional<SavedMessage> m = parse_saved_message(message);
  if (!m) {
    const std::optional<AlreadyStoredMessage> a = parse_already_stored_message(message);
    if (!a) return std::nullopt;
    SavedLine out;
    out.time = *t;
    out.phone = a->phone;
    out.path = a->path;
    out.duplicate = true;
    // Identical bytes: the file that stayed has the upload's size.
    const std::optional<EntryInfo> info = platform().fs->fs_stat(out.path);
    if (info && info->kind == EntryKind::file) out.size = info->size;
    return out;
  }
  SavedLine out;
  out.time = *t;
  out.phone = m->phone;
  out.path = m->path;
  out.size = m->size;
  return out;
}

std::optional<ConnectedLine> parse_connected_line(std::string_view line) {
  const std::optional<CivilTime> t = line_time(line);
  if (!t) return std::nullopt;
  const std::optional<ConnectedMessage> m = parse_connected_message(line.substr(kStampLen + 2));
  if (!m || m->address.empty()) return std::nullopt;
  return ConnectedLine{*t, std::string(m->phone), std::string(m->address)};
}

std::int64_t civil_seconds_between(const CivilTime& a, const CivilTime& b) noexcept {
  return civil_seconds(b) - civil_seconds(a);
}

std::vector<SavedLine> recent_saved_lines(const std::string& log_path, const CivilTime& now,
                                          std::int64_t read_max, bool* whole,
                                          std::vector<ConnectedLine>* connections) {
  std::vector<SavedLine> out;
  if (whole) *whole = false;
  if (log_path.empty()) return out;
  Fs& fs = *platform().fs;
  File f = fs.fs_open_read(log_path);
  if (!f.valid()) return out;
  try {
    const std::int64_t size = fs.fs_size(f).value_or(0);
    const std::int64_t floor = size > read_max ? size - read_max : 0;
    std::int64_t pos = size;
    std::string data;   // what is read and not yet split: a line's start and all after it
    bool first = true;  // the bytes after the last LF may be a line still being written
    bool done = false;
    std::vector<char> piece(kReadPiece);
    // One whole line, newest first; false once the window is left behind.
    auto take = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::optional<CivilTime> t = line_time(line);
      if (!t) return true;  // a line the log's writer never made: look further back
      // Checked before the line is parsed, so the first one past the window ends the walk. A line
      // exactly 24 hours old is still taken.
      if (civil_seconds_between(*t, now) > kRestoreWindowS) return false;
      if (std::optional<SavedLine> s = parse_saved_line(line)) {
        out.push_back(std::move(*s));
      } else if (connections) {
        if (std::optional<ConnectedLine> c = parse_connected_line(line)) {
          connections->push_back(std::move(*c));
        }
      }
      return true;
    };
    while (!done && pos > floor) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kReadPiece), pos - floor));
      pos -= static_cast<std::int64_t>(n);
      if (!fs.fs_seek(f, pos).ok()) break;
      std::size_t got = 0;
      while (got < n) {
        const IoResult r = fs.fs_read(f, piece.data() + got, n - got);
        if (!r.status.ok() || r.bytes == 0) break;
        got += r.bytes;
      }
      if (got < n) break;  // the log shrank or failed under us: keep what was found
      // Goes in front of what the last round left over, so a line split between two pieces is
      // whole again before it is cut out.
      data.insert(0, piece.data(), n);
      std::size_t end = data.size();
      while (end > 0) {
        // For "A\nB\n" the LF at 3 just clears first, the one at 1 yields B, and A stays in data
        // until the next piece, or the take after the loop, completes it.
        const std::size_t lf = data.rfind('\n', end - 1);
        if (lf == std::string::npos) break;
        if (!first && !take(std::string_view(data).substr(lf + 1, end - lf - 1))) {
          done = true;
          break;
        }
        first = false;
        end = lf;
      }
      data.resize(end);
    }
    // The log's first line has no LF before it.
    if (!done && pos == 0 && !first && !data.empty()) done = !take(data);
    // Stays false when read_max ended the walk: a 10 MiB log read with a limit of 8 MiB stops at
    // pos 2 MiB.
    if (whole) *whole = !done && pos == 0;
  } catch (const std::bad_alloc&) {
    // No memory: what was found so far is what the page gets back.
  }
  fs.fs_close(f);
  return out;
}

}  // namespace qn
