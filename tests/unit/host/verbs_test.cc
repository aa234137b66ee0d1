/*
 * Runs the command line in-process through host_main and checks the exit status, stdout and stderr
 * it leaves. Most tests hand an argument list to run() and compare what comes back, writing a
 * config file into a temporary folder first where one is needed. One test instead asks
 * usage_text(), is_verb() and verb_usage() directly, so that the list of verbs and their help stay
 * in step.
 */
#include "host/verbs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.h"
#include "host/entry.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran run(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = host_main(args);
  // Braced initialisers are evaluated left to right, and each Get call also ends its capture. Both
  // must end here, since googletest aborts when a stream is captured again while its capture is
  // still open.
  Ran r{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

TEST(CommandLineOptions, HelpVersionAndUsageErrors) {
  test::TempDir tmp;
  const std::string cfg = tmp.join("q.cfg");
  // The folder named here exists, so the row that checks this file can expect nothing to report.
  ASSERT_TRUE(test::write_file(cfg, "folder = " + tmp.path() + "\n"));
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* out_has;  // "" : nothing on stdout
    const char* err_is;   // the whole of stderr, or its start when it ends in "*"
  } rows[] = {
      // clang-format off
      {{"--help"}, 0, "  remove-phone NAME [config path]", ""},
      {{"-h"}, 0, "  --version", ""},
      {{"--version"}, 0, "quill_nest ", ""},
      {{"add-phone", "--help"}, 0, "usage: quill_nest add-phone NAME [config path]\n", ""},
      {{"remove-phone", "-h", "x"}, 0, "usage: quill_nest remove-phone NAME", ""},
      {{"rekey-phone", "--help"}, 0, "usage: quill_nest rekey-phone NAME", ""},
      {{"list-phones", "--help"}, 0, "usage: quill_nest list-phones [config path]", ""},
      {{"check-config", "--help"}, 0, "Exit status: 0 nothing to report", ""},
      {{"install-service", "--help"}, 0, "usage: quill_nest install-service", ""},
      {{"stop-service", "--help"}, 0, "usage: quill_nest stop-service\n", ""},
      {{"uninstall-service", "--help"}, 0, "usage: quill_nest uninstall-service\n", ""},
      {{"remove-phone"}, 2, "", "quill_nest remove-phone: NAME is required (usage: quill_nest remove-phone NAME [config path]); see 'quill_nest remove-phone --help'\n"},
      {{"rekey-phone", "--key", "x"}, 2, "", "quill_nest rekey-phone: *"},
      {{"check-config", "--bogus"}, 2, "", "quill_nest check-config: *"},
      {{"stop-service", "--now"}, 2, "", "quill_nest stop-service: *"},
      {{"check-config", cfg}, 0, ": nothing to report\n", ""},
      {{"check-config", cfg, "more"}, 2, "", "quill_nest check-config: The following argument was not expected: more (usage: quill_nest check-config [config path]); see 'quill_nest check-config --help'\n"},
      {{"add-phone", "P", cfg, "extra"}, 2, "", "quill_nest add-phone: The following argument was not expected: extra (usage: quill_nest add-phone NAME [config path]); see 'quill_nest add-phone --help'\n"},
      {{"console", "--help"}, 0, "  quill_nest console [config path]", ""},
      {{"console", "-h", "x.cfg"}, 0, "Verbs (quill_nest VERB --help tells more):", ""},
      {{"check-config", tmp.join("none.cfg")}, 1, "", "quill_nest check-config: cannot read*"},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
    const Ran got = run(r.args);
    EXPECT_EQ(got.status, r.status);
    // An empty string is found in any text, so demanding an empty stdout needs a comparison of its
    // own.
    if (*r.out_has == '\0') EXPECT_EQ(got.out, "");
    else EXPECT_NE(got.out.find(r.out_has), std::string::npos) << got.out;
    const std::string want = r.err_is;
    // The star is dropped before comparing: for "quill_nest stop-service: *" the first 25
    // characters must match. The rest of the message is free, but stderr must hold exactly one
    // newline.
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(got.err.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << got.err;
      EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    } else {
      EXPECT_EQ(got.err, want);
    }
  }
  EXPECT_EQ(run({"--version"}).out, std::string("quill_nest ") + project_version() + "\n");
}

// Every verb the program knows has a line in the usage text and a usage of its own.
TEST(CommandLineOptions, UsageNamesEveryVerb) {
  const std::string usage = usage_text();
  for (const char* verb :
       {"add-phone", "remove-phone", "rekey-phone", "list-phones", "check-config",
        "install-service", "stop-service", "uninstall-service"}) {
    SCOPED_TRACE(verb);
    EXPECT_TRUE(is_verb(verb));
    EXPECT_NE(usage.find(std::string("  ") + verb), std::string::npos);
    EXPECT_EQ(verb_usage(verb).rfind(std::string("usage: quill_nest ") + verb, 0), 0u);
  }
  // console answers --help in the table above, yet it must not count as a verb.
  EXPECT_FALSE(is_verb("console"));
}

// check-config says what it found, one line each with the path and line, and exits 1.
TEST(CommandLineOptions, CheckConfigPrintsItsFindings) {
  test::TempDir tmp;
  const std::string cfg = tmp.join("q.cfg");
  ASSERT_TRUE(
      test::write_file(cfg, "folder = " + tmp.path() + "\nsplit_month = maybe\nfoo = bar\n"));
  const Ran got = run({"check-config", cfg});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, cfg + ":2: split_month \"maybe\" is read as no (only yes or no)\n" + cfg +
                         ":3: unknown key \"foo\": ignored\n");
  // add-phone still pairs, and notes the same findings.
  const Ran added = run({"add-phone", "p1", cfg});
  EXPECT_EQ(added.status, 0);
  // The findings go to stderr here, behind the command's name and "note:", while check-config puts
  // them on stdout and exits 1.
  EXPECT_NE(added.err.find("quill_nest add-phone: note: " + cfg + ":3: unknown key"),
            std::string::npos)
      << added.err;
}

// No byte of the file reaches the terminal as a control: not from a header, a key or a
// value it quotes, nor from a file of random bytes.
TEST(CommandLineOptions, CheckConfigPrintsNoControlCharacters) {
  test::TempDir tmp;
  const std::string cfg = tmp.join("q.cfg");
  std::string noise;
  // A xorshift generator with a fixed seed gives the same 65536 bytes on every run. The seed must
  // not be zero, because zero stays zero through every shift and xor.
  std::uint32_t x = 2463534242u;
  for (int i = 0; i < 1 << 16; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise += static_cast<char>(x & 0xFF);
  }
  // A control becomes one "?" per character, not per byte: 07 gives one and the pair c2 9b gives
  // one, so the key reads fo?o?. The random row expects no particular text, so there the status
  // and the byte loop decide.
  const struct {
    const char* what;
    std::string text;
    const char* out_has;
  } rows[] = {
      {"escape in a header", "[phone \x1b[31mred]\n", "?[31mred"},
      {"bell and C1 in a key", "fo\x07o\xc2\x9b = bar\n", "unknown key \"fo?o?\""},
      {"random bytes", noise, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(test::write_file(cfg, r.text));
    const Ran got = run({"check-config", cfg});
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.out.find(r.out_has), std::string::npos) << got.out;
    for (char c : got.out + got.err) {
      // char may be signed, and bytes from 0x80 up would then be negative and fail the range test.
      // Those bytes pass here, so the C1 control is judged by its row's expected text.
      const auto u = static_cast<unsigned char>(c);
      ASSERT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7F)) << "byte " << static_cast<int>(u);
    }
  }
}

}  // namespace
}  // namespace qn
