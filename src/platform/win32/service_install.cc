// Registering the service through the service control manager's API, the firewall rules
// and the configuration folder's ACL, and the status port recorded for the tray icons: what
// the installer asks the program to do.
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/text.h"

namespace qn::win32 {
namespace {

// service.cc registers its control handler under the same name.
constexpr wchar_t kName[] = L"quill_nest";
constexpr wchar_t kDescription[] =
    L"Receives photos and other files from phones on the local network";
// Full control for SYSTEM and the administrators only, passed on to every file inside:
// the configuration holds the phones' keys.
constexpr wchar_t kConfigDirSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Polled every kPollMs, so the wait is at most 30000 / 200 = 150 sleeps, plus the time the queries
// take.
constexpr DWORD kStopWaitMs = 30'000;
constexpr DWORD kExitWaitMs = 10'000;
constexpr DWORD kPollMs = 200;

// Runs a program without a window and waits up to a minute for it. An empty result means it could
// not be started, which apply_firewall words differently from a bad exit code.
std::optional<DWORD> run_command(const std::wstring& command_line) {
  std::wstring cmd = command_line;  // CreateProcessW may write into it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
    return std::nullopt;
  }
  ::WaitForSingleObject(pi.hProcess, 60'000);
  // Stays 1, a failure, if the exit code cannot be read.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

// Replaces the folder's access list with the one the SDDL text describes. Returns a Windows error
// code, ERROR_SUCCESS when done.
DWORD set_dir_dacl(const std::wstring& dir, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return ::GetLastError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring name = dir;
  // PROTECTED keeps out entries inherited from the parent folder, which could let other users in.
  // dacl points into sd, so sd is freed only after this call.
  DWORD r = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  return r;
}

void sleep_ms(DWORD ms) { ::Sleep(ms); }

// Waits at most kExitWaitMs. A pid of 0 stands for no process, and one that cannot be opened,
// perhaps because it has already ended, is not waited for.
void wait_for_exit(DWORD pid) {
  if (pid == 0) return;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return;
  ::WaitForSingleObject(h, kExitWaitMs);
  ::CloseHandle(h);
}

// Closes a service manager handle on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  // Closes through scm_api(), the same table that opened the handle.
  ~ScHandle() {
    if (h_) scm_api().close(h_);
  }
  // A copy would close the same handle twice.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  // Takes ownership of h and closes the handle held before.
  void reset(SC_HANDLE h) {
    if (h_) scm_api().close(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

std::string code_text(DWORD code) { return "Windows error " + std::to_string(code); }

// The full path keeps the search path from choosing another netsh.exe; the quotes allow for
// spaces.
std::wstring netsh_path() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // If the buffer is too small, the call returns the size it needs and not a length, hence the
  // upper check.
  std::wstring path = n > 0 && n < MAX_PATH ? std::wstring(dir, n) : L"C:\\Windows\\System32";
  return L"\"" + path + L"\\netsh.exe\"";
}

// False when an add failed.
bool run_firewall(const std::vector<std::wstring>& commands, bool add,
                  std::vector<std::string>& notes) {
  const std::wstring netsh = netsh_path();
  bool ok = true;
  for (const std::wstring& args : commands) {
    std::optional<DWORD> code = scm_api().run(netsh + L" " + args);
    // A delete finds nothing on a first install; only a failed add is worth a note.
    if (add && args.find(L" add ") != std::wstring::npos && (!code || *code != 0)) {
      ok = false;
      notes.push_back("firewall: netsh " + narrow(args) + " failed" +
                      (code ? " (exit code " + std::to_string(*code) + ")" : " to start"));
    }
  }
  return ok;
}

void apply_firewall(const std::wstring& exe, int port, bool add, std::vector<std::string>& notes) {
  run_firewall(firewall_commands(exe, port, add), add, notes);
}

std::vector<std::wstring> rule_commands(const std::wstring& exe, int port, bool add,
                                        const wchar_t* name_part, const wchar_t* scope) {
  std::vector<std::wstring> out;
  for (const wchar_t* proto : {L"TCP", L"UDP"}) {
    const std::wstring name = std::wstring(L"name=\"quill_nest ") + name_part + proto + L"\"";
    // Deleting first makes a second install, or one with another port, leave one rule each.
    out.push_back(L"advfirewall firewall delete rule " + name);
    if (add) {
      out.push_back(L"advfirewall firewall add rule " + name + L" dir=in action=allow protocol=" +
                    proto + L" localport=" + std::to_wstring(port) + L" program=\"" + exe + L"\" " +
                    scope + L" enable=yes");
    }
  }
  return out;
}

// Writes the place's value, making its key when there is none.
Status write_value(const RegistryPlace& at, DWORD type, const void* data, DWORD size) noexcept {
  HKEY key = nullptr;
  LSTATUS r = ::RegCreateKeyExW(at.root, at.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return status_from_error(static_cast<DWORD>(r));
  r = ::RegSetValueExW(key, at.value.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  ::RegCloseKey(key);
  return r == ERROR_SUCCESS ? Status{} : status_from_error(static_cast<DWORD>(r));
}

// Deletes the place's value, and its key once that holds nothing more.
Status remove_value(const RegistryPlace& at) noexcept {
  HKEY key = nullptr;
  LSTATUS r = ::RegOpenKeyExW(at.root, at.key.c_str(), 0,
                              KEY_SET_VALUE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (r == ERROR_FILE_NOT_FOUND) return {};
  if (r != ERROR_SUCCESS) return status_from_error(static_cast<DWORD>(r));
  r = ::RegDeleteValueW(key, at.value.c_str());
  DWORD subkeys = 1, values = 1;
  const bool empty =
      ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
      subkeys == 0 && values == 0;
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
    return status_from_error(static_cast<DWORD>(r));
  // The key was made for these values; one that holds anything else is left alone.
  if (empty) ::RegDeleteKeyExW(at.root, at.key.c_str(), KEY_WOW64_64KEY, 0);
  return {};
}

Status set_public_record(bool allowed) noexcept {
  const RegistryPlace& at = public_allowed_place();
  if (!allowed) return remove_value(at);
  const DWORD value = 1;
  return write_value(at, REG_DWORD, &value, sizeof value);
}

// For settings the service can do without: a refusal becomes a note and the installation goes on.
bool config2(SC_HANDLE svc, DWORD level, void* info, const char* what,
             std::vector<std::string>& notes) {
  if (scm_api().change_config2(svc, level, info)) return true;
  notes.push_back(std::string("service manager refused the ") + what + " (" +
                  code_text(::GetLastError()) + ")");
  return false;
}

}  // namespace

// The entries are matched to the fields of ScmApi by position, so the order here has to follow it.
// The table is handed out by reference: an entry that a caller replaces is used by the code below
// from then on.
ScmApi& scm_api() noexcept {
  static ScmApi api{
      &::OpenSCManagerW,        &::CreateServiceW, &::OpenServiceW,         &::ChangeServiceConfigW,
      &::ChangeServiceConfig2W, &::ControlService, &::QueryServiceStatusEx, &::DeleteService,
      &::CloseServiceHandle,    &run_command,      &set_dir_dacl,           &sleep_ms};
  return api;
}

std::vector<std::wstring> firewall_commands(const std::wstring& exe, int port, bool add) {
  return rule_commands(exe, port, add, L"", L"profile=private,domain");
}

std::vector<std::wstring> public_firewall_commands(const std::wstring& exe, int port, bool add) {
  // A public network is one of strangers (a café's, a hotel's): phones beyond its own subnet
  // are never let in.
  return rule_commands(exe, port, add, L"public ", L"profile=public remoteip=localsubnet");
}

Status allow_public(const ServiceRegistration& reg, bool add,
                    std::vector<std::string>& notes) noexcept {
  std::optional<std::wstring> exe = widen(reg.exe_path);
  if (!exe) return status_from_error(ERROR_NO_UNICODE_TRANSLATION);
  if (!run_firewall(public_firewall_commands(*exe, reg.port, add), add, notes)) {
    // Half a pair of rules lets nobody in: take back what went in.
    run_firewall(public_firewall_commands(L"", 0, false), false, notes);
    set_public_record(false);
    return {Err::other, ERROR_ACCESS_DENIED};
  }
  const Status recorded = set_public_record(add);
  if (!recorded.ok()) {
    notes.push_back("could not record the public networks' setting (" + code_text(recorded.code) +
                    ")");
  }
  return {};
}

bool public_allowed() noexcept {
  const RegistryPlace& at = public_allowed_place();
  HKEY key = nullptr;
  if (::RegOpenKeyExW(at.root, at.key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0, value = 0, size = sizeof value;
  const LSTATUS r = ::RegQueryValueExW(key, at.value.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 1;
}

// Creates the service or updates the one that is there, so it can be run again. An error is
// returned only when a text cannot be converted or the registration fails; trouble with the
// folder, the extra settings or the firewall ends up in notes.
Status install_service(const ServiceRegistration& reg, std::vector<std::string>& notes) noexcept {
  std::optional<std::wstring> cmd = widen(reg.command_line);
  std::optional<std::wstring> exe = widen(reg.exe_path);
  std::optional<std::wstring> dir = widen(reg.config_dir);
  // Checked before the first change, so a text that cannot be converted leaves the system as it
  // was.
  if (!cmd || !exe || !dir) return status_from_error(ERROR_NO_UNICODE_TRANSLATION);
  ScmApi& api = scm_api();

  // Before anything else: the folder is about to receive the keys.
  if (DWORD r = api.set_dir_dacl(*dir, kConfigDirSddl); r != ERROR_SUCCESS) {
    notes.push_back("could not restrict " + reg.config_dir + " to SYSTEM and Administrators (" +
                    code_text(r) + ")");
  }

  ScHandle mgr(api.open_manager(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!mgr) return last_status();
  // SERVICE_START is needed although nothing is started here: Windows demands it on the handle
  // when a restart is set as a failure action.
  const DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START;
  ScHandle svc(api.open_service(mgr.get(), kName, access));
  if (svc) {
    // An upgrade: the same registration, pointed at what the installer gives now.
    if (!api.change_config(svc.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                           SERVICE_ERROR_NORMAL, cmd->c_str(), nullptr, nullptr, nullptr, nullptr,
                           nullptr, kName)) {
      return last_status();
    }
  } else {
    // Only a missing service may be created; denied access, for example, is returned. The code is
    // still that of open_service, so no call that sets the last error may come between.
    if (::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return last_status();
    // No account: the service runs as LocalSystem.
    svc.reset(api.create_service(mgr.get(), kName, kName, access, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd->c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr));
    if (!svc) return last_status();
  }

  // The structure wants a writable pointer, but the call only reads the text.
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  config2(svc.get(), SERVICE_CONFIG_DESCRIPTION, &description, "description", notes);
  // Delayed: the network and the disks are up by then, and boot is not slowed.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  config2(svc.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed start", notes);
  // Restart after 5 s, then 30 s, then every minute; a day without failure starts over.
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 5'000}, {SC_ACTION_RESTART, 30'000}, {SC_ACTION_RESTART, 60'000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  // In seconds, here 86400, while the delays in actions are in milliseconds.
  failure.dwResetPeriod = 24 * 60 * 60;
  // Has to match the length of actions. Later failures repeat the last entry.
  failure.cActions = 3;
  failure.lpsaActions = actions;
  config2(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "restart after a failure", notes);

  apply_firewall(*exe, reg.port, true, notes);
  return {};
}

Status uninstall_service(bool remove, std::vector<std::string>& notes) noexcept {
  ScmApi& api = scm_api();
  ScHandle mgr(api.open_manager(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!mgr) return last_status();
  const DWORD access = SERVICE_STOP | SERVICE_QUERY_STATUS | (remove ? DELETE : 0);
  ScHandle svc(api.open_service(mgr.get(), kName, access));
  if (!svc && ::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return last_status();
  if (svc) {
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    auto query = [&] {
      return api.query_status(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st),
                              sizeof st, &needed) != FALSE;
    };
    if (query() && st.dwCurrentState != SERVICE_STOPPED) {
      const DWORD pid = st.dwProcessId;
      SERVICE_STATUS ignored{};
      api.control(svc.get(), SERVICE_CONTROL_STOP, &ignored);
      for (DWORD waited = 0;
           waited < kStopWaitMs && query() && st.dwCurrentState != SERVICE_STOPPED;
           waited += kPollMs) {
        api.sleep_ms(kPollMs);
      }
      if (st.dwCurrentState != SERVICE_STOPPED) notes.push_back("the service did not stop in time");
      // Stopped is reported just before the process ends; its files stay in use until then.
      wait_for_exit(pid);
    }
    if (remove && !api.delete_service(svc.get())) return last_status();
  }
  if (remove) {
    apply_firewall(L"", 0, false, notes);
    // Every rule an install may have added goes, the public networks' ones among them.
    run_firewall(public_firewall_commands(L"", 0, false), false, notes);
    set_public_record(false);
  }
  return {};
}

// Publishing and reading both ask here, so a place changed through the reference applies to both.
RegistryPlace& status_port_place() noexcept {
  static RegistryPlace place{HKEY_LOCAL_MACHINE, L"SOFTWARE\\quill_nest", L"StatusPort"};
  return place;
}

RegistryPlace& public_allowed_place() noexcept {
  static RegistryPlace place{HKEY_LOCAL_MACHINE, L"SOFTWARE\\quill_nest", L"PublicNetworks"};
  return place;
}

Status publish_status_port(std::optional<std::uint16_t> port) noexcept {
  const RegistryPlace& at = status_port_place();
  if (!port) return remove_value(at);
  const DWORD value = *port;
  return write_value(at, REG_DWORD, &value, sizeof value);
}

// A missing key and an unreadable value both give nullopt; the reason is not passed on.
std::optional<std::uint32_t> published_status_port() noexcept {
  const RegistryPlace& at = status_port_place();
  HKEY key = nullptr;
  if (::RegOpenKeyExW(at.root, at.key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0, value = 0, size = sizeof value;
  const LSTATUS r = ::RegQueryValueExW(key, at.value.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  // Type and size are checked, the range is not: a stored 70000 is returned as it is, and the
  // caller decides whether it is a port.
  if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
  return value;
}

RegistryPlace& config_path_place() noexcept {
  static RegistryPlace place{HKEY_LOCAL_MACHINE, L"SOFTWARE\\quill_nest", L"ConfigPath"};
  return place;
}

Status publish_config_path(const std::optional<std::string>& path) noexcept {
  const RegistryPlace& at = config_path_place();
  if (!path) return remove_value(at);
  const std::optional<std::wstring> text = widen(*path);
  if (!text) return {Err::other, ERROR_INVALID_PARAMETER};
  return write_value(at, REG_SZ, text->c_str(),
                     static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
}

std::optional<std::string> published_config_path() noexcept {
  const RegistryPlace& at = config_path_place();
  HKEY key = nullptr;
  if (::RegOpenKeyExW(at.root, at.key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  wchar_t buf[1024] = {};
  DWORD type = 0, size = sizeof buf - sizeof(wchar_t);
  const LSTATUS r = ::RegQueryValueExW(key, at.value.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(buf), &size);
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  // The value need not end in a terminator; buf keeps one past what was read.
  std::wstring_view text(buf, size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return narrow(text);
}

}  // namespace qn::win32
