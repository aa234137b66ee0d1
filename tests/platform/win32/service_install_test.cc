// Windows-only: what installing the service asks of the service control manager, netsh and
// the configuration folder, checked with a recording double of those calls.
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/win32/text.h"

namespace qn::win32 {
namespace {

// What the double saw; one instance at a time, reached from the plain function pointers.
struct Seen {
  // Set by a test before the call it checks, and read by the fakes to choose their answers.
  // Neither create_service nor delete_service changes it, so a later open answers as the test
  // decided.
  bool service_exists = false;
  bool refuse_config2 = false;
  // How many polls still answer "stop pending" after a stop request; with 0 the first poll already
  // reads stopped.
  DWORD status_polls_until_stopped = 0;
  DWORD state = SERVICE_RUNNING;

  // One log shared by the folder and service manager fakes, so a test can check the order between
  // them. Status polls, closed handles, sleeps and netsh commands are not entered here.
  std::vector<std::string> calls;
  std::wstring created_path;
  DWORD create_type = 0, create_start = 0, create_error = 0;
  bool create_account_null = false;
  std::wstring changed_path;
  DWORD changed_start = 0;
  BOOL delayed = FALSE;
  std::wstring description;
  DWORD reset_period = 0;
  std::vector<SC_ACTION> actions;
  std::vector<std::wstring> commands;
  std::wstring dacl_dir, dacl_sddl;
  DWORD control_code = 0;
  int sleeps = 0;
  bool fail_adds = false;  // netsh fails every add rule
};
// Points at the running fixture's seen_ and is null outside SetUp and TearDown; the fakes use it
// without a check, so they may only be called in between.
Seen* g_seen = nullptr;

// A handle that is not null but names nothing real: 1 for the manager, 2 for a service. It must
// only go to the fakes, closing included.
SC_HANDLE fake(int n) { return reinterpret_cast<SC_HANDLE>(static_cast<std::intptr_t>(n)); }

SC_HANDLE WINAPI open_manager(LPCWSTR, LPCWSTR, DWORD) {
  g_seen->calls.push_back("open_manager");
  return fake(1);
}
// Keeps copies of what it is given, since the caller's strings need not outlive the call. A null
// account is recorded as a flag because a wstring cannot hold null.
SC_HANDLE WINAPI create_service(SC_HANDLE, LPCWSTR name, LPCWSTR, DWORD, DWORD type, DWORD start,
                                DWORD error, LPCWSTR path, LPCWSTR, LPDWORD, LPCWSTR,
                                LPCWSTR account, LPCWSTR) {
  g_seen->calls.push_back("create " + narrow(name));
  g_seen->created_path = path;
  g_seen->create_type = type;
  g_seen->create_start = start;
  g_seen->create_error = error;
  g_seen->create_account_null = account == nullptr;
  return fake(2);
}
// An absent service is reported as the system does it, by a null handle and the last error. The
// error is set last, right before the return, so no other call can overwrite it.
SC_HANDLE WINAPI open_service(SC_HANDLE, LPCWSTR name, DWORD) {
  g_seen->calls.push_back("open " + narrow(name));
  if (g_seen->service_exists) return fake(2);
  ::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
  return nullptr;
}
BOOL WINAPI change_config(SC_HANDLE, DWORD, DWORD start, DWORD, LPCWSTR path, LPCWSTR, LPDWORD,
                          LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR) {
  g_seen->calls.push_back("change_config");
  g_seen->changed_path = path;
  g_seen->changed_start = start;
  return TRUE;
}
// The level decides which structure info points to: 1 is the description, 2 the failure actions, 3
// the delayed start. The request is recorded before any refusal, so a refused setting still shows
// what was asked.
BOOL WINAPI change_config2(SC_HANDLE, DWORD level, LPVOID info) {
  g_seen->calls.push_back("config2 " + std::to_string(level));
  if (level == SERVICE_CONFIG_DESCRIPTION) {
    g_seen->description = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  } else if (level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
    g_seen->delayed = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart;
  } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
    g_seen->reset_period = f->dwResetPeriod;
    // The array belongs to the caller, so its cActions elements are copied rather than the pointer
    // kept.
    g_seen->actions.assign(f->lpsaActions, f->lpsaActions + f->cActions);
  }
  // The description is still accepted, so a refusing double yields exactly two refusals in an
  // install: delayed start and failure actions.
  if (g_seen->refuse_config2 && level != SERVICE_CONFIG_DESCRIPTION) {
    ::SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  return TRUE;
}
// Does not stop the service at once: the state goes to pending, and query_status finishes the stop
// after the set number of polls.
BOOL WINAPI control(SC_HANDLE, DWORD code, LPSERVICE_STATUS) {
  g_seen->calls.push_back("control");
  g_seen->control_code = code;
  g_seen->state = SERVICE_STOP_PENDING;
  return TRUE;
}
BOOL WINAPI query_status(SC_HANDLE, SC_STATUS_TYPE, LPBYTE buf, DWORD, LPDWORD) {
  auto* st = reinterpret_cast<SERVICE_STATUS_PROCESS*>(buf);
  // With 3 polls set, the counter is seen as 3, 2 and 1, each answered as pending, and the fourth
  // call sees 0 and turns to stopped. The state is tested first, so polls before the stop request
  // use up none of the count.
  if (g_seen->state == SERVICE_STOP_PENDING && g_seen->status_polls_until_stopped-- == 0) {
    g_seen->state = SERVICE_STOPPED;
  }
  st->dwCurrentState = g_seen->state;
  st->dwProcessId = 0;
  return TRUE;
}
BOOL WINAPI delete_service(SC_HANDLE) {
  g_seen->calls.push_back("delete");
  return TRUE;
}
BOOL WINAPI close(SC_HANDLE) { return TRUE; }
// Gives netsh's exit code without running anything. Under fail_adds only the add commands return
// 1; deletes still succeed, so taking rules back can be watched.
std::optional<DWORD> run(const std::wstring& cmd) {
  g_seen->commands.push_back(cmd);
  return g_seen->fail_adds && cmd.find(L" add rule ") != std::wstring::npos ? 1 : 0;
}
DWORD set_dir_dacl(const std::wstring& dir, const wchar_t* sddl) {
  g_seen->calls.push_back("dacl");
  g_seen->dacl_dir = dir;
  g_seen->dacl_sddl = sddl;
  return ERROR_SUCCESS;
}
// Counts instead of waiting, so a test of the stop loop takes no real time.
void sleep_ms(DWORD) { ++g_seen->sleeps; }

class ScmDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = scm_api();
    // Filled by position, so the order must be that of ScmApi's members. delete_service and close
    // have the same signature: swapped, they would still compile.
    scm_api() = ScmApi{
        &open_manager, &create_service, &open_service, &change_config, &change_config2, &control,
        &query_status, &delete_service, &close,        &run,           &set_dir_dacl,   &sleep_ms};
    g_seen = &seen_;
    saved_place_ = public_allowed_place();
    // The record goes to a key under the current user, with the process id in its name, so two
    // runs at once do not share it and the machine's own record stays untouched.
    public_allowed_place() = {
        HKEY_CURRENT_USER,
        L"Software\\quill_nest_public_test_" + std::to_wstring(::GetCurrentProcessId()),
        L"PublicNetworks"};
  }
  // The scratch key is deleted while public_allowed_place() still names it; restoring the place
  // first would delete the real key instead. A test that never wrote the key passes too, since the
  // result is not looked at.
  void TearDown() override {
    ::RegDeleteTreeW(public_allowed_place().root, public_allowed_place().key.c_str());
    public_allowed_place() = saved_place_;
    scm_api() = saved_;
    g_seen = nullptr;
  }

  // The netsh arguments, after the quoted netsh.exe path.
  std::vector<std::string> netsh_args() const {
    std::vector<std::string> out;
    for (const std::wstring& c : seen_.commands) {
      std::string s = narrow(c);
      // Begins at the last backslash and takes in the closing quote and the blank, so what follows
      // starts at "advfirewall" and the system folder's path does not matter.
      const std::string exe = "\\netsh.exe\" ";
      std::size_t at = s.find(exe);
      EXPECT_EQ(s.front(), '"') << s;
      EXPECT_NE(at, std::string::npos) << s;
      // A command without that path is kept whole, so the comparison in the test shows it.
      out.push_back(at == std::string::npos ? s : s.substr(at + exe.size()));
    }
    return out;
  }

  ServiceRegistration reg() const {
    ServiceRegistration r;
    // Both paths are quoted because a folder such as "Program Files" has a blank in it; exe_path
    // and config_dir carry no quotes.
    r.command_line =
        "\"C:\\Program Files\\quill_nest\\quill_nest.exe\" service "
        "\"C:\\ProgramData\\quill_nest\\quill_nest.cfg\"";
    r.exe_path = "C:\\Program Files\\quill_nest\\quill_nest.exe";
    r.config_dir = "C:\\ProgramData\\quill_nest";
    r.port = 8737;
    return r;
  }

  Seen seen_;
  ScmApi saved_{};
  RegistryPlace saved_place_{};
};

TEST_F(ScmDouble, AFirstInstallCreatesADelayedAutoStartServiceThatRestarts) {
  std::vector<std::string> notes;
  ASSERT_TRUE(install_service(reg(), notes).ok());
  EXPECT_TRUE(notes.empty());

  // The folder is locked down before the service exists, so no key is ever readable.
  const std::vector<std::string> order = {
      "dacl",      "open_manager", "open quill_nest", "create quill_nest",
      "config2 1", "config2 3",    "config2 2"};
  // The open comes before the create because only its failure shows that this is a first install.
  // The last three entries are description, delayed start and failure actions.
  EXPECT_EQ(seen_.calls, order);
  EXPECT_EQ(narrow(seen_.dacl_dir), "C:\\ProgramData\\quill_nest");
  // P cuts off what the parent folder would pass down; full access goes to SYSTEM and the
  // Administrators group alone, and OICI hands it on to files and subfolders.
  EXPECT_EQ(narrow(seen_.dacl_sddl), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

  EXPECT_EQ(narrow(seen_.created_path), reg().command_line);
  EXPECT_EQ(seen_.create_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(seen_.create_start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(seen_.create_error, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_TRUE(seen_.create_account_null) << "LocalSystem";
  EXPECT_FALSE(seen_.description.empty());
  EXPECT_EQ(seen_.delayed, TRUE);
  // In seconds: after a day without a failure the count starts again. The delays below are in
  // milliseconds, so 5, 30 and 60 seconds, and the last one also serves any later failure.
  EXPECT_EQ(seen_.reset_period, 86400u);
  ASSERT_EQ(seen_.actions.size(), 3u);
  const DWORD delays[] = {5000, 30000, 60000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen_.actions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(seen_.actions[i].Delay, delays[i]);
  }

  const std::string prog = "program=\"C:\\Program Files\\quill_nest\\quill_nest.exe\"";
  // Each add follows a delete of the same name, because netsh would otherwise put a second rule
  // beside the first on a repeated install.
  const std::vector<std::string> want = {
      "advfirewall firewall delete rule name=\"quill_nest TCP\"",
      "advfirewall firewall add rule name=\"quill_nest TCP\" dir=in action=allow protocol=TCP "
      "localport=8737 " +
          prog + " profile=private,domain enable=yes",
      "advfirewall firewall delete rule name=\"quill_nest UDP\"",
      "advfirewall firewall add rule name=\"quill_nest UDP\" dir=in action=allow protocol=UDP "
      "localport=8737 " +
          prog + " profile=private,domain enable=yes",
  };
  EXPECT_EQ(netsh_args(), want);
}

TEST_F(ScmDouble, AnUpgradeChangesTheExistingRegistration) {
  seen_.service_exists = true;
  std::vector<std::string> notes;
  ServiceRegistration r = reg();
  r.port = 9100;
  ASSERT_TRUE(install_service(r, notes).ok());
  EXPECT_EQ(std::count(seen_.calls.begin(), seen_.calls.end(), "create quill_nest"), 0);
  EXPECT_EQ(narrow(seen_.changed_path), r.command_line);
  EXPECT_EQ(seen_.changed_start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(seen_.delayed, TRUE);
  std::vector<std::string> args = netsh_args();
  ASSERT_EQ(args.size(), 4u);
  // The blank after the number makes the match exact: a port such as 91000 would not pass.
  EXPECT_NE(args[1].find("localport=9100 "), std::string::npos) << args[1];
}

TEST_F(ScmDouble, ARefusedDelayOrRecoveryIsANoteNotAFailure) {
  seen_.refuse_config2 = true;
  std::vector<std::string> notes;
  ASSERT_TRUE(install_service(reg(), notes).ok());
  // The notes come in the order of the calls, delayed start before recovery.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("delayed start"), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("restart after a failure"), std::string::npos) << notes[1];
  EXPECT_EQ(seen_.commands.size(), 4u) << "the firewall is still opened";
}

TEST_F(ScmDouble, UninstallStopsWaitsDeletesAndClosesTheFirewall) {
  seen_.service_exists = true;
  seen_.status_polls_until_stopped = 3;
  std::vector<std::string> notes;
  ASSERT_TRUE(uninstall_service(true, notes).ok());
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(seen_.control_code, static_cast<DWORD>(SERVICE_CONTROL_STOP));
  // Three polls answer pending before the fourth reads stopped, so at least three waits are
  // needed; more are allowed.
  EXPECT_GE(seen_.sleeps, 3);
  ASSERT_FALSE(seen_.calls.empty());
  EXPECT_EQ(seen_.calls.back(), "delete");
  // Every rule an install may have added, the public networks' ones too.
  const std::vector<std::string> want = {
      "advfirewall firewall delete rule name=\"quill_nest TCP\"",
      "advfirewall firewall delete rule name=\"quill_nest UDP\"",
      "advfirewall firewall delete rule name=\"quill_nest public TCP\"",
      "advfirewall firewall delete rule name=\"quill_nest public UDP\"",
  };
  EXPECT_EQ(netsh_args(), want);
}

// Before an upgrade: stopped, but kept with its rules, so the new program can update it.
TEST_F(ScmDouble, StopOnlyKeepsTheRegistrationAndTheRules) {
  seen_.service_exists = true;
  std::vector<std::string> notes;
  ASSERT_TRUE(uninstall_service(false, notes).ok());
  EXPECT_EQ(seen_.control_code, static_cast<DWORD>(SERVICE_CONTROL_STOP));
  EXPECT_EQ(std::count(seen_.calls.begin(), seen_.calls.end(), "delete"), 0);
  // Not even a delete reaches netsh, so the rules stay as the install left them.
  EXPECT_TRUE(seen_.commands.empty());
}

TEST_F(ScmDouble, UninstallWithoutAServiceStillRemovesTheRules) {
  std::vector<std::string> notes;
  ASSERT_TRUE(uninstall_service(true, notes).ok());
  EXPECT_EQ(std::count(seen_.calls.begin(), seen_.calls.end(), "delete"), 0);
  // Two ordinary rules and two public ones, each deleted by name although no service was found.
  EXPECT_EQ(seen_.commands.size(), 4u);
}

// The public profile's rules take the local subnet only, and the record follows what the
// firewall holds: set after both adds, gone after a failed one (whose half is taken back)
// and after an uninstall.
TEST_F(ScmDouble, PublicNetworksRulesAndTheirRecord) {
  const std::string prog = "program=\"C:\\Program Files\\quill_nest\\quill_nest.exe\"";
  std::vector<std::string> notes;
  ServiceRegistration r = reg();
  r.port = 9100;
  ASSERT_TRUE(allow_public(r, true, notes).ok());
  EXPECT_TRUE(notes.empty());
  const std::vector<std::string> want = {
      "advfirewall firewall delete rule name=\"quill_nest public TCP\"",
      "advfirewall firewall add rule name=\"quill_nest public TCP\" dir=in action=allow "
      "protocol=TCP localport=9100 " +
          prog + " profile=public remoteip=localsubnet enable=yes",
      "advfirewall firewall delete rule name=\"quill_nest public UDP\"",
      "advfirewall firewall add rule name=\"quill_nest public UDP\" dir=in action=allow "
      "protocol=UDP localport=9100 " +
          prog + " profile=public remoteip=localsubnet enable=yes",
  };
  EXPECT_EQ(netsh_args(), want);
  EXPECT_TRUE(public_allowed());

  // Emptied so that netsh_args() shows the second call alone. The notes need no clearing, as they
  // were just found empty.
  seen_.commands.clear();
  seen_.fail_adds = true;
  EXPECT_FALSE(allow_public(r, true, notes).ok());
  EXPECT_EQ(notes.size(), 2u) << "one note per failed add";
  EXPECT_FALSE(public_allowed());
  const std::vector<std::string> args = netsh_args();
  // Both adds are tried although the first fails: delete, add, delete, add, and then two deletes
  // that take back whatever went in.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[4], "advfirewall firewall delete rule name=\"quill_nest public TCP\"");
  EXPECT_EQ(args[5], "advfirewall firewall delete rule name=\"quill_nest public UDP\"");

  seen_.fail_adds = false;
  ASSERT_TRUE(allow_public(r, true, notes).ok());
  ASSERT_TRUE(public_allowed());
  // service_exists is still false here, so the record goes even when there is no service to
  // delete.
  ASSERT_TRUE(uninstall_service(true, notes).ok());
  EXPECT_FALSE(public_allowed());
  // Stopping before an upgrade keeps them.
  ASSERT_TRUE(allow_public(r, true, notes).ok());
  ASSERT_TRUE(uninstall_service(false, notes).ok());
  EXPECT_TRUE(public_allowed());
}

}  // namespace
}  // namespace qn::win32
