/*
 * Writes configuration files into a temporary directory, loads them with load_config and compares
 * the resulting record and the log with what is expected. The fixture points the host directories
 * at that directory, which is how the loader finds both files. Most comparisons go through
 * describe, which flattens a record into one string, and defaults_with, which builds the expected
 * string from the defaults. Fields that describe leaves out, such as the status port, the log
 * limit and the month layout, have tests of their own. The remaining tests cover an absent file,
 * quiet and logged loads, and read errors.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// A fresh data directory holding the configuration file and the log.
class ConfigFile : public ::testing::Test {
 protected:
  // load_config is given no path, so this must run before any load. It runs anew for each test,
  // with a new temporary directory, so no file or log carries over.
  void SetUp() override {
    HostDirs d;
    d.program_dir = tmp_.path();
    d.data_dir = tmp_.path();
    d.config_path = test::to_utf8(dir_ / "quill_nest.cfg");
    set_host_dirs(d);
  }

  void write_cfg(const std::string& text) {
    // Binary mode keeps CR LF, NUL and stray bytes exactly as the table has them, and truncation
    // drops the text of the previous row.
    std::ofstream out(dir_ / "quill_nest.cfg", std::ios::binary | std::ios::trunc);
    out << text;
  }

  // The messages of the log, without their time stamps and CR LF.
  std::vector<std::string> log_messages() {
    // If no log was written the stream does not open, the text stays empty and the result is an
    // empty list, which is what tests expecting silence compare against.
    std::ifstream in(dir_ / "quill_nest.log", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      // Each log line starts with a prefix of 21 characters, which is skipped here. A shorter line
      // would break the length arithmetic, so this number must change together with the log's line
      // format.
      out.push_back(text.substr(at + 21, end - at - 21));
      // Steps over the CR LF. After a last line without one, this lands beyond the end and
      // finishes the loop.
      at = end + 2;
    }
    return out;
  }

  void clear_log() {
    // The error code overload does not throw, and a log that does not exist is no error, so this
    // can be called before anything was logged.
    std::error_code ec;
    fs::remove(dir_ / "quill_nest.log", ec);
  }

  test::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are initialised in order
  // of declaration.
  const fs::path dir_ = test::to_fs_path(tmp_.path());
};

// The whole record in one line, so that a table row states every field it expects.
std::string describe(const ServerConfig& c) {
  // status_port, log_max_mb and month_layout are not part of this string, so a wrong value in them
  // does not show in tests that compare only this.
  std::string s = "listen_ip=" + c.listen_ip + "|port=" + std::to_string(c.port) +
                  "|split_month=" + std::to_string(c.split_month) + "|folder=" + c.folder +
                  "|phones=" + std::to_string(c.phone_count);
  // The second bound keeps a wrong phone_count from reading past the array; the count printed
  // above still shows the wrong number.
  for (int i = 0; i < c.phone_count && i < kMaxPhones; ++i) {
    const PhoneEntry& p = c.phones[i];
    s += " " + p.name + "/" + p.id + "/" + p.key;
  }
  return s;
}

// The defaults with one field replaced, e.g. defaults_with("port=81").
std::string defaults_with(const std::string& changed) {
  // Must have the same fields in the same order as describe, since the two strings are compared
  // whole.
  std::string d = "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=0";
  if (changed.empty()) return d;
  // The key keeps its equals sign. For "port=81" it is "port=", found at offset 18; the field ends
  // at the next bar, offset 27, so the nine characters "port=8737" are replaced. The key has to be
  // one of those in the default string, or the replace throws. Rows with phones write out the
  // whole record instead.
  std::string key = changed.substr(0, changed.find('=') + 1);
  std::size_t at = d.find(key);
  std::size_t end = d.find('|', at);
  return d.replace(at, (end == std::string::npos ? d.size() : end) - at, changed);
}

struct Case {
  const char* name;
  // A std::string rather than a literal pointer, so that a row can hold a NUL byte.
  std::string text;
  std::string expect;               // describe() of the record
  std::vector<std::string> logged;  // messages written during the load
};

// The tail of the message for an ignored header. The log is compared word for word, so a change of
// that wording has to be made here as well.
const std::string kIgnored = " (use letters, digits, _ and - in the name)";

// Sections without a key line, so each entry is expected with an empty key, which is the bare
// slash at the end in phones_described.
std::string many_phones(int n) {
  std::string t;
  for (int i = 1; i <= n; ++i)
    t += "[phone p" + std::to_string(i) + "]\nid = i" + std::to_string(i) + "\n";
  return t;
}

std::string phones_described(int n) {
  std::string s = "|phones=" + std::to_string(n);
  for (int i = 1; i <= n; ++i) s += " p" + std::to_string(i) + "/i" + std::to_string(i) + "/";
  return s;
}

// The rows pin down some rules that are easy to break. A header that is not accepted ends the
// phone section before it, and the lines below it are read as global again: after the 33rd phone
// its id and key are dropped, but folder is taken. Inside an accepted section the global keys are
// ignored. Numbers are read from their leading digits and saturate at the 32-bit limits, without a
// range check, so 70000 stays in the record.
std::vector<Case> cases() {
  // Seven characters over the limit of 63 for a phone name.
  const std::string name70(70, 'N');
  const std::string emoji = "\xF0\x9F\x93\xB7";  // U+1F4F7, two UTF-16 units
  // The folder limit of 511 counts UTF-16 units. A slash and 509 letters make 510 units, so the
  // two units of the emoji do not fit and it is dropped whole; with 508 letters the total is
  // exactly 511 and it stays. Trailing separators are removed after the cut: a slash, 509 letters
  // and "/x" are first cut to 511 units ending in a slash, and then lose that slash.
  return {
      // clang-format off
      {"empty file", "", defaults_with(""), {}},
      {"only comments and blanks", "; nothing\n   \n\t\r\n", defaults_with(""), {}},
      {"bom at start", "\xEF\xBB\xBFport=81\n", defaults_with("port=81"), {}},
      {"bom on a later line", "split_month=no\n\xEF\xBB\xBFport=82\n", defaults_with("port=82"), {}},
      {"comment after value", "port = 81 ; comment\n", defaults_with("port=81"), {}},
      {"semicolon cuts a value", "listen_ip = 10.0.0.1;x\n", defaults_with("listen_ip=10.0.0.1"), {}},
      {"value keeps later equals", "[phone a]\nkey = ab=cd= \n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 a//ab=cd=", {}},
      {"inner blanks kept, crlf trimmed", "listen_ip = \t a b \t\r\n",
       defaults_with("listen_ip=a b"), {}},
      {"line without equals ignored", "port 81\n", defaults_with(""), {}},
      {"hash line has no usable key", "# port=81\n", defaults_with(""), {}},
      {"keys are case-sensitive", "Port = 81\nLISTEN_IP=1.1.1.1\n", defaults_with(""), {}},
      {"later line wins", "port=1\nport=2\n", defaults_with("port=2"), {}},
      {"empty values", "listen_ip =\nport =\n",
       "listen_ip=|port=0|split_month=0|folder=|phones=0", {}},
      {"port: atoi prefix", "port=81abc\n", defaults_with("port=81"), {}},
      {"port: sign", "port=-5\n", defaults_with("port=-5"), {}},
      {"port: plus sign", "port=+7\n", defaults_with("port=7"), {}},
      {"port: no digits", "port=abc\n", defaults_with("port=0"), {}},
      {"port: above 16 bits kept", "port=70000\n", defaults_with("port=70000"), {}},
      {"port: overflow saturates", "port=99999999999\n", defaults_with("port=2147483647"), {}},
      {"port: underflow saturates", "port=-99999999999\n", defaults_with("port=-2147483648"), {}},
      {"split_month YES", "split_month = YES\n", defaults_with("split_month=1"), {}},
      {"split_month yEs", "split_month=yEs\n", defaults_with("split_month=1"), {}},
      {"split_month true", "split_month = true\n", defaults_with("split_month=0"), {}},
      {"split_month 1", "split_month = 1\n", defaults_with("split_month=0"), {}},
      {"split_month yess", "split_month = yess\n", defaults_with("split_month=0"), {}},
      {"listen_ip cut to 63", "listen_ip=" + std::string(80, '7') + "\n",
       defaults_with("listen_ip=" + std::string(63, '7')), {}},
      {"folder trailing backslash", "folder = D:\\Pictures\\\n", defaults_with("folder=D:\\Pictures"), {}},
      {"folder trailing slashes", "folder = D:\\Pictures//\n", defaults_with("folder=D:\\Pictures"), {}},
      {"folder drive root kept", "folder = D:\\\n", defaults_with("folder=D:\\"), {}},
      {"folder double backslash root", "folder = D:\\\\\n", defaults_with("folder=D:\\"), {}},
      {"folder unix root kept", "folder = /\n", defaults_with("folder=/"), {}},
      {"folder unix path", "folder = /srv/in//\n", defaults_with("folder=/srv/in"), {}},
      {"folder utf-8", "folder = C:\\Bilder\\Gr\xC3\xBC\xC3\x9F" "e\\\n",
       defaults_with("folder=C:\\Bilder\\Gr\xC3\xBC\xC3\x9F" "e"), {}},
      {"folder bad utf-8 replaced", "folder = /a\xFF\n", defaults_with("folder=/a\xEF\xBF\xBD"), {}},
      {"folder cut to 511 units", "folder = /" + std::string(600, 'f') + "\n",
       defaults_with("folder=/" + std::string(510, 'f')), {}},
      {"folder cut never splits a pair", "folder = /" + std::string(509, 'f') + emoji + "\n",
       defaults_with("folder=/" + std::string(509, 'f')), {}},
      {"folder units, not bytes", "folder = /" + std::string(508, 'f') + emoji + "\n",
       defaults_with("folder=/" + std::string(508, 'f') + emoji), {}},
      {"folder separators stripped after the cut", "folder = /" + std::string(509, 'f') + "/x\n",
       defaults_with("folder=/" + std::string(509, 'f')), {}},
      {"phone header", "[phone Pixel-7]\nid = abc\nkey = s3cret\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 Pixel-7/abc/s3cret", {}},
      {"name ends at a blank", "[phone my phone]\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 my//", {}},
      {"no blank needed after phone", "[phonebook]\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 book//", {}},
      {"tab before name, no closing bracket", "[phone\tx_1 trailing\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 x_1//", {}},
      {"name cut to 63", "[phone " + name70 + "]\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 " + std::string(63, 'N') + "//", {}},
      {"capital Phone ignored", "[Phone x]\nid = z\nport = 90\n", defaults_with("port=90"),
       {"cfg: ignored section [Phone x]" + kIgnored}},
      {"empty name ignored", "[phone ]\n", defaults_with(""), {"cfg: ignored section [phone ]" + kIgnored}},
      {"accented first letter ignored", "[phone \xC3\xA9t\xC3\xA9]\n", defaults_with(""),
       {"cfg: ignored section [phone \xC3\xA9t\xC3\xA9]" + kIgnored}},
      {"other header ends the phone section",
       "[phone a]\nid = 1\n[general] ; note\nid = 2\nport = 90\n",
       "listen_ip=0.0.0.0|port=90|split_month=0|folder=|phones=1 a/1/",
       {"cfg: ignored section [general]" + kIgnored}},
      {"globals inside a phone section ignored", "[phone a]\nlisten_ip = 1.2.3.4\nfolder = /x\nport=1\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 a//", {}},
      {"id before any header ignored", "id = x\nkey = y\n", defaults_with(""), {}},
      {"id and key cut", "[phone a]\nid = " + std::string(70, 'i') + "\nkey = " + std::string(130, 'k') + "\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 a/" + std::string(63, 'i') + "/" +
           std::string(127, 'k'),
       {}},
      {"same name twice gives two entries", "[phone a]\nid=1\n[phone a]\nid=2\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=2 a/1/ a/2/", {}},
      {"33rd phone ignored, globals below it taken",
       many_phones(32) + "[phone p33]\nid = x\nkey = y\nfolder = /after\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=/after" + phones_described(32),
       {"cfg: ignored section [phone p33]" + kIgnored}},
      {"nul byte ends the line", std::string("listen_ip=1.2.3.4\0junk\nport=5\n", 30),
       "listen_ip=1.2.3.4|port=5|split_month=0|folder=|phones=0", {}},
      // Pieces of at most 1023 bytes: 1023 bytes before "port" make it start a piece...
      {"piece boundary at 1023", "#" + std::string(1022, ' ') + "port=66\n", defaults_with("port=66"), {}},
      // ...and 1022 bytes put its "p" at the end of the first piece.
      {"piece boundary one short", "#" + std::string(1021, ' ') + "port=66\n", defaults_with(""), {}},
      {"1500-byte line: comment stays in its piece",
       "x;" + std::string(1021, 'a') + "port=77" + std::string(469, ' ') + "\n", defaults_with("port=77"), {}},
      {"1500-byte line: second piece as header",
       "x;" + std::string(1021, 'a') + "[phone cut]" + std::string(465, ' ') + "\n",
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 cut//", {}},
      {"last line without LF", "port=12", defaults_with("port=12"), {}},
  };
  // clang-format on
}

TEST_F(ConfigFile, ParsesTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    write_cfg(c.text);
    // Each row must see only the messages of its own load.
    clear_log();
    ServerConfig cfg;
    // Old values in the record must not survive a load. Entry 5 lies beyond the old count of 3, so
    // a loader that cleared only the counted entries would be caught by the loop below.
    cfg.listen_ip = "stale";
    cfg.phone_count = 3;
    cfg.phones[5].name = "stale";
    ASSERT_TRUE(load_config(cfg));
    EXPECT_EQ(describe(cfg), c.expect);
    // describe stops at phone_count, so the unused entries have to be checked separately.
    for (int i = cfg.phone_count; i < kMaxPhones; ++i) {
      EXPECT_TRUE(cfg.phones[i].name.empty() && cfg.phones[i].id.empty() &&
                  cfg.phones[i].key.empty())
          << "entry " << i << " beyond phone_count";
    }
    EXPECT_EQ(log_messages(), c.logged);

    // A session's load reads the same record and leaves the findings to the listener.
    clear_log();
    ServerConfig quiet;
    ASSERT_TRUE(load_config(quiet, ConfigFindings::quiet));
    EXPECT_EQ(describe(quiet), c.expect);
    EXPECT_EQ(log_messages(), std::vector<std::string>{}) << "a quiet load logs nothing";
  }
}

// status_port defaults to the phone port's neighbour; the rest of the record is untouched.
TEST_F(ConfigFile, StatusPort) {
  // The default is worked out from the final phone port, cut to 16 bits: 70000 becomes 4464 and
  // gives 4465, although the record still says 70000. Ports 0 and 65535 have no usable neighbour
  // and give 0, which is off. An explicit line wins wherever it stands, also before the port line.
  struct Row {
    const char* name;
    std::string text;
    std::int32_t status_port;
    std::string rest;  // describe() of the record
  } rows[] = {
      // clang-format off
      {"no line: phone port plus one", "", 8738, defaults_with("")},
      {"no line, other phone port", "port = 9000\n", 9001, defaults_with("port=9000")},
      {"no line, phone port above 16 bits", "port = 70000\n", 4465, defaults_with("port=70000")},
      {"no line, phone port 0: off", "port = 0\n", 0, defaults_with("port=0")},
      {"no line, phone port 65535: off", "port = 65535\n", 0, defaults_with("port=65535")},
      {"set", "status_port = 9100\n", 9100, defaults_with("")},
      {"set before the phone port", "status_port = 9100\nport = 9000\n", 9100, defaults_with("port=9000")},
      {"0 turns it off", "status_port = 0\n", 0, defaults_with("")},
      {"read as atoi reads", "status_port = 9100x ; note\n", 9100, defaults_with("")},
      {"inside a phone section: ignored", "[phone a]\nstatus_port = 9100\n", 8738,
       "listen_ip=0.0.0.0|port=8737|split_month=0|folder=|phones=1 a//"},
      {"key is case-sensitive", "Status_Port = 9100\n", 8738, defaults_with("")},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_cfg(r.text);
    ServerConfig cfg;
    ASSERT_TRUE(load_config(cfg));
    EXPECT_EQ(cfg.status_port, r.status_port);
    EXPECT_EQ(describe(cfg), r.rest);
  }
  // Without a file the load reports false but still fills in the derived default, 8737 plus one.
  std::filesystem::remove(dir_ / "quill_nest.cfg");
  ServerConfig missing;
  EXPECT_FALSE(load_config(missing));
  EXPECT_EQ(missing.status_port, 8738);
}

// log_max_mb is read as the other numbers are; the record keeps 10 without a line.
TEST_F(ConfigFile, LogMaxMb) {
  // The unit written after the number has no effect: "20MB" gives 20 because reading stops at the
  // first character that is not a digit.
  struct Row {
    const char* name;
    std::string text;
    std::int32_t log_max_mb;
  } rows[] = {
      // clang-format off
      {"no line: 10", "", 10},
      {"set", "log_max_mb = 250\n", 250},
      {"0 turns the limit off", "log_max_mb = 0\n", 0},
      {"read as atoi reads", "log_max_mb = 20MB ; note\n", 20},
      {"inside a phone section: ignored", "[phone a]\nlog_max_mb = 1\n", 10},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_cfg(r.text);
    ServerConfig cfg;
    ASSERT_TRUE(load_config(cfg));
    EXPECT_EQ(cfg.log_max_mb, r.log_max_mb);
  }
}

TEST_F(ConfigFile, MonthFolderLayout) {
  // Letter case and the kind of slash do not matter. A shape that is not recognised does not leave
  // the earlier value in place: a valid YYYY/MM followed by MM-YYYY ends up as flat, the default.
  // The layout is read whether or not split_month is on, since no row sets it.
  struct Row {
    const char* name;
    std::string text;
    MonthLayout layout;
  } rows[] = {
      // clang-format off
      {"no line: YYYY_MM", "", MonthLayout::flat},
      {"YYYY/MM", "month_folder = YYYY/MM\n", MonthLayout::year_month},
      {"YYYY/YYYY-MM with a comment", "month_folder=YYYY/YYYY-MM ; by year\n", MonthLayout::year_dated_month},
      {"small letters and a backslash", "month_folder = yyyy\\mm\n", MonthLayout::year_month},
      {"another shape: the default", "month_folder = YYYY/MM\nmonth_folder = MM-YYYY\n", MonthLayout::flat},
      {"the later line wins", "month_folder = YYYY/MM\nmonth_folder = YYYY/YYYY-MM\n", MonthLayout::year_dated_month},
      {"inside a phone section: ignored", "[phone a]\nmonth_folder = YYYY/MM\n", MonthLayout::flat},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_cfg(r.text);
    ServerConfig cfg;
    ASSERT_TRUE(load_config(cfg));
    EXPECT_EQ(cfg.month_layout, r.layout);
  }
}

TEST_F(ConfigFile, MissingFileGivesDefaultsAndFalse) {
  ServerConfig cfg;
  // Fields are set to values other than the defaults, so that the comparison fails if the load
  // returns false before resetting the record.
  cfg.port = 1;
  cfg.folder = "stale";
  cfg.phone_count = 1;
  cfg.phones[0].name = "stale";
  EXPECT_FALSE(load_config(cfg));
  EXPECT_EQ(describe(cfg), defaults_with(""));
  // With a count of 0 describe prints no phones, so the stale name needs its own check.
  EXPECT_TRUE(cfg.phones[0].name.empty());
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(ConfigFile, IgnoredHeaderIsLoggedAtEveryLoad) {
  // The header has no name after "phone", so it is ignored and logged. Nothing is remembered
  // between loads: the second one writes the same line again.
  write_cfg("[phone]\n");
  ServerConfig cfg;
  ASSERT_TRUE(load_config(cfg));
  ASSERT_TRUE(load_config(cfg));
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"cfg: ignored section [phone]" + kIgnored,
                                                      "cfg: ignored section [phone]" + kIgnored}));
}

// Sessions load at every AUTH, however many a stranger opens; only the listener's loads
// (the default) speak, each with the same line as ever.
TEST_F(ConfigFile, OnlyLoggedLoadsWriteTheirFindings) {
  // Two ignored headers around an accepted one, so the count of 1 below shows that a quiet load
  // still reads the whole file.
  write_cfg("[general]\n[phone ok]\n[Phone x]\n");
  const std::vector<std::string> one_load = {"cfg: ignored section [general]" + kIgnored,
                                             "cfg: ignored section [Phone x]" + kIgnored};
  ServerConfig cfg;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(load_config(cfg, ConfigFindings::quiet));
  EXPECT_EQ(cfg.phone_count, 1);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});

  ASSERT_TRUE(load_config(cfg));
  // Exactly the lines of one load: the quiet loads before it neither wrote anything nor left
  // messages behind for this one to write.
  EXPECT_EQ(log_messages(), one_load);
  ASSERT_TRUE(load_config(cfg, ConfigFindings::quiet));
  ASSERT_TRUE(load_config(cfg, ConfigFindings::logged));
  // The log is not cleared in between, so it holds the default load and the explicitly logged one,
  // in that order, with nothing from the quiet load between them.
  std::vector<std::string> two_loads = one_load;
  two_loads.insert(two_loads.end(), one_load.begin(), one_load.end());
  EXPECT_EQ(log_messages(), two_loads);
}

TEST_F(ConfigFile, ReadErrorEndsReadingAsEndOfFile) {
  // The setting at the end lies far beyond what one read can bring in.
  std::string padding;
  while (padding.size() < 300000) padding += "; padding line\n";
  write_cfg("port = 81\n" + padding + "listen_ip = 9.9.9.9\n");
  // Failing the first read leaves nothing but defaults. Failing the second keeps port = 81 from
  // the first read and loses the listen_ip at the end.
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    // A new instance for each pass, so the count of closes below covers one load only. It is
    // declared before the ScopedPlatform that uses it and is therefore destroyed after it.
    test::FaultPlatform fp;
    fp.arm(test::Op::fs_read, {.nth = nth});
    ScopedPlatform use(fp.platform());
    ServerConfig cfg;
    // The load still succeeds, unlike with an absent file: the file was opened, and a failed read
    // counts as its end.
    EXPECT_TRUE(load_config(cfg));
    EXPECT_EQ(describe(cfg), nth == 1 ? defaults_with("") : defaults_with("port=81"));
    // The file must be closed exactly once on the error path too.
    EXPECT_EQ(fp.calls(test::Op::fs_close), 1);
  }
}

}  // namespace
}  // namespace qn
