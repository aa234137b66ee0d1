// The Win32 implementations of the platform concerns (private to win32/).
#pragma once

#include "platform/win32/system_headers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qn::win32 {

Net& net() noexcept;
Fs& fs() noexcept;
Crypto& crypto() noexcept;
Sys& sys() noexcept;
Service& service() noexcept;

// A GetLastError or WSAGetLastError code in the shared error vocabulary.
Status status_from_error(DWORD code) noexcept;
inline Status last_status() noexcept { return status_from_error(::GetLastError()); }

// The record svc_report hands to SetServiceStatus for a state.
SERVICE_STATUS service_status_for(SvcState state) noexcept;

// The service manager and shell calls that installing the service makes. scm_api() holds
// the real ones; a test swaps members for a recording double.
struct ScmApi {
  decltype(&::OpenSCManagerW) open_manager;
  decltype(&::CreateServiceW) create_service;
  decltype(&::OpenServiceW) open_service;
  decltype(&::ChangeServiceConfigW) change_config;
  decltype(&::ChangeServiceConfig2W) change_config2;
  decltype(&::ControlService) control;
  decltype(&::QueryServiceStatusEx) query_status;
  decltype(&::DeleteService) delete_service;
  decltype(&::CloseServiceHandle) close;
  // Runs a command line to its end and gives its exit code; nothing when it cannot start.
  std::optional<DWORD> (*run)(const std::wstring& command_line);
  // Gives dir the protected DACL written in SDDL; a Win32 error code, 0 on success.
  DWORD (*set_dir_dacl)(const std::wstring& dir, const wchar_t* sddl);
  // Milliseconds to wait while the service stops.
  void (*sleep_ms)(DWORD ms);
};
ScmApi& scm_api() noexcept;

// The networks Network List Manager says this machine is connected to, with their
// categories; empty when COM or the manager is not there (net_network_categories).
std::vector<NetworkCategory> connected_network_categories() noexcept;

// The netsh command lines that add (or delete) the two inbound rules for the program, of
// the private and domain profiles.
std::vector<std::wstring> firewall_commands(const std::wstring& exe, int port, bool add);
// The same for the public profile's two rules, which take phones of the local subnet only.
std::vector<std::wstring> public_firewall_commands(const std::wstring& exe, int port, bool add);

// Where svc_publish_status_port keeps the port: HKLM\SOFTWARE\quill_nest, value StatusPort,
// in the 64-bit view; the key's ACL, inherited from SOFTWARE, lets every user read it and
// only the administrators and the system write. A test points it at a scratch key of its own.
struct RegistryPlace {
  HKEY root;
  std::wstring key;
  std::wstring value;
};
RegistryPlace& status_port_place() noexcept;
Status publish_status_port(std::optional<std::uint16_t> port) noexcept;
std::optional<std::uint32_t> published_status_port() noexcept;
// Where svc_allow_public keeps its record: the same key, value PublicNetworks (DWORD 1).
RegistryPlace& public_allowed_place() noexcept;
Status allow_public(const ServiceRegistration& reg, bool add,
                    std::vector<std::string>& notes) noexcept;
bool public_allowed() noexcept;
// The installed service's configuration path, REG_SZ beside the status port (ConfigPath);
// removing the last value removes the key, as for the port.
RegistryPlace& config_path_place() noexcept;
Status publish_config_path(const std::optional<std::string>& path) noexcept;
std::optional<std::string> published_config_path() noexcept;

Status install_service(const ServiceRegistration& reg, std::vector<std::string>& notes) noexcept;
Status uninstall_service(bool remove, std::vector<std::string>& notes) noexcept;

}  // namespace qn::win32
