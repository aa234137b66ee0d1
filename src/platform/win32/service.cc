#include "platform/win32/win32.h"

#include <atomic>

#include "platform/no_destructor.h"

namespace qn::win32 {
namespace {

// The dispatcher's callbacks take no context, so what they call is kept here.
std::atomic<void (*)()> g_main{nullptr};
std::atomic<void (*)(std::uint32_t)> g_ctrl{nullptr};
std::atomic<SERVICE_STATUS_HANDLE> g_status{nullptr};

// Not const, because SERVICE_TABLE_ENTRYW takes a writable pointer.
wchar_t kServiceName[] = L"quill_nest";

void WINAPI service_proc(DWORD, LPWSTR*) {
  if (auto main = g_main.load()) main();
}

void WINAPI ctrl_proc(DWORD code) {
  if (auto ctrl = g_ctrl.load()) ctrl(code);
}

class Win32Service final : public Service {
 public:
  bool svc_dispatch(void (*main)()) noexcept override {
    // Stored first: service_proc may run as soon as the dispatcher starts.
    g_main.store(main);
    SERVICE_TABLE_ENTRYW table[] = {{kServiceName, service_proc}, {nullptr, nullptr}};
    // Also false when the process was started from a console and not by the service manager.
    return ::StartServiceCtrlDispatcherW(table) != FALSE;
  }

  void svc_register_ctrl(void (*ctrl)(std::uint32_t)) noexcept override {
    // Stored before registering, since a control may arrive right afterwards.
    g_ctrl.store(ctrl);
    g_status.store(::RegisterServiceCtrlHandlerW(kServiceName, ctrl_proc));
  }

  void svc_report(SvcState state) noexcept override {
    SERVICE_STATUS st = service_status_for(state);
    ::SetServiceStatus(g_status.load(), &st);
  }

  Status svc_install(const ServiceRegistration& reg,
                     std::vector<std::string>& notes) noexcept override {
    return install_service(reg, notes);
  }

  Status svc_uninstall(bool remove, std::vector<std::string>& notes) noexcept override {
    return uninstall_service(remove, notes);
  }

  const char* svc_not_a_service_hint() noexcept override {
    return "This is a Windows service. To test it in a window: quill_nest.exe console";
  }

  Status svc_publish_status_port(std::optional<std::uint16_t> port) noexcept override {
    return publish_status_port(port);
  }

  std::optional<std::uint32_t> svc_published_status_port() noexcept override {
    return published_status_port();
  }

  Status svc_allow_public(const ServiceRegistration& reg, bool add,
                          std::vector<std::string>& notes) noexcept override {
    return allow_public(reg, add, notes);
  }

  bool svc_public_allowed() noexcept override { return public_allowed(); }
  Status svc_publish_config_path(const std::optional<std::string>& path) noexcept override {
    return publish_config_path(path);
  }

  std::optional<std::string> svc_installed_config_path() noexcept override {
    return published_config_path();
  }
};

}  // namespace

SERVICE_STATUS service_status_for(SvcState state) noexcept {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwControlsAccepted = 0;
  switch (state) {
    case SvcState::running:
      st.dwCurrentState = SERVICE_RUNNING;
      // Accepted only while running, so no second stop request arrives once stopping has begun.
      st.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
      break;
    case SvcState::stop_pending: st.dwCurrentState = SERVICE_STOP_PENDING; break;
    case SvcState::stopped: st.dwCurrentState = SERVICE_STOPPED; break;
  }
  st.dwWin32ExitCode = 0;
  st.dwServiceSpecificExitCode = 0;
  st.dwCheckPoint = 0;
  st.dwWaitHint = 0;
  return st;
}

Service& service() noexcept {
  static NoDestructor<Win32Service> instance;
  return *instance;
}

}  // namespace qn::win32
