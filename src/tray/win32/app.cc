#include "tray/win32/win.h"
// (win.h first: it sets what the system headers read.)
#include "tray/win32/app.h"

#include <shlobj.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "tray/pairing.h"
#include "tray/poller.h"
#include "tray/win32/dialogs.h"
#include "tray/win32/icons.h"
#include "tray/win32/settings.h"

namespace qn {
namespace {

using tray::utf8;
using tray::wide;

// The hidden window's class: the uninstaller and --quit find the icon's owner by it.
constexpr wchar_t kWindowClass[] = L"quill_nest_tray";
// One icon per session: the Local\ namespace is the session's own.
constexpr wchar_t kInstanceMutex[] = L"Local\\quill_nest_tray";
constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = WM_APP + 1;    // the shell's mouse messages for the icon
constexpr UINT kAnswerMessage = WM_APP + 2;  // lParam: a std::string* or null, from the poll thread

enum Command : UINT {
  kOpenPage = 1,
  kOpenFolder,
  kPair,
  kStartService,
  kStopService,
  kNotices,
  kAllowPublic,
  kExit,
  kPhoneFolder = 100,  // + the phone's index
};

std::wstring module_dir() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  std::wstring path(buf, n < std::size(buf) ? n : 0);
  const std::size_t cut = path.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring default_config_path() {
  PWSTR data = nullptr;
  std::wstring out;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data) == S_OK) {
    out = std::wstring(data) + L"\\quill_nest\\quill_nest.cfg";
  }
  CoTaskMemFree(data);
  return out;
}

std::wstring system_dir() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return std::wstring(buf, n < MAX_PATH ? n : 0);
}

// Starts file with params through the system's consent prompt; the process handle when
// wanted (the caller closes it), else nothing is kept. False when the user declined.
bool run_elevated(HWND owner, const std::wstring& file, const std::wstring& params,
                  HANDLE* process) {
  SHELLEXECUTEINFOW sei = {};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOASYNC | (process ? SEE_MASK_NOCLOSEPROCESS : 0);
  sei.hwnd = owner;
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.nShow = SW_HIDE;
  if (!ShellExecuteExW(&sei)) return false;
  if (process) *process = sei.hProcess;
  return true;
}

void open_in_shell(const std::wstring& what) {
  ShellExecuteW(nullptr, L"open", what.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

class TrayApp {
 public:
  TrayApp(std::string config_path, bool config_named)
      : config_path_(std::move(config_path)), config_named_(config_named) {}

  int run(HINSTANCE inst) {
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TrayApp::window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc)) return 1;
    // A top-level window that is never shown: the shell's TaskbarCreated broadcast reaches
    // it (a message-only window would miss it), and so does a polite WM_CLOSE.
    hwnd_ = CreateWindowExW(0, kWindowClass, L"quill_nest", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                            nullptr, inst, this);
    if (!hwnd_) return 1;
    model_.set_notices(tray::load_notices_on());
    add_icon();
    status_port_ = tray_status_port(config_path_, config_named_);
    poller_ = std::thread([this] { poll_loop(); });

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return 0;
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) return self->handle(hwnd, msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == taskbar_created_ && taskbar_created_ != 0) {
      // The shell restarted and forgot every icon.
      add_icon();
      return 0;
    }
    switch (msg) {
      case kAnswerMessage: {
        std::unique_ptr<std::string> answer(reinterpret_cast<std::string*>(lp));
        std::optional<std::string> a;
        if (answer) a = std::move(*answer);
        show(model_.take(a, GetTickCount64()));
        return 0;
      }
      case kIconMessage:
        if (lp == WM_RBUTTONUP || lp == WM_CONTEXTMENU) show_menu();
        // A click on a notice opens the page, which tells the rest.
        else if (lp == WM_LBUTTONDBLCLK || lp == NIN_BALLOONUSERCLICK) open_page();
        return 0;
      case WM_COMMAND: command(LOWORD(wp)); return 0;
      case WM_CLOSE: DestroyWindow(hwnd); return 0;
      case WM_ENDSESSION:
        if (wp) remove_icon();
        return 0;
      case WM_DESTROY:
        stop_polling();
        remove_icon();
        PostQuitMessage(0);
        return 0;
      default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  // ---- the poll thread: only fetches; every decision is taken on the window's thread ----
  void poll_loop() {
    platform().net->net_startup();
    int since_port_read = 0;
    while (!stop_.load()) {
      std::optional<std::string> body;
      const int port = status_port_.load();
      if (port > 0) body = HttpStatusSource(port).fetch();
      // A status page that does not answer may have moved to another port since.
      if (!body && ++since_port_read >= 10) {
        since_port_read = 0;
        status_port_ = tray_status_port(config_path_, config_named_);
      }
      auto* carried = body ? new std::string(std::move(*body)) : nullptr;
      if (!PostMessageW(hwnd_, kAnswerMessage, 0, reinterpret_cast<LPARAM>(carried))) {
        delete carried;
      }
      WaitForSingleObject(wake_, kPollIntervalMs);
    }
  }

  void stop_polling() {
    if (!poller_.joinable()) return;
    stop_ = true;
    SetEvent(wake_);
    poller_.join();
    // Answers posted but never handled.
    MSG m;
    while (PeekMessageW(&m, hwnd_, kAnswerMessage, kAnswerMessage, PM_REMOVE)) {
      delete reinterpret_cast<std::string*>(m.lParam);
    }
  }

  // ---- the icon ----
  NOTIFYICONDATAW icon_data(UINT flags) const {
    NOTIFYICONDATAW d = {};
    d.cbSize = sizeof d;
    d.hWnd = hwnd_;
    d.uID = kIconId;
    d.uFlags = flags;
    return d;
  }

  void set_tip(NOTIFYICONDATAW& d) const {
    const std::wstring tip = wide(tray_tooltip(model_.status()));
    lstrcpynW(d.szTip, tip.c_str(), static_cast<int>(std::size(d.szTip)));
  }

  void add_icon() {
    NOTIFYICONDATAW d = icon_data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    d.uCallbackMessage = kIconMessage;
    d.hIcon = tray::mode_icon(model_.status().mode);
    set_tip(d);
    Shell_NotifyIconW(NIM_ADD, &d);
  }

  void remove_icon() {
    NOTIFYICONDATAW d = icon_data(0);
    Shell_NotifyIconW(NIM_DELETE, &d);
  }

  void show(const TrayUpdate& u) {
    if (u.look_changed) {
      NOTIFYICONDATAW d = icon_data(NIF_ICON | NIF_TIP);
      d.hIcon = tray::mode_icon(u.status.mode);
      set_tip(d);
      // An icon the shell lost (it was not running yet at logon) is added again.
      if (!Shell_NotifyIconW(NIM_MODIFY, &d)) add_icon();
    }
    // Why no phone gets through outranks what got through: one notice at a time is shown.
    if (!u.public_notices.empty()) {
      std::string text;
      for (const std::string& n : u.public_notices) {
        for (const std::string& line : hint_lines(n)) {
          if (!text.empty()) text += "\n";
          text += line;
        }
      }
      notify(L"Phones are blocked", text, NIIF_WARNING);
      return;
    }
    if (u.notices.empty()) return;
    std::string text;
    for (const Notice& n : u.notices) {
      if (!text.empty()) text += "\n";
      text += n.text();
    }
    notify(L"Files arrived", text, NIIF_INFO);
  }

  void notify(const wchar_t* title, const std::string& text, DWORD flags) {
    NOTIFYICONDATAW d = icon_data(NIF_INFO);
    d.dwInfoFlags = flags;
    lstrcpynW(d.szInfoTitle, title, static_cast<int>(std::size(d.szInfoTitle)));
    const std::wstring w = wide(text);
    lstrcpynW(d.szInfo, w.c_str(), static_cast<int>(std::size(d.szInfo)));
    Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  // ---- the menu ----
  void show_menu() {
    const ServiceStatus& s = model_.status();
    const bool up = s.mode != ServiceMode::not_running;
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | (up ? 0 : MF_GRAYED), kOpenPage, L"Open status page");
    if (up && !s.phones.empty()) {
      HMENU folders = CreatePopupMenu();
      AppendMenuW(folders, MF_STRING, kOpenFolder, L"All phones");
      AppendMenuW(folders, MF_SEPARATOR, 0, nullptr);
      for (std::size_t i = 0; i < s.phones.size() && i < 100; ++i) {
        AppendMenuW(folders, MF_STRING, kPhoneFolder + i, wide(s.phones[i]).c_str());
      }
      AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(folders), L"Open received folder");
    } else {
      AppendMenuW(menu, MF_STRING | (up && !s.folder.empty() ? 0 : MF_GRAYED), kOpenFolder,
                  L"Open received folder");
    }
    if (up && !s.hints.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      // The page's hints (greyed: statements, not commands), then the remedy a Public
      // network has.
      for (const ReachHint& h : s.hints) {
        for (const std::string& line : hint_lines(h.text)) {
          AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, wide(line).c_str());
        }
      }
      if (!public_network_notices(s).empty()) {
        AppendMenuW(menu, MF_STRING, kAllowPublic, L"Allow on public networks too");
      }
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kPair, L"Pair a phone\x2026");
    AppendMenuW(menu, MF_STRING, up ? kStopService : kStartService,
                up ? L"Stop service" : L"Start service");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | (model_.notices() ? MF_CHECKED : 0), kNotices, L"Notifications");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kExit, L"Exit");
    POINT at;
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  void command(UINT id) {
    const ServiceStatus& s = model_.status();
    switch (id) {
      case kOpenPage: open_page(); return;
      case kOpenFolder:
        if (!s.folder.empty()) open_in_shell(wide(s.folder));
        return;
      case kPair: pair(); return;
      case kStartService:
        run_elevated(hwnd_, system_dir() + L"\\net.exe", L"start quill_nest", nullptr);
        return;
      case kStopService:
        run_elevated(hwnd_, module_dir() + L"\\quill_nest.exe", L"stop-service", nullptr);
        return;
      case kAllowPublic:
        // The firewall takes rules from administrators only; the service's own verb knows
        // which, at the configuration's port.
        run_elevated(hwnd_, module_dir() + L"\\quill_nest.exe",
                     L"allow-public \"" + wide(config_path_) + L"\"", nullptr);
        return;
      case kNotices:
        model_.set_notices(!model_.notices());
        tray::save_notices_on(model_.notices());
        return;
      case kExit: DestroyWindow(hwnd_); return;
      default: break;
    }
    if (id >= kPhoneFolder && id - kPhoneFolder < s.phones.size() && !s.folder.empty()) {
      // The phone's own folder once it has sent something, the folder of all until then.
      const std::wstring all = wide(s.folder);
      const std::wstring own = all + L"\\" + wide(s.phones[id - kPhoneFolder]);
      open_in_shell(GetFileAttributesW(own.c_str()) != INVALID_FILE_ATTRIBUTES ? own : all);
    }
  }

  void open_page() {
    const int port =
        model_.status().status_port > 0 ? model_.status().status_port : status_port_.load();
    if (port > 0) open_in_shell(L"http://127.0.0.1:" + std::to_wstring(port) + L"/");
  }

  // add-phone writes the service's configuration, which only administrators may: it runs
  // elevated, with its report sent to a file of this user's that is read and then deleted.
  void pair() {
    std::optional<std::string> name = tray::ask_phone_name(hwnd_);
    if (!name) return;
    wchar_t temp_dir[MAX_PATH];
    wchar_t report_path[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, temp_dir) || !GetTempFileNameW(temp_dir, L"qnp", 0, report_path)) {
      MessageBoxW(hwnd_, L"No temporary file could be made.", L"Pair a phone", MB_ICONERROR);
      return;
    }
    const std::wstring cfg = wide(config_path_);
    // The name is checked to letters, digits, _ and -: nothing in it means anything to cmd.
    const std::wstring params = L"/d /c \"\"" + module_dir() + L"\\quill_nest.exe\" add-phone " +
                                wide(*name) + L" \"" + cfg + L"\" > \"" + report_path +
                                L"\" 2>&1\"";
    HANDLE process = nullptr;
    if (!run_elevated(hwnd_, system_dir() + L"\\cmd.exe", params, &process) || !process) {
      DeleteFileW(report_path);
      return;  // declined at the prompt
    }
    // The icon stays alive meanwhile: messages are handled while add-phone runs.
    while (MsgWaitForMultipleObjects(1, &process, FALSE, INFINITE, QS_ALLINPUT) ==
           WAIT_OBJECT_0 + 1) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
    CloseHandle(process);
    std::string report;
    HANDLE f = CreateFileW(report_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      char buf[4096];
      DWORD got = 0;
      while (report.size() < 65536 && ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) {
        report.append(buf, got);
      }
      CloseHandle(f);
    }
    DeleteFileW(report_path);
    std::optional<Pairing> p = read_pairing(report);
    if (!p) {
      const std::wstring why =
          report.empty() ? std::wstring(L"add-phone gave no answer.") : wide(report);
      MessageBoxW(hwnd_, why.c_str(), L"Pair a phone", MB_ICONERROR | MB_OK);
      return;
    }
    const ServiceStatus& s = model_.status();
    std::vector<std::string> addresses;
    if (!s.listen_ip.empty() && s.listen_ip != "0.0.0.0") addresses.push_back(s.listen_ip);
    else addresses = platform().net->net_local_ipv4_addresses();
    const int port = s.port > 0 ? s.port : kDefaultPhonePort;
    tray::show_copyable(hwnd_, L"Phone paired", wide(pairing_text(*p, addresses, port)));
  }

  static constexpr int kDefaultPhonePort = 8737;

  std::string config_path_;
  bool config_named_;
  HWND hwnd_ = nullptr;
  UINT taskbar_created_ = 0;
  TrayModel model_;
  std::atomic<int> status_port_{0};
  std::atomic<bool> stop_{false};
  HANDLE wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread poller_;
};

// Asks this session's icon to go and waits up to timeout_ms for it to be gone.
int quit_running(DWORD timeout_ms) {
  HWND w = FindWindowW(kWindowClass, nullptr);
  if (!w) return 0;
  PostMessageW(w, WM_CLOSE, 0, 0);
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  while (GetTickCount64() < until) {
    if (!FindWindowW(kWindowClass, nullptr)) return 0;
    Sleep(50);
  }
  return 1;
}

}  // namespace

int tray_main(const std::vector<std::string>& args) {
  std::optional<std::string> config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quit") return quit_running(10000);
    if (args[i] == "--config" && i + 1 < args.size()) {
      config = args[++i];
    } else {
      MessageBoxW(nullptr, L"usage: quill_nest_tray [--config PATH] [--quit]", L"quill_nest",
                  MB_ICONINFORMATION | MB_OK);
      return 2;
    }
  }
  // The mutex lives as long as the process: a second start in this session sees it and
  // leaves the one icon as it is.
  HANDLE one = CreateMutexW(nullptr, FALSE, kInstanceMutex);
  if (!one || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  TrayApp app(tray_config_path(config, utf8(default_config_path())), config.has_value());
  const int rc = app.run(GetModuleHandleW(nullptr));
  CloseHandle(one);
  return rc;
}

}  // namespace qn
