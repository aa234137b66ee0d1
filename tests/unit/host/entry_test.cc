#include "host/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/service.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// The first argument selects console mode on an exact match alone: "CONSOLE" and "console " both
// give service mode, as does an empty list. The second argument is the configuration path whatever
// the first one was, and further ones are ignored, so {"x", "home.cfg", "extra", "more"} yields
// service mode with "home.cfg".
TEST(ParseCommandLine, Table) {
  struct Row {
    std::vector<std::string> args;
    RunMode mode;
    std::optional<std::string> config_arg;
  } rows[] = {
      // clang-format off
      {{}, RunMode::service, std::nullopt},
      {{"console"}, RunMode::console, std::nullopt},
      {{"CONSOLE"}, RunMode::service, std::nullopt},
      {{"Console", "a.cfg"}, RunMode::service, "a.cfg"},
      {{"service"}, RunMode::service, std::nullopt},
      {{"console", "home.cfg"}, RunMode::console, "home.cfg"},
      {{"x", "home.cfg", "extra", "more"}, RunMode::service, "home.cfg"},
      {{"console "}, RunMode::service, std::nullopt},
  };
  // clang-format on
  for (const Row& r : rows) {
    // Brackets around the arguments make a trailing space visible in a failure message: "console "
    // shows as [console ].
    std::string shown;
    for (const std::string& a : r.args) shown += "[" + a + "]";
    CommandLine cl = parse_command_line(r.args);
    EXPECT_EQ(cl.mode, r.mode) << shown;
    EXPECT_EQ(cl.config_arg, r.config_arg) << shown;
  }
}

// Paths in the table are written with '/' and a leading "R" for the root; both become the
// platform's own ("C:\" and '\', or "/" and '/').
class HostDirsTable : public ::testing::Test {
 protected:
  // Must stay declared before root, whose initializer reads it.
  char sep = platform().sys->sys_path_separator();
  std::string root = sep == '\\' ? "C:\\" : "/";

  std::string native(std::string t) const {
    if (!t.empty() && t[0] == 'R') t = root + t.substr(1);
    for (char& c : t) {
      if (c == '/') c = sep;
    }
    return t;
  }
  // A native path of exactly units UTF-16 units: root + "d" + sep + filler + tail.
  std::string path_of_units(std::size_t units, const std::string& tail,
                            std::size_t tail_units) const {
    // The filler takes up what head and tail leave over, so units must be at least their sum or
    // the unsigned subtraction wraps. With root "/" and the 15-unit executable tail, 1023 units
    // need 1023 - 3 - 15 = 1005 letters. The tail's units are passed separately because its byte
    // size differs once it holds non-ASCII text.
    std::string head = root + "d" + sep;
    return head + std::string(units - head.size() - tail_units, 'a') + tail;
  }
};

TEST_F(HostDirsTable, DerivesDirectories) {
  // A relative configuration argument is resolved against the current directory, not against the
  // program's, and the data directory then follows the configuration file.
  const std::string cwd = test::to_utf8(std::filesystem::current_path());
  std::string root_dir = root.substr(0, root.size() - 1);  // "C:" or ""

  struct Row {
    const char* name;
    std::string exe;
    std::optional<std::string> cfg_arg;
    std::string program_dir, config_path, data_dir;
  } rows[] = {
      // clang-format off
      {"no argument", native("Rq/bin/quill_nest.exe"), std::nullopt, native("Rq/bin"),
       native("Rq/bin/quill_nest.cfg"), native("Rq/bin")},
      {"absolute argument", native("Rq/quill_nest.exe"), native("Rcfg/home.cfg"), native("Rq"),
       native("Rcfg/home.cfg"), native("Rcfg")},
      {"relative argument", native("Rq/quill_nest.exe"), "home.cfg", native("Rq"),
       cwd + sep + "home.cfg", cwd},
      {"relative argument with a folder", native("Rq/quill_nest.exe"), "sub/x.cfg", native("Rq"),
       cwd + sep + "sub" + sep + "x.cfg", cwd + sep + "sub"},
      {"executable at the root", root + "quill_nest.exe", std::nullopt, root_dir,
       root_dir + sep + "quill_nest.cfg", root_dir},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CommandLine cl;
    cl.config_arg = r.cfg_arg;
    std::optional<HostDirs> d = derive_host_dirs(r.exe, cl);
    // Stops the test here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->program_dir, r.program_dir);
    EXPECT_EQ(d->config_path, r.config_path);
    EXPECT_EQ(d->data_dir, r.data_dir);
  }
}

// A path of 1023 units is accepted and one of 1024 refused, for the executable and the
// configuration file alike. The accented tail is 7 units in 10 bytes, so its accepted path is 1026
// bytes long and would fail if bytes were counted.
TEST_F(HostDirsTable, PathLimitsCountUtf16Units) {
  const std::string e_acute = "\xC3\xA9";         // 2 bytes, 1 unit
  const std::string camera = "\xF0\x9F\x93\xB7";  // 4 bytes, 2 units
  const std::string short_exe = native("Rq/quill_nest.exe");
  const std::string short_cfg = native("Rc/x.cfg");
  std::string exe_tail = std::string(1, sep) + "quill_nest.exe";
  // Three units long: an executable path of 1011 units leaves a directory of 1008, and the
  // separator plus "quill_nest.cfg" add 15, which gives 1023.
  std::string short_tail = std::string(1, sep) + "qn";

  struct Row {
    const char* name;
    std::string exe;
    std::optional<std::string> cfg_arg;
    bool ok;
  } rows[] = {
      // clang-format off
      {"executable of 1023 units", path_of_units(1023, exe_tail, exe_tail.size()), short_cfg, true},
      {"executable of 1024 units", path_of_units(1024, exe_tail, exe_tail.size()), short_cfg, false},
      {"configuration of 1023 units", short_exe, path_of_units(1023, "x.cfg", 5), true},
      {"configuration of 1024 units", short_exe, path_of_units(1024, "x.cfg", 5), false},
      {"1023 units in more bytes", short_exe, path_of_units(1023, e_acute + camera + ".cfg", 7), true},
      {"1024 units in more bytes", short_exe, path_of_units(1024, e_acute + camera + ".cfg", 7), false},
      // An executable named "qn" leaves a default configuration path 12 units longer.
      {"default configuration path of 1023 units", path_of_units(1011, short_tail, 3),
       std::nullopt, true},
      {"default configuration path of 1024 units", path_of_units(1012, short_tail, 3),
       std::nullopt, false},
      {"executable without separator", "quill_nest.exe", std::nullopt, false},
      {"empty executable path", "", std::nullopt, false},
      {"empty configuration argument", short_exe, "", false},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CommandLine cl;
    cl.config_arg = r.cfg_arg;
    std::optional<HostDirs> d = derive_host_dirs(r.exe, cl);
    EXPECT_EQ(d.has_value(), r.ok);
  }
}

// A verb given no path: the file beside the program when it is there, else the installed
// service's, else the one beside the program all the same. The run modes never look further.
TEST(VerbDirs, DefaultConfigurationPerLayout) {
  test::TempDir tmp;
  const char sep = platform().sys->sys_path_separator();
  const std::string bin = tmp.join("bin");
  const std::string exe = bin + sep + "quill_nest.exe";
  const std::string beside = bin + sep + "quill_nest.cfg";
  const std::string installed_dir = tmp.join("data");
  const std::string installed = installed_dir + sep + "quill_nest.cfg";
  const std::string given_dir = tmp.join("given");
  const std::string given = given_dir + sep + "x.cfg";
  ASSERT_TRUE(test::make_dirs_for_test(bin));

  struct Row {
    const char* what;
    bool beside_exists;
    std::optional<std::string> installed;  // what the service layer reports
    std::optional<std::string> arg;
    std::string config_path, data_dir;
  } rows[] = {
      // clang-format off
      {"plain build, nothing there", false, std::nullopt, std::nullopt, beside, bin},
      {"installed, nothing beside", false, installed, std::nullopt, installed, installed_dir},
      {"a file beside wins", true, installed, std::nullopt, beside, bin},
      {"a given path wins", true, installed, given, given, given_dir},
      {"a given path, nothing installed", false, std::nullopt, given, given, given_dir},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(beside);
    if (r.beside_exists) {
      ASSERT_TRUE(test::write_file(beside, "port = 1\n"));
    }
    test::FaultPlatform fp;
    fp.set_installed_config(r.installed);
    ScopedPlatform use(fp.platform());
    std::optional<HostDirs> d = derive_verb_dirs(exe, r.arg);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->program_dir, bin);
    EXPECT_EQ(d->config_path, r.config_path);
    EXPECT_EQ(d->data_dir, r.data_dir);

    // The run modes keep their default beside the program whatever is installed.
    CommandLine cl;
    cl.config_arg = r.arg;
    std::optional<HostDirs> run = derive_host_dirs(exe, cl);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->config_path, r.arg ? given : beside);
  }
}

// Not started by a service manager: the dispatch says so and the hint is the test's own.
class NoServiceManager : public ForwardingService {
 public:
  explicit NoServiceManager(Service& target) : ForwardingService(target) {}
  bool svc_dispatch(void (*)()) noexcept override { return false; }
  const char* svc_not_a_service_hint() noexcept override { return kHint; }
  static constexpr const char* kHint =
      "This is a systemd service. To test it in a terminal: quill_nest console";
};

// In a folder of the system's programs the server writes nothing: the line says where it
// would have, and names the console command that works when the service is installed; the
// service-mode hint names the same. An administrator is told to run it as the service's
// account, where the system has words for that, so the folders made are the service's.
TEST(SystemFolder, ConsoleRefusesAndSaysWhereItWouldHaveWritten) {
  test::TempDir tmp;
  const char sep = platform().sys->sys_path_separator();
  const std::optional<std::string> exe = platform().sys->sys_exe_path();
  ASSERT_TRUE(exe);
  const std::string exe_dir = exe->substr(0, exe->rfind(sep));
  const std::string exe_name = exe->substr(exe->rfind(sep) + 1);
  const std::string installed = tmp.join("data") + sep + "quill_nest.cfg";
  const std::string sudo = "sudo -u quill_nest";

  struct Row {
    const char* what;
    bool system_folder;
    std::optional<std::string> installed;
    bool admin;
    std::string account;  // what the service layer puts before a command; empty: nothing
    std::string command;  // what the line ends by naming
  } rows[] = {
      // clang-format off
      {"an ordinary folder", false, installed, true, sudo, ""},
      {"a system folder, nothing installed", true, std::nullopt, true, sudo,
       exe_name + " console PATH"},
      {"installed, an ordinary user", true, installed, false, sudo,
       exe_name + " console " + installed},
      {"installed, an administrator", true, installed, true, sudo,
       sudo + " " + exe_name + " console " + installed},
      {"installed, an administrator, no account's words", true, installed, true, "",
       exe_name + " console " + installed},
      // clang-format on
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::FaultPlatform fp;
    fp.set_installed_config(r.installed);
    fp.set_administrator(r.admin);
    fp.set_service_account(r.account);
    if (r.system_folder) fp.arm(test::Op::sys_is_system_folder, {.persistent = true});
    NoServiceManager svc(*fp.platform().svc);
    Platform with = fp.platform();
    with.svc = &svc;
    ScopedPlatform use(with);
    HostDirs d;
    d.program_dir = exe_dir;
    d.data_dir = exe_dir;
    d.config_path = exe_dir + sep + "quill_nest.cfg";
    const std::optional<std::string> why = system_folder_refusal(d);
    if (!r.system_folder) {
      EXPECT_EQ(why, std::nullopt);
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("would go into " + exe_dir + ", a folder of the system's programs"),
              std::string::npos)
        << *why;
    const std::string tail = ", as in: " + r.command;
    ASSERT_GE(why->size(), tail.size());
    EXPECT_EQ(why->substr(why->size() - tail.size()), tail) << *why;

    // Console mode says so and ends before the listener makes its state folder.
    const std::string state = exe_dir + sep + "state";
    const bool state_was_there = platform().fs->fs_exists(state);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(host_main({"console"}), 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, *why + "\n");
    EXPECT_EQ(platform().fs->fs_exists(state), state_was_there);

    // Started outside a service manager: the hint ends with the same command, or keeps its
    // own words when nothing is installed.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(host_main({}), 1);
    out = ::testing::internal::GetCapturedStdout();
    const std::string hint = NoServiceManager::kHint;
    EXPECT_EQ(out, (r.installed ? hint.substr(0, hint.rfind(": ") + 2) + r.command : hint) + "\n");
    EXPECT_EQ(platform().fs->fs_exists(state), state_was_there);
  }
}

}  // namespace
}  // namespace qn
