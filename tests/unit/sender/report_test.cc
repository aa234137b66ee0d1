// What the user reads: sizes, times, the per-file lines, the progress line and the summary;
// what a script reads: the JSON objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forwarding.h"
#include "platform/platform.h"
#include "sender/report.h"

namespace qn {
namespace {

// Pins the exact text the sender shows a person and the exact JSON it gives a script. Most tests
// are tables: each row holds an input and the full expected string, and a loop feeds the input to
// one formatting function and compares, so a changed space or comma fails. The final test goes a
// level higher: it swaps in a system object that captures standard output, drives a whole Reporter
// run through it and checks which lines each output mode lets through. Tests share no state, so a
// row can be added or changed on its own.
TEST(SenderReport, BytesInBinaryUnitsWithThreeDigits) {
  struct Case {
    std::int64_t bytes;
    // Three significant digits decide the decimals: 1536 / 1024 gives 1.50, 10 * 1024 gives 10.0
    // and 157286400 / 1048576 gives 150. Rounding comes before the choice of unit is final:
    // 1048575 bytes are 1023.999 KiB, which would round to a fourth digit, so the next unit is
    // used. Plain bytes have no such limit, hence "1023 B".
    const char* text;
  } cases[] = {
      // clang-format off
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},   {10 * 1024, "10.0 KiB"},  {1048575, "1.00 MiB"},  // not "1024 KiB"
      {1048576, "1.00 MiB"}, {157286400, "150 MiB"},   {1073741824, "1.00 GiB"},
      {5LL << 40, "5.00 TiB"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

// Minutes get a leading zero once there is an hour before them: 754 s is 12 * 60 + 34, "12:34",
// while 3723 s is 3600 + 2 * 60 + 3, "1:02:03". A negative count is shown as zero, not with a
// minus sign.
TEST(SenderReport, DurationsAsClockTimes) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0:00"},     {7, "0:07"},       {59, "0:59"},      {60, "1:00"}, {754, "12:34"},
               {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {-5, "0:00"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(SenderReport, OneLinePerFile) {
  struct Case {
    // Filled in the order status, reason, resume offset, size. An offset of 0 means the file was
    // sent from its start, so the "resumed at" part is left out; 864026624 is 824 * 1048576, hence
    // "824 MiB of 3.00 GiB". The reason is printed for failed and skipped files.
    FileResult r;
    const char* line;
  } cases[] = {
      // clang-format off
      {{FileStatus::sent, "", 0, 900}, "d/IMG 1.jpg: sent"},
      {{FileStatus::sent, "", 500, 900}, "d/IMG 1.jpg: sent, resumed at 500 B of 900 B"},
      {{FileStatus::sent, "", 864026624, 3221225472}, "d/IMG 1.jpg: sent, resumed at 824 MiB of 3.00 GiB"},
      {{FileStatus::already_there, "", 0, 900}, "d/IMG 1.jpg: already there"},
      {{FileStatus::would_send, "", 0, 900}, "d/IMG 1.jpg: would send"},
      {{FileStatus::failed, "the PC answered: ERR bad file name", 0, 900},
       "d/IMG 1.jpg: failed: the PC answered: ERR bad file name"},
      {{FileStatus::skipped, "symbolic link, not followed", 0, 0},
       "d/IMG 1.jpg: skipped: symbolic link, not followed"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(file_line("d/IMG 1.jpg", c.r), c.line);
}

TEST(SenderReport, ProgressLineFitsTheTerminal) {
  ProgressState base;
  base.files_done = 12;
  base.files_total = 50;
  base.bytes_done = 3565158;    // 3.4 MiB
  base.bytes_total = 20971520;  // 20 MiB
  base.current = "IMG_0001.jpg";
  struct Case {
    const char* what;
    std::int64_t elapsed_ms;
    // The speed comes from this count, not from bytes_done: the row with 0 here shows no rate
    // although bytes_done is 3.40 MiB. With 3565158 bytes in 2000 ms the rate is 1782579 B/s, or
    // 1.70 MiB/s; the 17406362 bytes left need about 9.8 s, shown as "ETA 0:10".
    std::int64_t rate_bytes;
    std::string current;
    // The line may fill at most columns - 1 characters: 30 columns leave 29, which ends right
    // after "20.0". At 39 columns the 38th character is the "ü"; a cut after 38 bytes would have
    // split it, as it takes two bytes in UTF-8.
    int columns;
    std::string line;
  } cases[] = {
      // clang-format off
      {"no rate in the first second", 500, 1000000, "IMG_0001.jpg", 200,
       "12/50 files  3.40 MiB of 20.0 MiB  IMG_0001.jpg"},
      {"rate and ETA", 2000, 3565158, "IMG_0001.jpg", 200,
       "12/50 files  3.40 MiB of 20.0 MiB  1.70 MiB/s  ETA 0:10  IMG_0001.jpg"},
      {"nothing sent yet: no rate", 5000, 0, "", 200, "12/50 files  3.40 MiB of 20.0 MiB"},
      {"cut one short of the width", 2000, 3565158, "IMG_0001.jpg", 30, "12/50 files  3.40 MiB of 20.0"},
      {"a name is cut by characters, not bytes", 500, 0, "Grüße.jpg", 39,
       "12/50 files  3.40 MiB of 20.0 MiB  Grü"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so nothing set for one case leaks into the next.
    ProgressState p = base;
    p.elapsed_ms = c.elapsed_ms;
    p.rate_bytes = c.rate_bytes;
    p.current = c.current;
    EXPECT_EQ(progress_line(p, c.columns), c.line);
  }
}

TEST(SenderReport, Summary) {
  struct Case {
    // Order of the values: sent, already there, would send, failed, skipped, bytes, milliseconds,
    // refused. Rows with seven values leave refused at its default, and the line then doesn't
    // mention it; skipped likewise appears only when it isn't 0. Milliseconds are cut to seconds,
    // so 2400 reads "0:02". A dry run names the bytes still to send in place of the time.
    Totals t;
    bool dry_run;
    const char* line;
  } cases[] = {
      // clang-format off
      {{3, 47, 0, 0, 0, 12897485, 2400}, false, "sent 3, already there 47, failed 0; 12.3 MiB in 0:02"},
      {{0, 0, 0, 2, 1, 0, 61000}, false, "sent 0, already there 0, failed 2 (skipped 1); 0 B in 1:01"},
      {{0, 47, 3, 0, 0, 12897485, 100}, true, "would send 3, already there 47, failed 0; 12.3 MiB to send"},
      {{0, 0, 0, 0, 0, 0, 100, 3}, false, "sent 0, already there 0, refused 3, failed 0; 0 B in 0:00"},
      {{1, 2, 0, 1, 0, 10, 100, 4}, false, "sent 1, already there 2, refused 4, failed 1; 10 B in 0:00"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(summary_line(c.t, c.dry_run), c.line);
}

TEST(SenderReport, InterruptedSummarySaysWhatWasNotSent) {
  struct Case {
    Totals t;
    // Passed beside the totals, since they don't hold it. A dry run's interrupted line ends after
    // this count, with neither bytes nor time.
    int not_sent;
    bool dry_run;
    const char* line;
  } cases[] = {
      // clang-format off
      {{3, 47, 0, 0, 0, 12897485, 2400}, 12, false, "interrupted: sent 3, already there 47, not sent 12; 12.3 MiB in 0:02"},
      {{0, 0, 0, 0, 0, 0, 300}, 1, false, "interrupted: sent 0, already there 0, not sent 1; 0 B in 0:00"},
      {{0, 5, 2, 0, 0, 100, 300}, 9, true, "interrupted: would send 2, already there 5, not sent 9"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(interrupted_line(c.t, c.not_sent, c.dry_run), c.line);
}

// Every string a script reads parses as JSON, whatever bytes the path or the PC's text held.
TEST(SenderReport, JsonStringsAreEscapedAndAlwaysWellFormed) {
  struct Case {
    const char* what;
    // A std::string rather than a char pointer, because one input holds a NUL in its middle and is
    // built with an explicit length of 5. Some literals are split in two because a hex escape
    // takes every hex digit that follows: "\x9b" directly before "a" would be read as one longer
    // escape. In the malformed rows a cut sequence of two bytes yields one replacement character,
    // the overlong slash one for each of its two bytes.
    std::string text, json;
  } cases[] = {
      // clang-format off
      {"plain", "d/IMG 1.jpg", "\"d/IMG 1.jpg\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other C0, NUL and DEL", std::string("\x01\x1f\x7f\0z", 5), "\"\\u0001\\u001f\\u007f\\u0000z\""},
      {"C1 and the line separators", "\xc2\x9b" "a\xe2\x80\xa8\xe2\x80\xa9", "\"\\u009ba\\u2028\\u2029\""},
      {"UTF-8 stays as it is", "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x93\xb7", "\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x93\xb7\""},
      {"a stray byte", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"a cut sequence at the end", "a\xe2\x80", "\"a\xef\xbf\xbd\""},
      {"an overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"empty", "", "\"\""},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.what;
}

TEST(SenderReport, OneJsonObjectPerFile) {
  struct Case {
    const char* path;
    // Optional keys appear only when they carry something: "resumed_at" for an offset other than
    // 0, "reason" for a failed or skipped file, "path_hex" for a path that isn't valid UTF-8.
    // There both stray e9 bytes turn into the same replacement character in "path", so the hex
    // form is what still identifies the file.
    FileResult r;
    const char* json;
  } cases[] = {
      // clang-format off
      {"d/a.jpg", {FileStatus::sent, "", 0, 900},
       R"({"type":"file","path":"d/a.jpg","status":"sent","size":900})"},
      {"d/a.jpg", {FileStatus::sent, "", 500, 900},
       R"({"type":"file","path":"d/a.jpg","status":"sent","size":900,"resumed_at":500})"},
      {"d/a.jpg", {FileStatus::already_there, "", 0, 900},
       R"({"type":"file","path":"d/a.jpg","status":"already_there","size":900})"},
      {"d/a.jpg", {FileStatus::would_send, "", 0, 7},
       R"({"type":"file","path":"d/a.jpg","status":"would_send","size":7})"},
      {"d/a.jpg", {FileStatus::failed, "the PC says: \"disk\" full", 0, 900},
       R"({"type":"file","path":"d/a.jpg","status":"failed","size":900,"reason":"the PC says: \"disk\" full"})"},
      {"d/l", {FileStatus::skipped, "symbolic link, not followed", 0, 0},
       R"({"type":"file","path":"d/l","status":"skipped","size":0,"reason":"symbolic link, not followed"})"},
      // A name that is not UTF-8 (possible on Linux) keeps its bytes beside the readable form.
      {"d/\xe9t\xe9.jpg", {FileStatus::sent, "", 0, 1},
       "{\"type\":\"file\",\"path\":\"d/\xef\xbf\xbdt\xef\xbf\xbd.jpg\",\"path_hex\":\"642fe974e92e6a7067\","
       "\"status\":\"sent\",\"size\":1}"},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(file_json(c.path, c.r), c.json);
}

TEST(SenderReport, JsonSummary) {
  RunSummary s;
  s.totals = {3, 47, 0, 1, 2, 12897485, 2400};
  s.not_sent = 3;
  // The whole object is compared, which also fixes the order of the keys and shows that no "error"
  // key is written while there is no error.
  EXPECT_EQ(summary_json(s),
            R"({"type":"summary","sent":3,"already_there":47,"would_send":0,"failed":1,)"
            R"("skipped":2,"not_sent":3,"bytes":12897485,"elapsed_ms":2400,"dry_run":false,)"
            R"("interrupted":false})");
  s.interrupted = true;
  s.dry_run = true;
  s.error = "the PC refused this phone: wrong key";
  // Looks for the tail alone, as the counts were compared above. The closing brace in the pattern
  // makes "error" the last key.
  EXPECT_NE(summary_json(s).find(R"("dry_run":true,"interrupted":true,)"
                                 R"("error":"the PC refused this phone: wrong key"})"),
            std::string::npos)
      << summary_json(s);
}

// What reaches standard output in each mode, with and without a terminal.
class StdoutSys final : public ForwardingSys {
 public:
  StdoutSys() : ForwardingSys(*os_platform().sys) {}
  // Keeps text meant for standard output and drops the rest, so neither reaches the real console
  // during the test.
  void sys_write(StdStream s, std::string_view utf8) noexcept override {
    if (s == StdStream::out) out.append(utf8);
  }
  std::string out;
};

TEST(SenderReport, EachModeWritesItsOwnLines) {
  // The three ways a run can end; each maps to one Reporter call in the switch below.
  enum class End { finish, interrupt, abandon };
  const struct {
    const char* what;
    OutputMode mode;
    // The terminal's width, or nullopt when the output is a pipe or a file.
    std::optional<int> columns;
    End end;
    std::vector<std::string> lines;  // the output cut at line ends, progress redraws left out
  } cases[] = {
      {"lines to a pipe",
       OutputMode::normal,
       std::nullopt,
       End::finish,
       {"a.jpg: sent", "b.jpg: failed: the PC says: no", "c.jpg: already there",
        "sent 1, already there 1, failed 1; 10 B in 0:00"}},
      {"a terminal shows what needs attention",
       OutputMode::normal,
       80,
       End::finish,
       {"b.jpg: failed: the PC says: no", "sent 1, already there 1, failed 1; 10 B in 0:00"}},
      {"quiet: only what was not sent",
       OutputMode::quiet,
       80,
       End::finish,
       {"b.jpg: failed: the PC says: no"}},
      {"quiet, interrupted: the summary all the same",
       OutputMode::quiet,
       std::nullopt,
       End::interrupt,
       {"b.jpg: failed: the PC says: no",
        "interrupted: sent 1, already there 1, not sent 2; 10 B in 0:00"}},
      {"interrupted on a terminal",
       OutputMode::normal,
       80,
       End::interrupt,
       {"b.jpg: failed: the PC says: no",
        "interrupted: sent 1, already there 1, not sent 2; 10 B in 0:00"}},
      {"abandoned: no summary line",
       OutputMode::normal,
       std::nullopt,
       End::abandon,
       {"a.jpg: sent", "b.jpg: failed: the PC says: no", "c.jpg: already there"}},
      {"json",
       OutputMode::json,
       80,
       End::finish,
       {R"({"type":"file","path":"a.jpg","status":"sent","size":10})",
        R"({"type":"file","path":"b.jpg","status":"failed","size":5,"reason":"the PC says: no"})",
        R"({"type":"file","path":"c.jpg","status":"already_there","size":3})",
        R"({"type":"summary","sent":1,"already_there":1,"would_send":0,"failed":1,"skipped":0,)"
        R"("not_sent":2,"bytes":10,"elapsed_ms":0,"dry_run":false,"interrupted":false,"error":"why"})"}},
      {"json, abandoned",
       OutputMode::json,
       std::nullopt,
       End::abandon,
       {R"({"type":"file","path":"a.jpg","status":"sent","size":10})",
        R"({"type":"file","path":"b.jpg","status":"failed","size":5,"reason":"the PC says: no"})",
        R"({"type":"file","path":"c.jpg","status":"already_there","size":3})",
        R"({"type":"summary","sent":1,"already_there":1,"would_send":0,"failed":1,"skipped":0,)"
        R"("not_sent":2,"bytes":10,"elapsed_ms":0,"dry_run":false,"interrupted":false,"error":"why"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StdoutSys sys;
    // A copy of the current platform with just sys replaced. Both sys and p are declared before
    // the ScopedPlatform and so outlive it.
    Platform p = platform();
    p.sys = &sys;
    ScopedPlatform use(p);
    {
      // Four files and 18 bytes are announced, the 10 + 5 + 3 of the files below, but only three
      // files are reported before the end. That gives "not sent 2" in the summaries: 4 less one
      // sent and one already there, so the failed file counts as not sent too.
      Reporter rep(c.columns, 4, 18, c.mode);
      rep.file_started("a.jpg");
      rep.bytes_sent(10);
      rep.file_done("a.jpg", {FileStatus::sent, "", 0, 10});
      rep.file_done("b.jpg", {FileStatus::failed, "the PC says: no", 0, 5});
      rep.file_done("c.jpg", {FileStatus::already_there, "", 0, 3});
      switch (c.end) {
        // The text "why" shows up as "error" in the JSON summary; the plain summary line doesn't
        // carry it.
        case End::finish: rep.finish(false, "why"); break;
        case End::interrupt: EXPECT_TRUE(rep.interrupt(false)); break;
        case End::abandon: rep.abandon(false, "why"); break;
      }
      // Holds after each of the three endings, even an abandoned run that printed no summary line.
      EXPECT_FALSE(rep.interrupt(false)) << "one summary at most";
      rep.file_done("d.jpg", {FileStatus::sent, "", 0, 1});  // after the end: never shown
    }
    // A terminal's progress line is drawn after a carriage return and wiped the same way.
    std::vector<std::string> lines;
    std::size_t from = 0;
    // After the loop, from points just past the last line end, so the rest of the output can be
    // checked separately.
    for (std::size_t nl; (nl = sys.out.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string line = sys.out.substr(from, nl - from);
      if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
      lines.push_back(line);
    }
    EXPECT_EQ(sys.out.substr(from).find_first_not_of("\r "), std::string::npos)
        << "nothing after the last line but a wiped progress line";
    // The elapsed time is the clock's: only the json case names it, as 0 when fast enough.
    if (c.mode == OutputMode::json && !lines.empty()) {
      std::string& last = lines.back();
      auto at = last.find("\"elapsed_ms\":");
      // Must stop here when the key is absent: replace() at npos would throw.
      ASSERT_NE(at, std::string::npos);
      auto end = last.find(',', at);
      // Replaces up to, not including, the comma, so the following keys stay intact. last is a
      // reference, so the entry in lines itself changes.
      last.replace(at, end - at, "\"elapsed_ms\":0");
    }
    // Compares number and order as well, so a line that a mode should hold back, such as "a.jpg:
    // sent" on a terminal, fails the case. The plain summaries expect "0:00", which relies on the
    // run taking less than a second.
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace qn
