#include "sender/report.h"

#include <cinttypes>
#include <cstdio>

#include "platform/platform.h"

namespace qn {
namespace {

constexpr std::uint64_t kRedrawMs = 100;  // a terminal is redrawn at most ten times a second
constexpr std::uint64_t kFlushMs = 200;   // a pipe gets its lines at least this often
constexpr std::size_t kFlushBytes = 64 * 1024;

std::string printf_string(const char* fmt, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

bool is_lead_byte(unsigned char c) { return (c & 0xC0) != 0x80; }

// Bytes of the longest prefix of text with at most max code points.
std::size_t prefix_of_code_points(std::string_view text, std::size_t max) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_lead_byte(static_cast<unsigned char>(text[i]))) {
      if (points == max) return i;
      ++points;
    }
  }
  return text.size();
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_lead_byte(static_cast<unsigned char>(c));
  return n;
}

}  // namespace

std::string format_bytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (v >= 1023.95 && unit < 4) {
    v /= 1024.0;
    ++unit;
  }
  const char* fmt = v < 9.995 ? "%.2f " : v < 99.95 ? "%.1f " : "%.0f ";
  return printf_string(fmt, v) + kUnits[unit];
}

std::string format_duration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
  else std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64, m, s);
  return buf;
}

std::string file_line(std::string_view shown, const FileResult& r) {
  std::string out(shown);
  switch (r.status) {
    case FileStatus::sent:
      out += ": sent";
      if (r.resumed_at > 0)
        out += ", resumed at " + std::to_string(r.resumed_at) + " of " + std::to_string(r.size) +
               " bytes";
      break;
    case FileStatus::already_there: out += ": already there"; break;
    case FileStatus::would_send: out += ": would send"; break;
    case FileStatus::failed: out += ": failed: " + r.reason; break;
    case FileStatus::skipped: out += ": skipped: " + r.reason; break;
  }
  return out;
}

std::string progress_line(const ProgressState& p, int columns) {
  std::string out = std::to_string(p.files_done) + "/" + std::to_string(p.files_total) +
                    " files  " + format_bytes(p.bytes_done) + " of " + format_bytes(p.bytes_total);
  // A rate needs a moment of sending behind it, or the first figures are noise.
  if (p.elapsed_ms >= 1000 && p.rate_bytes > 0) {
    double rate = static_cast<double>(p.rate_bytes) * 1000.0 / static_cast<double>(p.elapsed_ms);
    out += "  " + format_bytes(static_cast<std::int64_t>(rate)) + "/s";
    std::int64_t left = p.bytes_total - p.bytes_done;
    if (left > 0)
      out += "  ETA " +
             format_duration(static_cast<std::int64_t>(static_cast<double>(left) / rate + 0.5));
  }
  if (!p.current.empty()) out += "  " + p.current;
  std::size_t max = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  out.resize(prefix_of_code_points(out, max));
  return out;
}

std::string summary_line(const Totals& t, bool dry_run) {
  std::string out;
  if (dry_run) out = "would send " + std::to_string(t.would_send);
  else out = "sent " + std::to_string(t.sent);
  out +=
      ", already there " + std::to_string(t.already_there) + ", failed " + std::to_string(t.failed);
  if (t.skipped > 0) out += " (skipped " + std::to_string(t.skipped) + ")";
  if (dry_run) return out + "; " + format_bytes(t.bytes) + " to send";
  return out + "; " + format_bytes(t.bytes) + " in " + format_duration((t.elapsed_ms + 500) / 1000);
}

Reporter::Reporter(std::optional<int> columns, int files_total, std::int64_t bytes_total)
    : columns_(columns), start_ms_(platform().sys->sys_tick_ms()) {
  progress_.files_total = files_total;
  progress_.bytes_total = bytes_total;
  last_flush_ms_ = start_ms_;
}

void Reporter::expect(int files, std::int64_t bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  progress_.files_total += files;
  progress_.bytes_total += bytes;
  redraw_locked(false);
}

void Reporter::file_started(std::string_view shown) {
  std::lock_guard<std::mutex> hold(mu_);
  auto slash = shown.find_last_of("/\\");
  progress_.current =
      std::string(slash == std::string_view::npos ? shown : shown.substr(slash + 1));
  redraw_locked(false);
}

void Reporter::bytes_sent(std::int64_t n) {
  std::lock_guard<std::mutex> hold(mu_);
  totals_.bytes += n;
  progress_.bytes_done += n;
  progress_.rate_bytes += n;
  redraw_locked(false);
  if (!pending_.empty() && platform().sys->sys_tick_ms() - last_flush_ms_ >= kFlushMs)
    flush_locked();
}

void Reporter::file_done(std::string_view shown, const FileResult& r) {
  std::lock_guard<std::mutex> hold(mu_);
  ++progress_.files_done;
  switch (r.status) {
    case FileStatus::sent:
      ++totals_.sent;
      // The bytes the PC already held count as done without having been sent.
      progress_.bytes_done += r.resumed_at;
      break;
    case FileStatus::already_there:
      ++totals_.already_there;
      progress_.bytes_done += r.size;
      break;
    case FileStatus::would_send:
      ++totals_.would_send;
      totals_.bytes += r.size;
      break;
    case FileStatus::failed: ++totals_.failed; break;
    case FileStatus::skipped: ++totals_.skipped; break;
  }
  // On a terminal only what needs the user's attention gets a line of its own.
  bool line = !columns_ || r.status == FileStatus::failed || r.status == FileStatus::skipped;
  if (line) write_locked(file_line(shown, r) + "\n");
  redraw_locked(line);
}

Totals Reporter::finish(bool dry_run) {
  std::lock_guard<std::mutex> hold(mu_);
  totals_.elapsed_ms = static_cast<std::int64_t>(platform().sys->sys_tick_ms() - start_ms_);
  wipe_locked();
  pending_ += summary_line(totals_, dry_run) + "\n";
  flush_locked();
  return totals_;
}

void Reporter::write_locked(std::string_view text) {
  // The progress line goes first; the redraw puts it back under the new line.
  wipe_locked();
  pending_ += text;
  std::uint64_t now = platform().sys->sys_tick_ms();
  if (pending_.size() >= kFlushBytes || now - last_flush_ms_ >= kFlushMs) flush_locked();
}

void Reporter::wipe_locked() {
  if (!columns_ || drawn_ == 0) return;
  pending_ += '\r';
  pending_.append(drawn_, ' ');
  pending_ += '\r';
  drawn_ = 0;
}

void Reporter::redraw_locked(bool force) {
  if (!columns_) return;
  std::uint64_t now = platform().sys->sys_tick_ms();
  if (!force && now - last_draw_ms_ < kRedrawMs) return;
  last_draw_ms_ = now;
  progress_.elapsed_ms = static_cast<std::int64_t>(now - start_ms_);
  std::string line = progress_line(progress_, *columns_);
  std::size_t width = code_points(line);
  pending_ += '\r';
  pending_ += line;
  if (width < drawn_) {
    pending_.append(drawn_ - width, ' ');
    pending_ += '\r';
    pending_ += line;
  }
  drawn_ = width;
  flush_locked();
}

void Reporter::flush_locked() {
  if (pending_.empty()) return;
  platform().sys->sys_write(StdStream::out, pending_);
  pending_.clear();
  last_flush_ms_ = platform().sys->sys_tick_ms();
}

}  // namespace qn
