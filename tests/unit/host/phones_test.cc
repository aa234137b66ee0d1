/*
 * Checks the phone verbs at two levels. The first tests call the text functions on strings, giving
 * a configuration or log in and comparing the exact text or value that comes out, so line ends and
 * comments are held to the byte. The fixture then runs the verbs through host_main on a
 * configuration in a temporary folder, with a state list and a log beside it. Those tests read the
 * captured output and the files left behind, and each run works on what the run before it wrote.
 */
#include "host/phones.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dirs.h"
#include "config/config.h"
#include "host/cfg_file.h"
#include "host/entry.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// Lines joined with eol, each ended by it.
std::string lines(std::initializer_list<const char*> ls, const std::string& eol) {
  std::string t;
  for (const char* l : ls) t += std::string(l) + eol;
  return t;
}

TEST(PhoneText, RemoveKeepsEveryOtherByte) {
  struct Row {
    const char* what;
    std::string before;
    std::string after;
  };
  // Filled in a loop because each row's text depends on the line end; the same cases run with LF
  // and with CRLF, and a removal must not mix them.
  std::vector<Row> rows;
  for (const std::string eol : {"\n", "\r\n"}) {
    const std::string head = lines({"; settings", "port = 9000 ; moved", "folder = /x"}, eol);
    const std::string a = lines({"[phone a]", "id = a1", "; a's key", "key = ka"}, eol);
    const std::string b = lines({"[phone b]", "id = b1", "key = kb ; tablet"}, eol);
    const std::string note = lines({"; the next one is Bob's"}, eol);
    // The blank line before the section goes with it, and so does the comment between its id and
    // key. The note after the key line stays, since it may speak of the section that follows.
    rows.push_back({"first", head + eol + a + note + eol + b, head + note + eol + b});
    rows.push_back({"last", head + eol + b + eol + a, head + eol + b});
    rows.push_back({"alone", head + eol + a, head});
    rows.push_back({"alone in the file", a, ""});
    rows.push_back({"middle, comments after it stay", b + eol + a + "; end" + eol + eol + b,
                    b + "; end" + eol + eol + b});
    // Two sections of one name both go: a + b + a leaves b alone.
    rows.push_back({"twice", a + b + a, b});
  }
  rows.push_back({"no line end at the end", "x = 1\n\n[phone a]\nid = 1\nkey = k", "x = 1\n"});
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + (r.before.find('\r') != std::string::npos ? " CRLF" : ""));
    const PhoneEdit e = remove_phone_text(r.before, "a");
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.text, r.after);
    // Reading the result back shows that the parser agrees the phone is gone, which the byte
    // comparison alone does not tell.
    ServerConfig cfg;
    read_config_text(e.text, cfg, nullptr);
    for (int i = 0; i < cfg.phone_count; ++i) EXPECT_NE(cfg.phones[i].name, "a");
  }
  // Names match by case, so pixel does not remove Pixel; the error lists the names that are there.
  const PhoneEdit none = remove_phone_text("[phone Pixel]\nid = 1\nkey = k\n", "pixel");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "no phone named pixel (there is Pixel)");
}

TEST(PhoneText, RekeyReplacesOnlyTheKeyValue) {
  const std::string k = "NEWKEY";
  struct Row {
    const char* what;
    std::string before;
    // Only the value's bytes change: the indent, the spaces after the equals sign and the trailing
    // comment stay. With two key lines k1 and k2 the second is replaced. With no key line one is
    // added after the section's last setting, before the blank line, in the file's own line end;
    // if the file stops without a line end, one is put in first.
    std::string after;
  } rows[] = {
      // clang-format off
      {"comment after the key", "[phone a]\r\nid = a1\r\n  key =  old ; lost\r\n[phone b]\r\nkey = kb\r\n",
                                "[phone a]\r\nid = a1\r\n  key =  NEWKEY ; lost\r\n[phone b]\r\nkey = kb\r\n"},
      {"the later key line is the one used", "[phone a]\nkey = k1\nid = a1\nkey = k2\n",
                                             "[phone a]\nkey = k1\nid = a1\nkey = NEWKEY\n"},
      {"empty key", "[phone a]\nid = a1\nkey =\n; x\n", "[phone a]\nid = a1\nkey = NEWKEY\n; x\n"},
      {"no key line", "[phone a]\r\nid = a1\r\n\r\n[phone b]\r\n",
                      "[phone a]\r\nid = a1\r\nkey = NEWKEY\r\n\r\n[phone b]\r\n"},
      {"no key line, no end", "x = 1\n[phone a]\nid = a1", "x = 1\n[phone a]\nid = a1\nkey = NEWKEY\n"},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const PhoneEdit e = rekey_phone_text(r.before, "a", k);
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(e.text, r.after);
  }
  // Refused rather than guessed at: two sections of the name, a section without an id, and no
  // section of that name.
  EXPECT_FALSE(rekey_phone_text("[phone a]\nid = 1\nkey = k\n[phone a]\nid = 2\n", "a", k).ok);
  EXPECT_FALSE(rekey_phone_text("[phone a]\nkey = k\n", "a", k).ok) << "no id to keep";
  EXPECT_FALSE(rekey_phone_text("[phone b]\nid = 1\n", "a", k).ok);
}

TEST(PhoneText, LastConnectionIsTheLatestWholeLine) {
  const std::string log =
      "2024-05-01 10:00:00  a connected from 10.0.0.1\r\n"
      "2024-05-01 10:00:01  ba connected from 10.0.0.9\r\n"
      "2024-05-02 11:00:00  a connected from 10.0.0.2\r\n"
      "2024-05-02 11:00:05  a: saved x (1 bytes)\r\n"
      "2024-05-03 12:00:00  a connected from 10.0.0.3";  // still being written
  // The line of 05-03 has no line end yet, so the answer is the one of 05-02 at 11:00:00. The "ba"
  // line must not count for a, nor the later "a: saved" line.
  const std::optional<LastConnection> a = last_connection(log, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->time, "2024-05-02 11:00:00");
  EXPECT_EQ(a->address, "10.0.0.2");
  // A name has to match whole: "ba connected" holds a b but is no connection of b.
  EXPECT_EQ(last_connection(log, "b"), std::nullopt);
  // The tail may begin inside a line.
  EXPECT_EQ(last_connection("0:00  a connected from 1.1.1.1\r\n", "a"), std::nullopt);
}

// The verbs on a real file: the file changes as the text functions say, the key shows once.
class PhoneVerbs : public ::testing::Test {
 protected:
  // Each call replaces out_ and err_, so they have to be checked before the next run.
  int run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = host_main(args);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return status;
  }
  // Declared before cfg_, whose initializer calls tmp_.join; members are initialized in the order
  // of declaration.
  test::TempDir tmp_;
  const std::string cfg_ = tmp_.join("quill_nest.cfg");
  std::string out_;
  std::string err_;
};

TEST_F(PhoneVerbs, ListRemoveAndRekey) {
  // Both keys begin with "secretkey", so a single search of the listing finds a leak of either
  // one.
  const std::string text = "folder = " + tmp_.join("recv") +
                           "\n\n[phone a]\nid = a1\nkey = secretkey-of-a-0123\n\n[phone b]\nid = "
                           "b1\nkey = secretkey-of-b-0123\n";
  ASSERT_TRUE(test::write_file(cfg_, text));
  ASSERT_TRUE(test::make_dirs_for_test(tmp_.join("state")));
  // Two lines in the state list of phone a give the 2 that follows its address in the listing; b
  // has no log line and shows a dash.
  ASSERT_TRUE(test::write_file(tmp_.join("state/a.txt"), "1 2 61\n3 4 62\n"));
  ASSERT_TRUE(test::write_file(tmp_.join("quill_nest.log"),
                               "2024-05-02 11:00:00  a connected from 10.0.0.2\r\n"));

  EXPECT_EQ(run({"list-phones", cfg_}), 0);
  EXPECT_NE(out_.find("2024-05-02 11:00:00 from 10.0.0.2  2 "), std::string::npos) << out_;
  EXPECT_NE(out_.find("b     b1  -"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("secretkey"), std::string::npos) << out_;

  EXPECT_EQ(run({"rekey-phone", "a", cfg_}), 0);
  const std::optional<std::string> rekeyed = test::read_file(cfg_);
  ASSERT_TRUE(rekeyed);
  ServerConfig cfg;
  read_config_text(*rekeyed, cfg, nullptr);
  EXPECT_EQ(cfg.phones[0].id, "a1");
  // Groups are joined by one separator, with none after the last: three groups of four would make
  // 3 * 5 - 1 = 14 characters.
  EXPECT_EQ(cfg.phones[0].key.size(), kKeyGroups * (kKeyGroupLength + 1) - 1);
  EXPECT_NE(out_.find("key:  " + cfg.phones[0].key + "\n"), std::string::npos) << out_;
  // The new key goes to the terminal and the configuration, but must not be written to the log.
  EXPECT_EQ(test::read_file(tmp_.join("quill_nest.log"))->find(cfg.phones[0].key),
            std::string::npos);

  EXPECT_EQ(run({"remove-phone", "a", cfg_}), 0);
  // The expected text comes from the file as the rekey left it, so this also shows that the verb
  // changes nothing beyond what the text function does.
  EXPECT_EQ(test::read_file(cfg_), remove_phone_text(*rekeyed, "a").text);
  // Removing a phone takes its section from the configuration but leaves its state list on disk.
  EXPECT_TRUE(test::file_exists(tmp_.join("state/a.txt")));
  // The same command again finds no such phone and ends with 1, as does a configuration that
  // cannot be read.
  EXPECT_EQ(run({"remove-phone", "a", cfg_}), 1);
  EXPECT_NE(err_.find("no phone named a"), std::string::npos) << err_;
  EXPECT_EQ(run({"rekey-phone", "a", tmp_.join("none.cfg")}), 1);
  EXPECT_NE(err_.find("cannot read"), std::string::npos) << err_;
}

// What list-phones shows comes from the configuration and the log, which may hold any
// bytes: none reaches the terminal as a control.
TEST_F(PhoneVerbs, ListShowsNoControlCharacters) {
  // The literal is split after \x07 because a hex escape takes every hex digit that follows;
  // joined, the 1 would become part of the escape.
  ASSERT_TRUE(test::write_file(cfg_,
                               "folder = /srv/\x1b[2Jphotos\n[phone a]\nid = a\x1b[5mx\x07"
                               "1\nkey = k\n"));
  ASSERT_TRUE(test::write_file(tmp_.join("quill_nest.log"),
                               "2024-05-02 11:00:00  a connected from 10.0.0.2\x1b[1A\r\n"));
  EXPECT_EQ(run({"list-phones", cfg_}), 0);
  // Each control byte turns into one question mark and the printable rest of the sequence stays:
  // ESC [5m shows as ?[5m.
  EXPECT_NE(out_.find("a?[5mx?1"), std::string::npos) << out_;
  EXPECT_NE(out_.find("from 10.0.0.2?[1A"), std::string::npos) << out_;
  EXPECT_NE(out_.find("/srv/?[2Jphotos"), std::string::npos) << out_;
  for (char c : out_) {
    // Where char is signed, a byte of 0x80 or more would be negative and fail the comparison with
    // 0x20; such bytes are allowed here.
    const auto u = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7F)) << "byte " << static_cast<int>(u);
  }
}

}  // namespace
}  // namespace qn
