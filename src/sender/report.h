// What the user sees: one line per file when the output is not a terminal, one progress
// line redrawn in place when it is, and a summary at the end.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

// How the run reports: a line per file (or a progress line on a terminal) and a summary;
// only the files not sent and why; or one JSON object per file and one for the summary.
enum class OutputMode { normal, quiet, json };

enum class FileStatus { sent, already_there, would_send, failed, skipped };

struct FileResult {
  FileStatus status = FileStatus::failed;
  std::string reason;           // why it failed or was skipped
  std::int64_t resumed_at = 0;  // sent: the offset the PC resumed at (0: from the start)
  std::int64_t size = 0;        // the file's size
};

struct Totals {
  int sent = 0;
  int already_there = 0;
  int would_send = 0;
  int failed = 0;
  int skipped = 0;
  std::int64_t bytes = 0;  // file bytes put on the wire (or, for a dry run, to be sent)
  std::int64_t elapsed_ms = 0;
  int refused = 0;  // files never answered because the PC refused this phone
};

struct ProgressState {
  int files_done = 0;
  int files_total = 0;
  std::int64_t bytes_done = 0;   // bytes of the files to send that are sent or found there
  std::int64_t bytes_total = 0;  // bytes of every file offered
  std::int64_t elapsed_ms = 0;
  std::int64_t rate_bytes = 0;  // bytes put on the wire, for the rate and the ETA
  std::string current;          // name of the file being sent, or empty
};

// "0 B", "999 B", "1.0 KiB", "12.3 MiB", "1.50 GiB": binary units, three significant digits.
std::string format_bytes(std::int64_t bytes);
// "0:07", "12:34", "1:02:03".
std::string format_duration(std::int64_t seconds);
// The line for one file: "<path>: sent", "<path>: sent, resumed at <n> of <size> bytes",
// "<path>: already there", "<path>: would send", "<path>: failed: <reason>",
// "<path>: skipped: <reason>". No line end.
std::string file_line(std::string_view shown, const FileResult& r);
// "12/50 files  3.4 MiB of 20.0 MiB  5.1 MiB/s  ETA 0:04  IMG_0001.jpg", cut to at most
// columns - 1 characters (counted in code points) so a terminal never wraps it.
std::string progress_line(const ProgressState& p, int columns);
// "sent 3, already there 47, failed 0 (skipped 1); 12.3 MiB in 0:02" or, for a dry run,
// "would send 3, already there 47, failed 0; 12.3 MiB to send".
std::string summary_line(const Totals& t, bool dry_run);

// The summary of a run cut short: "interrupted: sent 3, already there 47, not sent 12; 1.20
// MiB in 0:05", or for a dry run "interrupted: would send 3, already there 47, not sent 12".
// not_sent: the files known so far that are neither sent nor there (nor, dry, to be sent).
std::string interrupted_line(const Totals& t, int not_sent, bool dry_run);

// text as a JSON string, quotes included: every control character (C1, U+2028 and U+2029
// too) escaped, and every byte that is not part of well-formed UTF-8 given as U+FFFD.
std::string json_string(std::string_view text);
// The JSON object of one file: {"type":"file","path":...,"status":"sent",...}, "reason" when
// it failed or was skipped, "resumed_at" when a resumed file was sent, and "path_hex" (the
// path's bytes) when the path is not UTF-8, so a script can still name the file. No line end.
std::string file_json(std::string_view path, const FileResult& r);

struct RunSummary {
  Totals totals;
  int not_sent = 0;
  bool dry_run = false;
  bool interrupted = false;
  std::string error;  // why the run stopped early; empty when it did not
};
// {"type":"summary","sent":3,...,"error":...}; "error" only when there is one. No line end.
std::string summary_json(const RunSummary& s);

// The system's words for a native error code, and the code as the log names it: "No such
// file or directory (errno 2)"; the code alone when the system has no words for it.
std::string error_in_words(std::uint32_t code);

// Thread-safe sink for the sessions' events; writes through the platform's standard output.
class Reporter {
 public:
  // columns: the terminal's width, or nothing when the output is not a terminal.
  Reporter(std::optional<int> columns, int files_total = 0, std::int64_t bytes_total = 0,
           OutputMode mode = OutputMode::normal);

  // The walk found more: files_total and bytes_total grow as it goes on.
  void expect(int files, std::int64_t bytes);
  void file_started(std::string_view shown);
  void bytes_sent(std::int64_t n);
  void file_done(std::string_view shown, const FileResult& r);
  // Clears the progress line and writes the summary (none when quiet; with --json the
  // error, when given, goes into it); returns the totals.
  Totals finish(bool dry_run, std::string_view error = {});
  // The PC refused this phone: every file found and not yet answered counts as refused in
  // the summary. Call it once the walk has ended, before finish.
  void refuse_unsettled();
  // The run never got going (no PC to talk to): the lines so far are written, the progress
  // line cleared, and only with --json a summary follows, holding error.
  void abandon(bool dry_run, std::string_view error);
  // The run is cut short: clears the progress line and writes the interrupted summary, even
  // when quiet, unless a summary was written already. Nothing is written after it; false
  // when the summary had been written before.
  bool interrupt(bool dry_run);

 private:
  RunSummary summary_locked(bool dry_run) const;
  bool shows_progress() const { return columns_ && mode_ == OutputMode::normal; }
  void redraw_locked(bool force);
  void wipe_locked();
  void write_locked(std::string_view text);
  void flush_locked();
  // Ends the output: the progress line wiped, the summary (as JSON, or with summary_text as
  // its line) written; later calls write nothing.
  void close_locked(bool dry_run, std::string_view error, bool summary_text);

  std::mutex mu_;
  std::optional<int> columns_;
  OutputMode mode_;
  bool closed_ = false;  // the summary is written: nothing more goes out
  ProgressState progress_;
  Totals totals_;
  std::uint64_t start_ms_;
  std::uint64_t last_draw_ms_ = 0;
  std::size_t drawn_ = 0;  // characters of the progress line on the screen
  std::string pending_;    // lines not yet written (pipes get them in batches)
  std::uint64_t last_flush_ms_ = 0;
};

}  // namespace qn
