/*
 * Tests how the host runs as a service, with recording doubles in place of the service manager and
 * the system's event log. The fixture installs a platform that holds both doubles for the length
 * of one test. The tests call service_ctrl, service_main or host_main directly and compare what
 * the doubles recorded with the expected states, events and exit status. The stop flag belongs to
 * the process, not to the fixture, so once a test has set it, tests that run later in the same
 * process start with it set.
 */
#include "host/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/system_events.h"
#include "base/version.h"
#include "host/entry.h"
#include "listener/listener.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Records what the host asks of the service manager; the dispatcher never runs main.
class RecordingService : public Service {
 public:
  bool svc_dispatch(void (*main)()) noexcept override {
    dispatched = main;
    ++dispatch_calls;
    return dispatch_result;
  }
  void svc_register_ctrl(void (*ctrl)(std::uint32_t)) noexcept override { registered = ctrl; }
  void svc_report(SvcState state) noexcept override {
    reports.emplace_back(state, stop_requested());
  }
  Status svc_install(const ServiceRegistration&, std::vector<std::string>&) noexcept override {
    // Both installation calls fail, so a test that reached one by mistake would see an error
    // instead of a made-up success.
    return {Err::other, 1};
  }
  Status svc_uninstall(bool, std::vector<std::string>&) noexcept override {
    return {Err::other, 1};
  }
  const char* svc_not_a_service_hint() noexcept override { return "not started as a service"; }

  bool dispatch_result = false;
  int dispatch_calls = 0;
  void (*dispatched)() = nullptr;
  void (*registered)(std::uint32_t) = nullptr;
  std::vector<std::pair<SvcState, bool>> reports;  // state, stop flag at the time of the report
};

// Records the entries meant for the system's log.
class EventSys : public ForwardingSys {
 public:
  EventSys() : ForwardingSys(*os_platform().sys) {}
  void sys_report_event(EventLevel level, std::uint32_t id,
                        std::string_view text) noexcept override {
    // The level is part of the text, so an entry written at a wrong level fails the comparison: "2
    // other ..." is not "2 info ...".
    events.push_back(std::to_string(id) + (level == EventLevel::info ? " info " : " other ") +
                     std::string(text));
  }
  std::vector<std::string> events;
};

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform p = os_platform();
    // p holds plain pointers to fixture members, so the override must end before svc_ and sys_ are
    // destroyed.
    p.svc = &svc_;
    p.sys = &sys_;
    scoped_.emplace(p);
  }
  void TearDown() override {
    scoped_.reset();
    // System events are a process-wide switch that the tests never turn on themselves; turning it
    // off here keeps one test's run from affecting the next.
    set_system_events(false);
  }

  test::TempDir tmp_;
  const fs::path dir_ = test::to_fs_path(tmp_.path());
  RecordingService svc_;
  EventSys sys_;
  std::optional<ScopedPlatform> scoped_;
};

using Report = std::pair<SvcState, bool>;

// The stop flag never goes back to 0, so the whole sequence runs in one test.
TEST_F(ServiceHost, ControlsThenServiceMain) {
  HostDirs d;
  d.data_dir = test::to_utf8(dir_);
  d.config_path = test::to_utf8(dir_ / "quill_nest.cfg");
  set_host_dirs(d);

  const std::uint32_t ignored[] = {0, 2, 3, 4 /* interrogate */, 6, 0x0F, 0xFFFFFFFFu};
  // These codes come before the controls that are acted on, because EXPECT_FALSE could not hold
  // once the flag is set.
  for (std::uint32_t code : ignored) {
    service_ctrl(code);
    EXPECT_FALSE(stop_requested()) << "control " << code;
  }
  EXPECT_TRUE(svc_.reports.empty());

  // Shutdown is handled as stop: the flag is set before stop pending goes out.
  service_ctrl(kControlShutdown);
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(svc_.reports, (std::vector<Report>{{SvcState::stop_pending, true}}));
  // A stop that follows a shutdown is reported again although the flag is already set, hence two
  // reports. They are cleared so that service_main's own reports start from an empty list.
  service_ctrl(kControlStop);
  EXPECT_EQ(svc_.reports.size(), 2u);
  svc_.reports.clear();

  // With the flag set, run_server prepares the process and returns at its first stop check.
  service_main();
  EXPECT_EQ(svc_.registered, &service_ctrl);
  EXPECT_EQ(svc_.reports,
            (std::vector<Report>{{SvcState::running, true}, {SvcState::stopped, true}}));
  EXPECT_TRUE(fs::is_directory(dir_ / "state"));
  EXPECT_FALSE(fs::exists(dir_ / "quill_nest.log"));
  // The system's log hears of the start and the stop, with the version and configuration.
  EXPECT_EQ(sys_.events,
            (std::vector<std::string>{std::string("1 info quill_nest ") + project_version() +
                                          " started with the configuration " + d.config_path,
                                      "2 info quill_nest stopped"}));
}

TEST_F(ServiceHost, ServiceModeRunsTheDispatcher) {
  fs::path cfg = dir_ / "svc.cfg";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool dispatch_result;
    int exit_status;
    std::string out;
  } rows[] = {
      // clang-format off
      {"no arguments, not a service", {}, false, 1, "not started as a service\n"},
      {"console in capitals", {"CONSOLE", test::to_utf8(cfg)}, false, 1, "not started as a service\n"},
      {"started by the manager", {"service", test::to_utf8(cfg)}, true, 0, ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Assigned in place: the platform keeps pointing at svc_ while its counts and reports start
    // afresh for the row.
    svc_ = RecordingService{};
    svc_.dispatch_result = r.dispatch_result;
    ::testing::internal::CaptureStdout();
    int status = host_main(r.args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.out);
    EXPECT_EQ(status, r.exit_status);
    EXPECT_EQ(svc_.dispatched, &service_main);
    EXPECT_TRUE(svc_.reports.empty());
  }
  // What stays set is the last row's path, with its directory as the data directory.
  EXPECT_EQ(host_dirs().config_path, test::to_utf8(cfg));
  EXPECT_EQ(host_dirs().data_dir, test::to_utf8(dir_));
}

TEST_F(ServiceHost, UnusablePathStopsBeforeAnyMode) {
  // The last component alone has 1100 characters, so the path is too long however short the
  // temporary directory is.
  std::string too_long =
      test::to_utf8(dir_) + platform().sys->sys_path_separator() + std::string(1100, 'x');
  for (const char* mode : {"console", "service"}) {
    SCOPED_TRACE(mode);
    svc_ = RecordingService{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = host_main({mode, too_long});
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("cannot start"), std::string::npos) << err;
    // Zero calls shows that service mode, too, fails before it turns to the service manager.
    EXPECT_EQ(svc_.dispatch_calls, 0);
  }
}

}  // namespace
}  // namespace qn
