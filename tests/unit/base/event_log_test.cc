#include "base/event_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/dirs.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

TEST(FormatLogLine, FramesTimeAndMessage) {
  struct Row {
    CivilTime t;
    std::string message, line;
  } rows[] = {
      // clang-format off
      {{2026, 3, 2, 9, 5, 3}, "listening", "2026-03-02 09:05:03  listening\r\n"},
      {{987, 12, 31, 23, 59, 59}, "", "0987-12-31 23:59:59  \r\n"},
      {{2030, 1, 1, 0, 0, 0}, "a\r\nb\n", "2030-01-01 00:00:00  a\r\nb\n\r\n"},
  };
  // clang-format on
  for (const Row& r : rows) EXPECT_EQ(format_log_line(r.t, r.message), r.line);
}

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override { use_data_dir(dir_); }
  void use_data_dir(const fs::path& d) {
    HostDirs dirs;
    dirs.data_dir = test::to_utf8(d);
    set_host_dirs(dirs);
  }
  std::string log_text() {
    std::ifstream in(dir_ / "quill_nest.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  test::TempDir tmp_;
  const fs::path dir_ = test::to_fs_path(tmp_.path());
};

const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  )");

// One logged line: a valid stamp, then exactly message, then CR LF.
void expect_line(const std::string& line, const std::string& message) {
  ASSERT_GE(line.size(), 21u + 2u);
  EXPECT_TRUE(std::regex_match(line.substr(0, 21), kStamp)) << line.substr(0, 21);
  EXPECT_EQ(line.substr(21, line.size() - 23), message);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

TEST_F(EventLog, MessageIsCutAt1499Bytes) {
  std::string pattern;
  for (int i = 0; pattern.size() < 4000; ++i) pattern += std::to_string(i % 10);
  struct Row {
    const char* name;
    std::string message, kept;
  } rows[] = {
      // clang-format off
      {"empty", "", ""},
      {"1498 bytes", pattern.substr(0, 1498), pattern.substr(0, 1498)},
      {"1499 bytes", pattern.substr(0, 1499), pattern.substr(0, 1499)},
      {"1500 bytes", pattern.substr(0, 1500), pattern.substr(0, 1499)},
      {"4000 bytes", pattern, pattern.substr(0, 1499)},
      {"cut inside a character", std::string(1498, 'a') + "\xC3\xA9", std::string(1498, 'a') + "\xC3"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(dir_ / "quill_nest.log");
    log_event("%s", r.message.c_str());
    expect_line(log_text(), r.kept);
  }
}

TEST_F(EventLog, AppendsFormattedLinesAndRecreatesTheFile) {
  log_event("listening on %s:%d, folder %s, %d phone(s) in cfg", "0.0.0.0", 8737, "/srv", 2);
  log_event("two\nlines");
  std::string text = log_text();
  std::size_t first_end = text.find("\r\n") + 2;
  expect_line(text.substr(0, first_end),
              "listening on 0.0.0.0:8737, folder /srv, 2 phone(s) in cfg");
  expect_line(text.substr(first_end), "two\nlines");

  fs::remove(dir_ / "quill_nest.log");
  log_event("again %d", 3);
  expect_line(log_text(), "again 3");
}

TEST_F(EventLog, MissingDataDirectoryDropsTheLine) {
  use_data_dir(dir_ / "missing");
  log_event("lost");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  use_data_dir(dir_);
  log_event("kept");
  expect_line(log_text(), "kept");
}

// A data directory of exactly units characters under base, made of short components.
fs::path nested_dir(const fs::path& base, std::size_t units) {
  fs::path d = base;
  std::size_t len = test::to_utf8(base).size();
  while (len < units) {
    std::size_t part = std::min<std::size_t>(150, units - len - 1);
    if (units - len - 1 - part == 1) --part;  // never leave room for a lone separator
    d /= std::string(part, 'd');
    len += part + 1;
  }
  fs::create_directories(d);
  return d;
}

TEST_F(EventLog, LogPathMustFitTheLimit) {
  // The data directory plus the separator and "quill_nest.log" may take 1023 units.
  for (std::size_t units : {std::size_t{1008}, std::size_t{1009}}) {
    SCOPED_TRACE(units);
    fs::path d = nested_dir(dir_ / std::to_string(units), units);
    ASSERT_EQ(test::to_utf8(d).size(), units);
    use_data_dir(d);
    log_event("deep");
    EXPECT_EQ(fs::exists(d / "quill_nest.log"), units == 1008);
  }
}

}  // namespace
}  // namespace qn
