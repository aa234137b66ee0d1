/*
 * Drives the service verbs through host_main and checks what reaches the service manager, the
 * Start menu shortcut and the two output streams. A recording Service and a Sys with a replaceable
 * menu folder are installed as the current platform for the life of the fixture, so no real
 * service is touched. A test sets the statuses and notes the recorder is to return, calls run,
 * then reads the recorder, out_ and the files in its temporary directory. The recorder keeps its
 * entries between runs, so tests that compare them in a loop clear them first.
 */
#include "host/install_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/entry.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

// Both paths are quoted even when they hold no space, as "C:\\q.exe" shows, with the bare word
// service between them.
TEST(ServiceCommandLine, QuotesBothPaths) {
  struct Row {
    std::string exe, cfg, want;
  } rows[] = {
      // clang-format off
      {"C:\\Program Files\\quill_nest\\quill_nest.exe", "C:\\ProgramData\\quill_nest\\quill_nest.cfg",
       "\"C:\\Program Files\\quill_nest\\quill_nest.exe\" service "
       "\"C:\\ProgramData\\quill_nest\\quill_nest.cfg\""},
      {"C:\\q.exe", "D:\\my cfg\\x.cfg", "\"C:\\q.exe\" service \"D:\\my cfg\\x.cfg\""},
  };
  // clang-format on
  for (const Row& r : rows) {
    EXPECT_EQ(service_command_line(r.exe, r.cfg), r.want);
    // What the service then runs as: not console, and the path as its second argument.
    CommandLine cl = parse_command_line({"service", r.cfg});
    // The word service is simply not "console", which is enough for parse_command_line to choose
    // service mode.
    EXPECT_EQ(cl.mode, RunMode::service);
    EXPECT_EQ(cl.config_arg, r.cfg);
  }
}

// Records what the verbs hand to the service manager; everything else is the real OS.
class RecordingInstaller : public Service {
 public:
  // Refusing to dispatch makes a host_main call that ends up in service mode print the hint and
  // return 1 instead of running a service; NearMissesAreNoVerbs relies on this.
  bool svc_dispatch(void (*)()) noexcept override { return false; }
  void svc_register_ctrl(void (*)(std::uint32_t)) noexcept override {}
  void svc_report(SvcState) noexcept override {}
  Status svc_install(const ServiceRegistration& reg,
                     std::vector<std::string>& notes) noexcept override {
    // Recorded before result is returned, so an installation that is told to fail still leaves an
    // entry.
    installed.push_back(reg);
    notes = notes_to_give;
    return result;
  }
  // Serves two verbs: uninstall-service passes true and stop-service false. The counter moves even
  // when result is a failure.
  Status svc_uninstall(bool remove, std::vector<std::string>& notes) noexcept override {
    (remove ? uninstalls : stops) += 1;
    notes = notes_to_give;
    return result;
  }
  const char* svc_not_a_service_hint() noexcept override { return "hint"; }
  Status svc_publish_status_port(std::optional<std::uint16_t> port) noexcept override {
    published.push_back(port);
    return publish_result;
  }

  std::vector<ServiceRegistration> installed;
  // Every status port recorded for the tray icons; nothing: the record removed.
  std::vector<std::optional<std::uint16_t>> published;
  // Kept apart from result so that a test can let the service call succeed while recording the
  // port fails, or the reverse.
  Status publish_result;
  int uninstalls = 0;
  int stops = 0;
  std::vector<std::string> notes_to_give;
  Status result;
};

// The Start menu is a folder of the test's own, or none.
class MenuSys : public ForwardingSys {
 public:
  MenuSys() : ForwardingSys(*os_platform().sys) {}
  std::optional<std::string> sys_common_programs_dir() noexcept override { return dir; }
  // Stays empty unless a test sets it, which stands for a machine without a common Start menu
  // folder.
  std::optional<std::string> dir;
};

class InstallVerbs : public ::testing::Test {
 protected:
  InstallVerbs() : use_(with_recorder()) {}

  // Replaces the service manager and the system calls in a copy of the real platform; the file
  // system remains the real one, so the verbs read and write actual files under tmp_.
  Platform with_recorder() {
    Platform p = os_platform();
    p.svc = &rec_;
    p.sys = &menu_;
    return p;
  }

  // Both captures are ended on every call, even when err is null, because googletest allows one
  // capture per stream at a time and the next run would abort otherwise. out_ holds the output of
  // the latest run alone.
  int run(const std::vector<std::string>& args, std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = host_main(args);
    out_ = ::testing::internal::GetCapturedStdout();
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return status;
  }

  // rec_ and menu_ are declared before use_ because the platform it installs points at them: they
  // are constructed first and outlive it on destruction.
  RecordingInstaller rec_;
  MenuSys menu_;
  ScopedPlatform use_;
  test::TempDir tmp_;
  std::string out_;
};

// A missing configuration file is no error here; it means the defaults. For the last row, 74272 -
// 65536 = 8736 is the port that has to be registered, not the number written in the file.
TEST_F(InstallVerbs, InstallRegistersTheConfiguredPortAndPaths) {
  struct Row {
    const char* what;
    std::optional<std::string> cfg_text;  // nothing: no file
    int port;
  } rows[] = {
      // clang-format off
      {"no file yet: the default port", std::nullopt, 8737},
      {"configured port", "port = 9100\n", 9100},
      {"only the low 16 bits bind", "port = 74272\n", 74272 & 0xFFFF},
  };
  // clang-format on
  const std::string cfg = tmp_.join("quill_nest.cfg");
  const std::string exe = *os_platform().sys->sys_exe_path();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Removes the previous row's file, so that a row without text really starts with none.
    test::remove_tree(cfg);
    if (r.cfg_text) {
      ASSERT_TRUE(test::write_file(cfg, *r.cfg_text));
    }
    rec_.installed.clear();
    EXPECT_EQ(run({"install-service", cfg}), 0);
    ASSERT_EQ(rec_.installed.size(), 1u);
    const ServiceRegistration& reg = rec_.installed[0];
    EXPECT_EQ(reg.command_line, service_command_line(exe, cfg));
    EXPECT_EQ(reg.exe_path, exe);
    EXPECT_EQ(reg.config_dir, tmp_.path());
    EXPECT_EQ(reg.port, r.port);
    EXPECT_NE(out_.find("Registered the service quill_nest"), std::string::npos) << out_;
  }
}

// A note goes to standard error and leaves the exit status at 0, while a failed status gives 1 and
// a message that names the action. The recorder's notes and result persist from one run to the
// next, so the order of the steps matters.
TEST_F(InstallVerbs, FailuresAndNotesAreReported) {
  const std::string cfg = tmp_.join("quill_nest.cfg");
  std::string err;
  rec_.notes_to_give = {"service manager refused the delayed start (Windows error 50)"};
  EXPECT_EQ(run({"install-service", cfg}, &err), 0);
  EXPECT_NE(err.find("note: service manager refused the delayed start"), std::string::npos) << err;

  rec_.result = {Err::other, 5};
  EXPECT_EQ(run({"install-service", cfg}, &err), 1);
  EXPECT_NE(err.find("cannot register the service"), std::string::npos) << err;
  EXPECT_EQ(run({"uninstall-service"}, &err), 1);
  EXPECT_NE(err.find("cannot remove the service"), std::string::npos) << err;

  EXPECT_EQ(run({"stop-service"}, &err), 1);
  EXPECT_NE(err.find("cannot stop the service"), std::string::npos) << err;

  rec_.result = {};
  EXPECT_EQ(run({"uninstall-service"}, &err), 0);
  // Exact comparison: the note still being handed over must not show up in standard output.
  EXPECT_EQ(out_, "Removed the service quill_nest\n");
  EXPECT_EQ(run({"stop-service"}, &err), 0);
  EXPECT_EQ(out_, "Stopped the service quill_nest\n");
  // One refused call and one successful call for each of the two verbs.
  EXPECT_EQ(rec_.uninstalls, 2);
  EXPECT_EQ(rec_.stops, 2);
}

// The status page's shortcut is written anew from the configuration's status_port, and the
// same port is recorded for the tray icons (0 while the page is off).
TEST_F(InstallVerbs, TheShortcutAndTheTraysPortFollowTheStatusPort) {
  // Without status_port the page takes the port after the phone port: 8737 + 1 = 8738 by default,
  // and 9000 + 1 = 9001 in the third row.
  struct Row {
    const char* what;
    std::optional<std::string> cfg_text;  // nothing: no file
    std::optional<int> port;              // nothing: no shortcut
  } rows[] = {
      // clang-format off
      {"no file yet: the default", std::nullopt, 8738},
      {"status_port set", "status_port = 9100\n", 9100},
      {"the phone port's neighbour", "port = 9000\n", 9001},
      {"page off: no shortcut", "status_port = 0\n", std::nullopt},
  };
  // clang-format on
  const std::string cfg = tmp_.join("quill_nest.cfg");
  const std::string menu = tmp_.join("menu");
  ASSERT_TRUE(test::make_dirs_for_test(menu));
  const std::string shortcut = test::join_path(menu, "quill_nest status.url");
  menu_.dir = menu;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::remove_tree(cfg);
    if (r.cfg_text) {
      ASSERT_TRUE(test::write_file(cfg, *r.cfg_text));
    }
    // A stale shortcut with port 1 lies there before each run, so a row passes only if the verb
    // rewrote or deleted it.
    ASSERT_TRUE(test::write_file(shortcut, "[InternetShortcut]\r\nURL=http://127.0.0.1:1/\r\n"));
    rec_.published.clear();
    std::string err;
    EXPECT_EQ(run({"install-service", cfg}, &err), 0);
    // Exactly one publication per run. With the page off it is the number 0, not an empty
    // optional, which would mean that the record is removed.
    EXPECT_EQ(rec_.published, std::vector<std::optional<std::uint16_t>>{
                                  static_cast<std::uint16_t>(r.port.value_or(0))});
    if (r.port) {
      EXPECT_EQ(test::read_file(shortcut),
                "[InternetShortcut]\r\nURL=http://127.0.0.1:" + std::to_string(*r.port) + "/\r\n");
    } else {
      EXPECT_FALSE(test::file_exists(shortcut));
      EXPECT_NE(err.find("note: the status page is off"), std::string::npos) << err;
    }
  }

  // A registration that failed leaves the shortcut and the recorded port alone.
  rec_.result = {Err::other, 5};
  // The page-off row ran last and left no shortcut, so the check below shows that the failed
  // registration did not create one for port 9200.
  rec_.published.clear();
  ASSERT_TRUE(test::write_file(cfg, "status_port = 9200\n"));
  EXPECT_EQ(run({"install-service", cfg}), 1);
  EXPECT_FALSE(test::file_exists(shortcut));
  EXPECT_TRUE(rec_.published.empty());
}

// The recorded port goes with the service alone: a stop keeps it, a removal that failed
// keeps it, and a port that cannot be recorded or removed is a note, not a failure.
TEST_F(InstallVerbs, TheTraysPortIsRemovedWithTheService) {
  using Published = std::vector<std::optional<std::uint16_t>>;
  // An empty published list means that the recorder was not called at all; a list holding
  // std::nullopt means one call that removes the record. The 8738 in the last row is the default,
  // since no configuration file is written in this test.
  struct Row {
    const char* what;
    const char* verb;
    Status service, publish;
    int exit;
    Published published;
    const char* note;  // in standard error, or nullptr for none
  } rows[] = {
      // clang-format off
      {"removed", "uninstall-service", {}, {}, 0, {std::nullopt}, nullptr},
      {"stopped only", "stop-service", {}, {}, 0, {}, nullptr},
      {"removal refused", "uninstall-service", {Err::other, 5}, {}, 1, {}, nullptr},
      {"record kept against the odds", "uninstall-service", {}, {Err::other, 5}, 0,
       {std::nullopt}, "note: cannot remove the status port recorded for the tray icons"},
      {"record not written", "install-service", {}, {Err::other, 5}, 0, {8738},
       "note: cannot record the status port for the tray icons"},
      // clang-format on
  };
  const std::string cfg = tmp_.join("quill_nest.cfg");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    rec_.result = r.service;
    rec_.publish_result = r.publish;
    rec_.published.clear();
    std::vector<std::string> args{r.verb};
    // The other two verbs are run without a path.
    if (std::string(r.verb) == "install-service") args.push_back(cfg);
    std::string err;
    EXPECT_EQ(run(args, &err), r.exit);
    EXPECT_EQ(rec_.published, r.published);
    if (r.note) {
      EXPECT_NE(err.find(r.note), std::string::npos) << err;
    } else {
      // Looks for the tray wording alone, so notes on other subjects do not fail the row.
      EXPECT_EQ(err.find("tray icons"), std::string::npos) << err;
    }
  }
}

// Verbs are whole, case-sensitive words: anything else still selects a run mode.
TEST_F(InstallVerbs, NearMissesAreNoVerbs) {
  // Covers wrong case, a trailing space and shortened or unknown words. They fall through to
  // service mode, where the recorder refuses to dispatch, hence status 1 and the hint.
  for (const char* first :
       {"Install-Service", "install-service ", "uninstall", "add-phones", "stop"}) {
    SCOPED_TRACE(first);
    std::string err;
    EXPECT_EQ(run({first}, &err), 1);
    EXPECT_EQ(out_, "hint\n");
    EXPECT_TRUE(rec_.installed.empty());
  }
}

}  // namespace
}  // namespace qn
