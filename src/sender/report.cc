#include "sender/report.h"

#include <cinttypes>
#include <cstdio>

#include "base/utf.h"
#include "platform/platform.h"

namespace qn {
namespace {

constexpr std::uint64_t kRedrawMs = 100;  // a terminal is redrawn at most ten times a second
constexpr std::uint64_t kFlushMs = 200;   // a pipe gets its lines at least this often
constexpr std::size_t kFlushBytes = 64 * 1024;

// fmt must hold exactly one conversion for a double; output beyond 31 characters is cut.
std::string printf_string(const char* fmt, double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Bytes of the form 10xxxxxx continue a UTF-8 sequence. Any other byte starts a code point, so
// counting these counts code points.
bool is_lead_byte(unsigned char c) { return (c & 0xC0) != 0x80; }

// Bytes of the longest prefix of text with at most max code points.
std::size_t prefix_of_code_points(std::string_view text, std::size_t max) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_lead_byte(static_cast<unsigned char>(text[i]))) {
      // Returns at the start of the point that would be one too many, so the continuation bytes of
      // the last one kept stay with it: "aéb" with max 2 gives 3 bytes.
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
  // The limits sit where rounding would add a digit: 9.995 would print as 10.00, so it moves to
  // one decimal, and 99.95 moves to none. 1536 bytes become 1.5 and print as "1.50 KiB".
  const char* fmt = v < 9.995 ? "%.2f " : v < 99.95 ? "%.1f " : "%.0f ";
  return printf_string(fmt, v) + kUnits[unit];
}

std::string format_duration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  // 3725 seconds give h 1, m 62 % 60 = 2 and s 5, so "1:02:05"; 65 seconds give "1:05". A negative
  // value was raised to 0 above.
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
        out += ", resumed at " + format_bytes(r.resumed_at) + " of " + format_bytes(r.size);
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
    // The rate uses rate_bytes, the bytes really sent, while bytes_done also counts what the PC
    // already held; using that would inflate the speed after a resume. 5000000 bytes in 2000 ms
    // give 2500000 a second, and 6000000 left give 2.4 + 0.5, cut to 2 seconds: "ETA 0:02".
    double rate = static_cast<double>(p.rate_bytes) * 1000.0 / static_cast<double>(p.elapsed_ms);
    out += "  " + format_bytes(static_cast<std::int64_t>(rate)) + "/s";
    std::int64_t left = p.bytes_total - p.bytes_done;
    if (left > 0)
      out += "  ETA " +
             format_duration(static_cast<std::int64_t>(static_cast<double>(left) / rate + 0.5));
  }
  if (!p.current.empty()) out += "  " + p.current;
  // One column stays free, because a terminal may wrap when the last one is filled, and "\r" would
  // then return to the wrong row. With 80 columns the line has at most 79 code points; with 1 or
  // fewer it is empty.
  std::size_t max = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  out.resize(prefix_of_code_points(out, max));
  return out;
}

std::string summary_line(const Totals& t, bool dry_run) {
  std::string out;
  if (dry_run) out = "would send " + std::to_string(t.would_send);
  else out = "sent " + std::to_string(t.sent);
  out += ", already there " + std::to_string(t.already_there);
  if (t.refused > 0) out += ", refused " + std::to_string(t.refused);
  out += ", failed " + std::to_string(t.failed);
  if (t.skipped > 0) out += " (skipped " + std::to_string(t.skipped) + ")";
  if (dry_run) return out + "; " + format_bytes(t.bytes) + " to send";
  return out + "; " + format_bytes(t.bytes) + " in " + format_duration((t.elapsed_ms + 500) / 1000);
}

std::string interrupted_line(const Totals& t, int not_sent, bool dry_run) {
  std::string out = "interrupted: ";
  if (dry_run) out += "would send " + std::to_string(t.would_send);
  else out += "sent " + std::to_string(t.sent);
  out += ", already there " + std::to_string(t.already_there) + ", not sent " +
         std::to_string(not_sent);
  if (dry_run) return out;
  return out + "; " + format_bytes(t.bytes) + " in " + format_duration((t.elapsed_ms + 500) / 1000);
}

std::string json_string(std::string_view text) {
  const std::u16string units = utf8_to_utf16_lenient(text);
  std::string out = "\"";
  std::size_t plain_from = 0;  // units since the last escape, written as UTF-8 in one go
  const auto flush_plain = [&](std::size_t to) {
    if (to > plain_from)
      out += utf16_to_utf8(std::u16string_view(units).substr(plain_from, to - plain_from));
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    const char* named = u == '"'    ? "\\\""
                        : u == '\\' ? "\\\\"
                        : u == '\n' ? "\\n"
                        : u == '\r' ? "\\r"
                        : u == '\t' ? "\\t"
                        : u == '\b' ? "\\b"
                        : u == '\f' ? "\\f"
                                    : nullptr;
    // JSON itself demands escapes below 0x20 only. DEL and the C1 controls could act on a
    // terminal, and U+2028 and U+2029 count as line ends for some readers, which would break one
    // object per line.
    const bool control = u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
    if (!named && !control) continue;
    flush_plain(i);
    plain_from = i + 1;
    if (named) {
      out += named;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
      out += buf;
    }
  }
  flush_plain(units.size());
  out += '"';
  return out;
}

namespace {

const char* status_name(FileStatus s) {
  switch (s) {
    case FileStatus::sent: return "sent";
    case FileStatus::already_there: return "already_there";
    case FileStatus::would_send: return "would_send";
    case FileStatus::failed: return "failed";
    case FileStatus::skipped: return "skipped";
  }
  // Reached only by a value outside the enum; a new status needs its own case above, or it would
  // be reported as failed.
  return "failed";
}

// Writes the comma first, so the object must already have a member. name goes in unescaped and has
// to be a plain literal.
void add_number(std::string& out, const char* name, std::int64_t v) {
  out.append(",\"").append(name).append("\":").append(std::to_string(v));
}

void add_flag(std::string& out, const char* name, bool v) {
  out.append(",\"").append(name).append("\":").append(v ? "true" : "false");
}

}  // namespace

std::string file_json(std::string_view path, const FileResult& r) {
  std::string out = "{\"type\":\"file\",\"path\":";
  out += json_string(path);
  // JSON text cannot carry bytes that are not UTF-8, so for such a path the hex gives a reader the
  // exact name. Each byte becomes two digits, high half first: 0xE9 is "e9".
  if (!utf8_well_formed(path)) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += ",\"path_hex\":\"";
    for (unsigned char c : path) out.append(1, kHex[c >> 4]).append(1, kHex[c & 15]);
    out += '"';
  }
  out.append(",\"status\":\"").append(status_name(r.status)).append("\"");
  add_number(out, "size", r.size);
  if (r.status == FileStatus::sent && r.resumed_at > 0) add_number(out, "resumed_at", r.resumed_at);
  if (r.status == FileStatus::failed || r.status == FileStatus::skipped)
    out.append(",\"reason\":").append(json_string(r.reason));
  out += '}';
  return out;
}

std::string summary_json(const RunSummary& s) {
  const Totals& t = s.totals;
  std::string out = "{\"type\":\"summary\"";
  add_number(out, "sent", t.sent);
  add_number(out, "already_there", t.already_there);
  add_number(out, "would_send", t.would_send);
  add_number(out, "failed", t.failed);
  add_number(out, "skipped", t.skipped);
  if (t.refused > 0) add_number(out, "refused", t.refused);
  add_number(out, "not_sent", s.not_sent);
  add_number(out, "bytes", t.bytes);
  add_number(out, "elapsed_ms", t.elapsed_ms);
  add_flag(out, "dry_run", s.dry_run);
  add_flag(out, "interrupted", s.interrupted);
  if (!s.error.empty()) out.append(",\"error\":").append(json_string(s.error));
  out += '}';
  return out;
}

std::string error_in_words(std::uint32_t code) {
  Sys& sys = *platform().sys;
  std::string words = sys.sys_error_words(code);
  // With no words for the code, the bare text stands alone, without brackets.
  if (words.empty()) return sys.sys_error_text(code);
  return words.append(" (").append(sys.sys_error_text(code)).append(")");
}

Reporter::Reporter(std::optional<int> columns, int files_total, std::int64_t bytes_total,
                   OutputMode mode)
    : columns_(columns), mode_(mode), start_ms_(platform().sys->sys_tick_ms()) {
  progress_.files_total = files_total;
  progress_.bytes_total = bytes_total;
  // The first lines to a pipe thus wait for kFlushMs too, counted from the start of the run.
  last_flush_ms_ = start_ms_;
}

// Totals may grow while files are already being reported, so the figures after the "/" and the ETA
// can go up during a run.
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
  // During a long file no file_done comes along to flush, so finished lines held in pending_ would
  // stay unseen; the data flow itself drives them out.
  if (!pending_.empty() && platform().sys->sys_tick_ms() - last_flush_ms_ >= kFlushMs)
    flush_locked();
}

void Reporter::file_done(std::string_view shown, const FileResult& r) {
  std::lock_guard<std::mutex> hold(mu_);
  // Once the summary is out, a late result must neither add a line below it nor change the totals
  // it gave.
  if (closed_) return;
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
  if (mode_ == OutputMode::json) {
    write_locked(file_json(shown, r) + "\n");
    return;
  }
  // On a terminal, and when asked to be quiet, only what needs the user's attention gets a
  // line of its own.
  const bool attention = r.status == FileStatus::failed || r.status == FileStatus::skipped;
  const bool line = attention || (mode_ == OutputMode::normal && !columns_);
  if (line) write_locked(file_line(shown, r) + "\n");
  // Forced after a line, because write_locked wiped the progress line and the kRedrawMs limit
  // could otherwise leave it missing.
  redraw_locked(line);
}

RunSummary Reporter::summary_locked(bool dry_run) const {
  RunSummary s;
  s.totals = totals_;
  s.dry_run = dry_run;
  const int settled = totals_.sent + totals_.already_there + totals_.would_send;
  // Counts whatever has not settled: failed files and those never reached alike. With 10 files, 3
  // sent and 2 already there, it is 5. The test keeps it at 0 when more files have settled than
  // were announced.
  s.not_sent = progress_.files_total > settled ? progress_.files_total - settled : 0;
  return s;
}

void Reporter::close_locked(bool dry_run, std::string_view error, bool summary_text) {
  // Must be set before summary_locked, which copies totals_.
  totals_.elapsed_ms = static_cast<std::int64_t>(platform().sys->sys_tick_ms() - start_ms_);
  wipe_locked();
  // JSON mode gets its summary object even from abandon, so a reader of the stream still finds an
  // end and the error; summary_text governs normal mode alone.
  if (mode_ == OutputMode::json) {
    RunSummary s = summary_locked(dry_run);
    s.error = std::string(error);
    pending_ += summary_json(s) + "\n";
  } else if (mode_ == OutputMode::normal && summary_text) {
    pending_ += summary_line(totals_, dry_run) + "\n";
  }
  flush_locked();
  closed_ = true;
}

void Reporter::refuse_unsettled() {
  std::lock_guard<std::mutex> hold(mu_);
  const int settled =
      totals_.sent + totals_.already_there + totals_.would_send + totals_.failed + totals_.skipped;
  totals_.refused = progress_.files_total > settled ? progress_.files_total - settled : 0;
}

Totals Reporter::finish(bool dry_run, std::string_view error) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!closed_) close_locked(dry_run, error, /*summary_text=*/true);
  return totals_;
}

void Reporter::abandon(bool dry_run, std::string_view error) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!closed_) close_locked(dry_run, error, /*summary_text=*/false);
}

// Returns true to the caller that closed the report and false when it was closed already, so an
// interrupt that arrives after the summary can be told apart. The plain line is written in quiet
// mode as well.
bool Reporter::interrupt(bool dry_run) {
  std::lock_guard<std::mutex> hold(mu_);
  if (closed_) return false;
  totals_.elapsed_ms = static_cast<std::int64_t>(platform().sys->sys_tick_ms() - start_ms_);
  wipe_locked();
  RunSummary s = summary_locked(dry_run);
  s.interrupted = true;
  if (mode_ == OutputMode::json) pending_ += summary_json(s) + "\n";
  else pending_ += interrupted_line(totals_, s.not_sent, dry_run) + "\n";
  flush_locked();
  closed_ = true;
  return true;
}

void Reporter::write_locked(std::string_view text) {
  // The progress line goes first; the redraw puts it back under the new line.
  wipe_locked();
  pending_ += text;
  std::uint64_t now = platform().sys->sys_tick_ms();
  // Lines are held back so that many small files do not cost a write each. What stays below both
  // limits goes out with a later call or at the close.
  if (pending_.size() >= kFlushBytes || now - last_flush_ms_ >= kFlushMs) flush_locked();
}

void Reporter::wipe_locked() {
  if (!columns_ || drawn_ == 0) return;
  // Spaces over the old width clear the row without terminal escape codes, and the second "\r"
  // puts the cursor where the next text should start. Setting drawn_ to 0 makes a repeated wipe do
  // nothing.
  pending_ += '\r';
  pending_.append(drawn_, ' ');
  pending_ += '\r';
  drawn_ = 0;
}

void Reporter::redraw_locked(bool force) {
  // Past this test *columns_ is read, so shows_progress() may be true only when columns_ holds a
  // value.
  if (!shows_progress() || closed_) return;
  std::uint64_t now = platform().sys->sys_tick_ms();
  if (!force && now - last_draw_ms_ < kRedrawMs) return;
  last_draw_ms_ = now;
  progress_.elapsed_ms = static_cast<std::int64_t>(now - start_ms_);
  std::string line = progress_line(progress_, *columns_);
  std::size_t width = code_points(line);
  pending_ += '\r';
  pending_ += line;
  // A shorter line would leave the tail of the old one standing. From 40 down to 35 code points, 5
  // spaces cover it, and the line is written again so that the cursor ends right behind the text.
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
  // Set only when something was written, so an empty flush does not put off the next one.
  last_flush_ms_ = platform().sys->sys_tick_ms();
}

}  // namespace qn
