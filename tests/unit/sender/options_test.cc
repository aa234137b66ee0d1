// The command line and the key file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/options.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using Args = std::vector<std::string>;

// Rows that leave an option out pin its default: port 0, one job, no recursion, no dry run,
// timeout_s 0. The rows also mix both spellings, "--id cam1" and "--id=cam1", so the two must
// parse alike.
TEST(SenderOptions, WellFormedCommandLines) {
  struct Case {
    Args args;
    std::string to, probe;
    // A flag apart from probe, because bare "--discover" leaves probe empty and would otherwise
    // look the same as no discovery at all.
    bool discover;
    int port, jobs;
    bool recursive, dry_run;
    // The paths keep the order of the command line. After "--" even "--odd-name" is a path, and
    // the "--" itself is not kept.
    Args paths;
    // Last in the struct and with a default, so rows that do not test the timeout can stop at the
    // paths.
    int timeout_s = 0;  // 0: the default
  } cases[] = {
      // clang-format off
      {{"--to", "pc.local", "--id", "cam1", "--key-file", "k", "a.jpg"},
       "pc.local", "", false, 0, 1, false, false, {"a.jpg"}},
      {{"--to=10.0.0.2:9000", "--id=cam1", "--key-file=k", "--recursive", "--dry-run", "--jobs", "16", "d", "e"},
       "10.0.0.2:9000", "", false, 0, 16, true, true, {"d", "e"}},
      {{"--discover", "--port", "8800", "--id", "cam1", "--key-file", "-", "d"},
       "", "", true, 8800, 1, false, false, {"d"}},
      {{"--discover=127.0.0.1", "--id", "cam1", "--key-file", "k", "--", "--odd-name", "-"},
       "", "127.0.0.1", true, 0, 1, false, false, {"--odd-name", "-"}},
      {{"--to", "pc", "--timeout", "2", "--id", "cam1", "--key-file", "k", "a.jpg"},
       "pc", "", false, 0, 1, false, false, {"a.jpg"}, 2},
      {{"--to", "pc", "--id", "cam1", "--key-file", "k", "--timeout=86400", "a.jpg"},
       "pc", "", false, 0, 1, false, false, {"a.jpg"}, 86400},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Both outcomes come back in one value: options on success, otherwise error, help or version.
    ParsedArgs r = parse_send_args(c.args);
    // ASSERT and not EXPECT, as the next line dereferences the optional. A failure here ends the
    // whole test, so the rows after it do not run.
    ASSERT_TRUE(r.options.has_value()) << r.error;
    const SendOptions& o = *r.options;
    EXPECT_EQ(o.to, c.to);
    EXPECT_EQ(o.discover, c.discover);
    EXPECT_EQ(o.probe_addr, c.probe);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.id, "cam1");
    EXPECT_EQ(o.jobs, c.jobs);
    EXPECT_EQ(o.recursive, c.recursive);
    EXPECT_EQ(o.dry_run, c.dry_run);
    EXPECT_EQ(o.paths, c.paths);
    EXPECT_EQ(o.timeout_s, c.timeout_s);
  }
}

// The short forms, grouped or not, and the options of output and connection.
TEST(SenderOptions, ShortFormsAndOutputOptions) {
  // The options a command line cannot do without; each row adds only what it is about.
  const Args head = {"--to", "pc", "--id", "cam1", "--key-file", "k"};
  // Grouped letters are read from left to right, and "j" takes a value: in "-j16" the rest of the
  // word, in "-rj 3" the next argument. The row "-rj 3 a -q" also shows that an option may follow
  // a path.
  struct Case {
    Args args;
    bool recursive, dry_run;
    int jobs;
    OutputMode output;
    // The first row compares with kConnectTimeoutS, the other rows without the option with a plain
    // 10. Changing the constant therefore fails this test until the new default is written here
    // too.
    int connect_timeout_s;
    Args paths;
  } cases[] = {
      // clang-format off
      {{"a"}, false, false, 1, OutputMode::normal, kConnectTimeoutS, {"a"}},
      {{"-r", "-n", "-j", "4", "-q", "a"}, true, true, 4, OutputMode::quiet, 10, {"a"}},
      {{"-rn", "-j16", "a"}, true, true, 16, OutputMode::normal, 10, {"a"}},
      {{"-rj", "3", "a", "-q"}, true, false, 3, OutputMode::quiet, 10, {"a"}},
      {{"--quiet", "a"}, false, false, 1, OutputMode::quiet, 10, {"a"}},
      {{"--json", "--connect-timeout", "2", "a"}, false, false, 1, OutputMode::json, 2, {"a"}},
      {{"--connect-timeout=86400", "a"}, false, false, 1, OutputMode::normal, 86400, {"a"}},
      // "-" alone is standard input's name and a path; after "--" nothing is an option.
      {{"-", "--", "-r", "--json"}, false, false, 1, OutputMode::normal, 10, {"-", "-r", "--json"}},
      // clang-format on
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so one row's options do not pile up on the next and trigger a
    // "given twice" error.
    Args args = head;
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    ParsedArgs r = parse_send_args(args);
    ASSERT_TRUE(r.options.has_value()) << r.error;
    const SendOptions& o = *r.options;
    EXPECT_EQ(o.recursive, c.recursive);
    EXPECT_EQ(o.dry_run, c.dry_run);
    EXPECT_EQ(o.jobs, c.jobs);
    // Without -q or --json the mode is normal; "--quiet" and "-q" give the same mode.
    EXPECT_EQ(o.output, c.output);
    EXPECT_EQ(o.connect_timeout_s, c.connect_timeout_s);
    EXPECT_EQ(o.timeout_s, 0) << "--connect-timeout leaves the reply deadline alone";
    EXPECT_EQ(o.paths, c.paths);
  }
}

// --help and --version win wherever they stand before "--", even beside a mistake.
TEST(SenderOptions, HelpAndVersionWinOverEverythingElse) {
  // The row with both options expects help alone, though --version comes first: the order does not
  // decide between them. "--jobs 99" is out of range and "--bogus" is unknown, yet neither is
  // reported.
  const struct {
    Args args;
    bool help, version;
  } cases[] = {
      {{"--help"}, true, false},
      {{"-h"}, true, false},
      {{"--version"}, false, true},
      {{"--to", "pc", "--bogus", "-h"}, true, false},
      {{"--jobs", "99", "--version"}, false, true},
      {{"-rh"}, true, false},
      {{"--version", "--help"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParsedArgs r = parse_send_args(c.args);
    EXPECT_EQ(r.help, c.help);
    EXPECT_EQ(r.version, c.version);
    // Help and version leave options empty without setting error, so a caller must look at these
    // two flags before it takes empty options for a mistake.
    EXPECT_FALSE(r.options.has_value());
    EXPECT_EQ(r.error, "");
  }
  // One line of the usage text for every option, in both its forms.
  for (const char* form :
       {"--to HOST", "--discover[=ADDR]", "--port P", "--id ID", "--key-file FILE",
        "-r, --recursive", "-n, --dry-run", "-j, --jobs N", "--timeout SECONDS",
        "--connect-timeout SECONDS", "-q, --quiet", "--json", "-h, --help", "--version  "})
    EXPECT_NE(std::string(kSendUsage).find(std::string("\n  ").append(form)), std::string::npos)
        << form;
  // The counterpart of the rows above: behind "--" the same "-h" is a file name, so the line
  // parses as an ordinary one.
  ParsedArgs after_end =
      parse_send_args({"--to", "pc", "--id", "c", "--key-file", "k", "--", "-h"});
  EXPECT_FALSE(after_end.help);
  ASSERT_TRUE(after_end.options.has_value());
  EXPECT_EQ(after_end.options->paths, Args{"-h"});
}

TEST(SenderOptions, UsageErrorsNameTheProblem) {
  // What a valid line needs apart from its destination, so that a row built on it has a single
  // mistake.
  const Args ok_tail = {"--id", "cam1", "--key-file", "k", "a.jpg"};
  // Puts the row's arguments in front of ok_tail. Rows about a missing part, or about an option
  // whose value is cut off at the end, cannot use it and write out their whole line.
  auto with = [&](Args head) {
    head.insert(head.end(), ok_tail.begin(), ok_tail.end());
    return head;
  };
  // Limits are tested one step outside: jobs 0 and 17 around 1 to 16, timeouts 0 and 86401 around
  // 1 to 86400, port 65536, and an id of 64 letters where 63 are allowed. "--key" shows that a
  // shortened option name is not completed to --key-file.
  struct Case {
    Args args;
    // Only a part of the message, so the wording around it may change without touching the table.
    const char* error_part;
  } cases[] = {
      // clang-format off
      {{"--id", "cam1", "--key-file", "k", "a.jpg"}, "either --to HOST or --discover"},
      {with({"--to", "pc", "--discover"}), "either --to HOST or --discover"},
      {with({"--to", "pc", "--port", "99"}), "HOST:PORT"},
      {with({"--to", "pc:0"}), "HOST or HOST:PORT"},
      {with({"--to", "pc:65536"}), "HOST or HOST:PORT"},
      {with({"--to", ":80"}), "HOST or HOST:PORT"},
      {with({"--discover", "--port", "x"}), "--port must be"},
      {with({"--discover=", "--port", "1"}), "needs an address"},
      {with({"--to", "pc", "--jobs", "0"}), "--jobs must be"},
      {with({"--to", "pc", "--jobs", "17"}), "--jobs must be"},
      {with({"--to", "pc", "--timeout", "0"}), "--timeout must be"},
      {with({"--to", "pc", "--timeout", "86401"}), "--timeout must be"},
      {with({"--to", "pc", "--timeout", "1.5"}), "--timeout must be"},
      {with({"--to", "pc", "--timeout", "2", "--timeout", "3"}), "--timeout given twice"},
      {with({"--to", "pc", "--key"}), "unknown option --key"},
      {with({"--to", "pc", "--recursive=yes"}), "takes no value"},
      {{"--to", "pc", "--id", "Cam1", "--key-file", "k", "a"}, "lower-case letters and digits"},
      {{"--to", "pc", "--id", std::string(64, 'a'), "--key-file", "k", "a"}, "1 to 63"},
      {{"--to", "pc", "--key-file", "k", "a"}, "--id is missing"},
      {{"--to", "pc", "--id", "cam1", "a"}, "never given on the command line"},
      {{"--to", "pc", "--id", "cam1", "--key-file", "k"}, "no files or folders"},
      {{"--to", "pc", "--id", "cam1", "--key-file"}, "--key-file needs a value"},
      {{"--to", "pc", "--id", "a", "--id", "b", "--key-file", "k", "x"}, "--id given twice"},
      {with({"--to", "pc", "-j", "0"}), "--jobs must be"},
      {with({"--to", "pc", "-j17"}), "--jobs must be"},
      {{"--to", "pc", "--id", "cam1", "--key-file", "k", "a", "-j"}, "-j needs a value"},
      {with({"--to", "pc", "-rx"}), "unknown option -x"},
      {with({"--to", "pc", "-v"}), "unknown option -v"},
      {with({"--to", "pc", "-j", "2", "--jobs", "3"}), "--jobs given twice"},
      {with({"--to", "pc", "--json=yes"}), "--json takes no value"},
      {with({"--to", "pc", "--quiet", "--json"}), "--quiet and --json do not go together"},
      {with({"--to", "pc", "-q", "--json"}), "--quiet and --json do not go together"},
      {with({"--to", "pc", "--connect-timeout", "0"}), "--connect-timeout must be"},
      {with({"--to", "pc", "--connect-timeout", "86401"}), "--connect-timeout must be"},
      {with({"--to", "pc", "--connect-timeout=2", "--connect-timeout=3"}), "--connect-timeout given twice"},
      {{"--to", "pc", "--id", "cam1", "--key-file", "k", "a", "--connect-timeout"},
       "--connect-timeout needs a value"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParsedArgs r = parse_send_args(c.args);
    EXPECT_FALSE(r.options.has_value());
    EXPECT_FALSE(r.help);
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    // The message must fit on one line.
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line";
  }
  // No id, key file or path is given here, and still help wins: what is missing is no more an
  // obstacle to it than a wrong option.
  EXPECT_TRUE(parse_send_args({"--to", "pc", "--help"}).help);
}

// The second argument of parse_target is the port for a target that names none; a port in the text
// takes its place, as 9000 does here.
TEST(SenderOptions, TargetsTakeTheDefaultPortUnlessGiven) {
  EXPECT_EQ(parse_target("pc", 8737)->port, 8737);
  std::optional<Target> t = parse_target("192.168.1.20:9000", 8737);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->host, "192.168.1.20");
  EXPECT_EQ(t->port, 9000);
  // No host, a colon without a port, a port that is not a number, and more than one colon. The
  // last rule also keeps out IPv6 addresses, even in brackets.
  for (const char* bad : {"", "pc:", "pc:x", "a:b:1", "[::1]:80"})
    EXPECT_FALSE(parse_target(bad, 8737).has_value()) << bad;
}

// The key is what remains of the first line after a byte-order mark, anything from ";" on, and the
// blanks at both ends are dropped. Blanks inside stay: "  a key with blanks \t\r\n" gives "a key
// with blanks".
TEST(SenderOptions, KeyFileIsReadAsThePcReadsItsKeyValue) {
  test::TempDir dir;
  struct Case {
    std::string content;
    // Empty where the file can be read but nothing is left of its first line.
    std::optional<std::string> key;
  } cases[] = {
      // clang-format off
      {"demo-key-not-secret\n", "demo-key-not-secret"},
      {"demo-key-not-secret", "demo-key-not-secret"},
      {"  a key with blanks \t\r\nsecond line\n", "a key with blanks"},
      {"\xEF\xBB\xBFnotepad-key\r\n", "notepad-key"},  // a byte-order mark is not part of it
      {"key;comment\n", "key"},
      {std::string(200, 'k') + "\n", std::string(127, 'k')},  // the PC keeps 127 bytes
      {"\n", std::nullopt},
      {"   ;only a comment\n", std::nullopt},
      {"", std::nullopt},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    // A new name for each row (key0, key1 and so on), so no row can read what an earlier one
    // wrote.
    std::string p = dir.join("key" + std::to_string(n++));
    // Stops here if the file could not be written; otherwise the rows without a key would be
    // judged on a file that is not there.
    ASSERT_TRUE(test::write_file(p, c.content));
    KeyRead r = read_key(p);
    EXPECT_EQ(r.key, c.key);
    if (!c.key) {
      EXPECT_NE(r.error.find("holds no key"), std::string::npos) << r.error;
    }
  }
  // Nothing was written under this name. An unreadable file and a file without a key have
  // different messages, so the user can tell a wrong path from wrong contents.
  KeyRead missing = read_key(dir.join("none"));
  EXPECT_FALSE(missing.key.has_value());
  EXPECT_NE(missing.error.find("cannot read the key file"), std::string::npos) << missing.error;
}

}  // namespace
}  // namespace qn
