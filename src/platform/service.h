// Service manager integration: the Windows service control manager, or systemd's notify
// protocol on Linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qn {

enum class SvcState { running, stop_pending, stopped };

// What the installer registers.
struct ServiceRegistration {
  std::string command_line;  // the whole command line the service manager starts
  std::string exe_path;      // the program, named by the firewall rules
  std::string config_dir;    // the configuration's folder: it holds keys
  int port = 0;              // TCP and UDP port the firewall lets in
};

constexpr std::uint32_t kControlStop = 1;      // SERVICE_CONTROL_STOP
constexpr std::uint32_t kControlShutdown = 5;  // SERVICE_CONTROL_SHUTDOWN

class Service {
 public:
  virtual ~Service() = default;

  // Runs the dispatcher for the service "quill_nest": main runs on a thread the dispatcher
  // provides, and the call returns after the service has stopped (true). False when the
  // process was not started by the service manager; main then never runs.
  virtual bool svc_dispatch(void (*main)()) noexcept = 0;
  // Registers the control handler; on Linux SIGTERM arrives as kControlStop.
  virtual void svc_register_ctrl(void (*ctrl)(std::uint32_t)) noexcept = 0;
  // One status report (all fields as the service manager wants them). Not reported.
  virtual void svc_report(SvcState state) noexcept = 0;
  // Registers the service "quill_nest" (or updates its registration): own process, started
  // automatically a little after boot, restarted after a failure. Also restricts
  // config_dir to the system and the administrators and lets the port in through the
  // firewall, for this program only. Steps that are not essential and fail are described
  // in notes; the status fails only when the service could not be registered.
  virtual Status svc_install(const ServiceRegistration& reg,
                             std::vector<std::string>& notes) noexcept = 0;
  // Stops the service and waits until its process is gone, so that its files can be
  // replaced. With remove, then deletes the registration and the firewall rules. Ok when
  // no service was registered.
  virtual Status svc_uninstall(bool remove, std::vector<std::string>& notes) noexcept = 0;
  // Where the system's package, not install-service, registers the service (Linux: the
  // systemd unit), one line saying what to do instead; nothing where the service verbs do
  // the work (Windows), and for doubles.
  virtual std::optional<std::string> svc_registered_elsewhere() noexcept { return std::nullopt; }
  // The console text for a start outside the service manager.
  virtual const char* svc_not_a_service_hint() noexcept = 0;

  // The service manager's and the system log's view of the service. The defaults, for
  // doubles of the service, report nothing.
  // One line saying what the service does now, shown beside its state (systemd's STATUS=);
  // each report replaces the last. The caller limits how often. Nothing happens where the
  // manager has no such line (Windows) or the process was not started by it. Any thread.
  virtual void svc_report_status(const std::string& /*text*/) noexcept {}
  // True when the system log wants the program's own log lines as well: on Linux when
  // systemd started the process (NOTIFY_SOCKET is set, or JOURNAL_STREAM names standard
  // error). Read afresh at each call. False on Windows, whose service log is written apart.
  virtual bool svc_journal_wanted() noexcept { return false; }
  // One log message (no time stamp, no line end) to the system log. A message that cannot
  // be sent is dropped. Any thread; it may wait while the journal is busy.
  virtual void svc_journal(const std::string& /*message*/) noexcept {}

  // The status page's port for the tray icons, which cannot read the configuration's locked
  // folder: recorded where every user may read it and only administrators may change it (on
  // Windows the registry value HKLM\SOFTWARE\quill_nest\StatusPort). 0 says the page is off;
  // nothing removes the record (Ok when there was none). Where no such record is kept
  // (Linux, and the defaults for doubles) the call does nothing and is Ok. Fails, keeping
  // the last record, when the caller may not write it. The verbs' thread.
  virtual Status svc_publish_status_port(std::optional<std::uint16_t> /*port*/) noexcept {
    return {};
  }
  // What the record holds, unchecked (anyone allowed to write it may write any number);
  // nothing when there is none, it cannot be read, or no record is kept. Any thread.
  virtual std::optional<std::uint32_t> svc_published_status_port() noexcept { return std::nullopt; }

  // Lets phones in on public networks too (add), limited to the local subnet, or takes that
  // back: firewall rules of the public profile for this program (reg's exe_path and port),
  // and a record every user may read (on Windows HKLM\SOFTWARE\quill_nest\PublicNetworks).
  // Steps that fail are described in notes; the status fails when the rules could not be
  // changed. Needs an administrator. Where the system has no network profiles (Linux, and
  // the defaults for doubles) it does nothing and fails with Err::other. The verbs' thread.
  virtual Status svc_allow_public(const ServiceRegistration& /*reg*/, bool /*add*/,
                                  std::vector<std::string>& /*notes*/) noexcept {
    return {Err::other, 0};
  }
  // Whether the record says phones are let in on public networks; false when there is none
  // or no record is kept. Any thread.
  virtual bool svc_public_allowed() noexcept { return false; }
  // The configuration the installed service runs with, for the verbs given no path: on
  // Windows recorded by install-service beside the status port (the registry value
  // HKLM\SOFTWARE\quill_nest\ConfigPath, readable by every user), removed by
  // uninstall-service (nothing: remove; Ok when there was none). Linux keeps no record: the
  // call does nothing and is Ok, as in the defaults for doubles. Fails, keeping the last
  // record, when the caller may not write it. The verbs' thread.
  virtual Status svc_publish_config_path(const std::optional<std::string>& /*path*/) noexcept {
    return {};
  }
  // The recorded path on Windows; on Linux the one the package's unit names, when the build
  // was given it (QN_INSTALLED_CONFIG); nothing otherwise, and for doubles. Any thread.
  virtual std::optional<std::string> svc_installed_config_path() noexcept { return std::nullopt; }
  // The words that, put before a command, run it as the account the installed service runs
  // as, for an administrator whose own files the service could not write: on Linux with the
  // package's unit (QN_INSTALLED_CONFIG given) "sudo -u quill_nest", the unit's User=;
  // nothing otherwise (Windows: the service's account has no shell), and for doubles.
  virtual std::optional<std::string> svc_as_service_account() noexcept { return std::nullopt; }
};

}  // namespace qn
