/*
 * Feeds configuration text to check_config and looks at the findings that come back, each a line
 * number with a message. Most cases live in one table: a row changes a single thing in a text that
 * gives no finding, and expects one finding at a known line, or none. The later tests take inputs
 * that do not fit that table: too many phones, an embedded NUL, real folders on disk, and the
 * configuration file found through the host directories. Those last ones need a temporary
 * directory, and set_host_dirs has to run before check_config_file.
 */
#include "config/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// Twenty characters, long enough to raise no finding about a weak key, so rows using it fail only
// for the thing they change.
const std::string kGoodKey = "0123456789abcdef0123";

// A file the server reads exactly as it looks; each row below changes one thing of it.
std::string clean(const std::string& global_extra = "", const std::string& phones_extra = "") {
  return "; my settings\n"
         "listen_ip = 0.0.0.0\n"
         "port = 8737   ; both\n"
         "split_month = YES\n"
         "folder = /srv/photos\n" +
         global_extra + "\n[phone pixel]\nid = abc123\nkey = " + kGoodKey +
         "\n\n[phone tab-2]\r\nid = def456\r\nkey = " + kGoodKey + "\r\n" + phones_extra;
}

// One global line after a folder line.
std::string only(const std::string& line) { return "folder = /srv/photos\n" + line; }

TEST(CheckConfig, OneFindingPerRowAndNoneForTheCleanFile) {
  struct Row {
    const char* what;
    std::string text;
    int line;         // of the one finding; -1: none
    const char* has;  // in its text
  } rows[] = {
      // clang-format off
      {"clean", clean(), -1, ""},
      {"commented-out line", clean("#port = 80\n# a note\n"), -1, ""},
      {"unknown key", clean("foo = bar\n"), 6, "unknown key \"foo\""},
      {"key in capitals", clean("Port = 81\n"), 6, "unknown key \"Port\""},
      {"no equals sign", clean("port 9000\n"), 6, "without \"=\""},
      {"split_month maybe", only("split_month = maybe\n"), 2, "read as no"},
      {"month_folder of another shape", only("month_folder = YYYY/MM/DD\n"), 2, "month_folder \"YYYY/MM/DD\" is read as YYYY_MM (only YYYY_MM, YYYY/MM or YYYY/YYYY-MM)"},
      {"month_folder in small letters", clean("month_folder = yyyy/yyyy-mm\n"), -1, ""},
      {"port with junk", only("port = 80x\n"), 2, "read as 80"},
      {"port out of range", only("port = 74272\n"), 2, "uses port 8736"},
      {"port zero", only("port = 0\n"), 2, "system picks"},
      {"status port out of range", only("status_port = 70000\n"), 2, "status page is off"},
      {"listen_ip not an address", only("listen_ip = localhost\n"), 2, "not an IPv4 address"},
      {"listen_ip loopback", only("listen_ip = 127.0.0.1\n"), 2, "phones on the network cannot connect"},
      {"listen_ip other loopback", only("listen_ip = 127.0.1.1\n"), 2, "loopback"},
      {"listen_ip one address", only("listen_ip = 192.168.1.5\n"), -1, ""},
      {"folder empty", "folder =\n", 1, "every upload is refused"},
      {"no folder", "[phone a]\nid = abc\nkey = " + kGoodKey + "\n", 0, "no folder line"},
      {"global key in a phone section", clean("", "port = 9\r\n"), 14, "inside a phone section"},
      {"id outside a section", clean("id = abc\n"), 6, "outside a phone section"},
      {"unknown key in a section", clean("", "colour = red\r\n"), 14, "unknown key \"colour\""},
      {"upper-case id", clean("", "[phone up]\nid = ABC\nkey = " + kGoodKey + "\n"), 15, "cannot connect"},
      {"id too long", clean("", "[phone up]\nid = " + std::string(64, 'a') + "\nkey = " + kGoodKey + "\n"), 15, "longer than 63"},
      {"no key line", clean("", "[phone nokey]\nid = zz1\n"), 14, "no key line"},
      {"no id line", clean("", "[phone noid]\nkey = " + kGoodKey + "\n"), 14, "no id line"},
      {"empty key", clean("", "[phone ek]\nid = zz1\nkey =\n"), 16, "empty key"},
      {"weak key", clean("", "[phone weak]\nid = zz1\nkey = short\n"), 16, "weak"},
      {"key too long", clean("", "[phone lk]\nid = zz1\nkey = " + std::string(128, 'k') + "\n"), 16, "first 127"},
      {"duplicate name", clean("", "[phone Pixel]\nid = zz1\nkey = " + kGoodKey + "\n"), 14, "letter case aside"},
      {"duplicate id", clean("", "[phone other]\nid = abc123\nkey = " + kGoodKey + "\n"), 8, "pixel cannot connect"},
      {"id set twice", clean("", "id = zz9\r\n"), 12, "set again on line 14"},
      {"port set twice", clean("port = 8737\n"), 3, "set again on line 6"},
      {"header read otherwise", clean("", "[phone my phone]\nid = zz1\nkey = " + kGoodKey + "\n"), 14, "read as [phone my]"},
      {"header run together", clean("", "[phonebook]\nid = zz1\nkey = " + kGoodKey + "\n"), 14, "read as [phone book]"},
      {"ignored section", clean("", "[general]\n"), 14, "section \"[general]\" ignored"},
      {"long line", clean("; note" + std::string(1100, ' ') + "\n"), 6, "longer than 1023"},
      // clang-format on
  };
  for (const Row& r : rows) {
    // Names the row in each failure message, since all rows share the same expectations.
    SCOPED_TRACE(r.what);
    const std::vector<ConfigFinding> found = check_config(r.text);
    if (r.line < 0) {
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty vector.
      EXPECT_TRUE(found.empty()) << found.front().line << ": " << found.front().text;
      continue;
    }
    EXPECT_EQ(found.size(), 1u) << (found.empty() ? "" : found[0].text + " | " + found.back().text);
    // The size check above does not stop the test, so an empty result must leave here before
    // found[0] is read.
    if (found.empty()) continue;
    EXPECT_EQ(found[0].line, r.line) << found[0].text;
    EXPECT_NE(found[0].text.find(r.has), std::string::npos) << found[0].text;
  }
}

// What the reader does with an ignored header, a 33rd phone and a NUL, each seen by the
// checker as the server reads it.
TEST(CheckConfig, SeesWhatTheServerReads) {
  std::string phones;
  for (int i = 0; i < kMaxPhones; ++i) {
    phones += "[phone p" + std::to_string(i) + "]\nid = i" + std::to_string(i) +
              "\nkey = " + kGoodKey + "\n";
  }
  const std::vector<ConfigFinding> beyond =
      check_config("folder = /x\n" + phones + "[phone late]\nid = q\nfolder = /y\n");
  ASSERT_EQ(beyond.size(), 4u);
  EXPECT_NE(beyond[0].text.find("set again on line 100"), std::string::npos) << beyond[0].text;
  EXPECT_NE(beyond[1].text.find("beyond the first 32"), std::string::npos) << beyond[1].text;
  EXPECT_NE(beyond[2].text.find("id under the ignored section on line 98"), std::string::npos);
  EXPECT_NE(beyond[3].text.find("folder under the ignored section"), std::string::npos);

  // The explicit length carries the text past the embedded NUL; built from the bare literal, the
  // string would end at "80" and there would be nothing to find.
  const std::vector<ConfigFinding> nul =
      check_config(std::string("folder = /x\nport = 80\0x\n", 25));
  ASSERT_EQ(nul.size(), 1u);
  EXPECT_EQ(nul[0].line, 2);
  EXPECT_NE(nul[0].text.find("NUL"), std::string::npos);
}

TEST(CheckConfig, FolderThatIsMissingAFileOrWritable) {
  test::TempDir tmp;
  ASSERT_TRUE(test::write_file(tmp.join("file"), "x"));
  EXPECT_EQ(check_folder(tmp.path()), std::nullopt);
  // Only the file written above may remain, so whatever check_folder creates to try writing must
  // be removed again.
  EXPECT_TRUE(test::list_dir(tmp.path()).size() == 1u) << "the trial file is gone";
  // A folder that does not exist yet still gives a message, but one saying that the first upload
  // creates it.
  const std::optional<std::string> missing = check_folder(tmp.join("new"));
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("the first upload makes it"), std::string::npos) << *missing;
  const std::optional<std::string> file = check_folder(tmp.join("file"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("is not a folder"), std::string::npos) << *file;
  // A path below a regular file can never become a folder, so the message differs from that for a
  // folder merely not there yet.
  const std::optional<std::string> under_file = check_folder(tmp.join("file") + "/deeper");
  ASSERT_TRUE(under_file);
  EXPECT_NE(under_file->find("cannot be made"), std::string::npos) << *under_file;
}

TEST(CheckConfig, TheFileIsCheckedWithItsFolder) {
  test::TempDir tmp;
  HostDirs d;
  d.program_dir = d.data_dir = tmp.path();
  d.config_path = tmp.join("quill_nest.cfg");
  // check_config_file takes no path; it finds the file through these directories.
  set_host_dirs(d);
  // Nothing has been written yet: an absent file gives nullopt, which is distinct from an empty
  // list of findings.
  EXPECT_EQ(check_config_file(), std::nullopt);
  ASSERT_TRUE(test::write_file(d.config_path, "folder = " + tmp.join("gone") + "\nfoo = 1\n"));
  const std::optional<std::vector<ConfigFinding>> found = check_config_file();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].line, 1);
  EXPECT_NE((*found)[0].text.find("does not exist"), std::string::npos);
  // The second finding comes from the text and the first from the disk, yet both arrive in one
  // list in line order.
  EXPECT_EQ(finding_line("c.cfg", (*found)[1]), "c.cfg:2: unknown key \"foo\": ignored");
  EXPECT_EQ(finding_line("c.cfg", {0, "x"}), "c.cfg: x");
}

}  // namespace
}  // namespace qn
