// What the tray test does on the virtual desktop "shell" where the tray runs (a process sees
// the windows of its own desktop only), as the shell and a user would:
//   tray_probe count            prints how many windows of the tray's class there are
//   tray_probe menu             sends the right click the shell passes on for the icon
//   tray_probe unmenu           closes the menu, as a click elsewhere would
//   tray_probe pick N           picks the open menu's Nth item, separators not counted
//   tray_probe point X Y        moves the pointer (over the icon: its tooltip)
//   tray_probe run EXE [ARG]    runs EXE ARG on that desktop; exits with its exit code
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// As the tray's window code names them.
constexpr wchar_t kWindowClass[] = L"quill_nest_tray";
constexpr UINT kIconMessage = WM_APP + 1;
constexpr wchar_t kDesktop[] = L"shell";

BOOL CALLBACK count_one(HWND w, LPARAM counter) {
  wchar_t name[64] = {};
  if (GetClassNameW(w, name, 64) && std::wcscmp(name, kWindowClass) == 0) {
    ++*reinterpret_cast<int*>(counter);
  }
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HDESK desk = OpenDesktopW(kDesktop, 0, FALSE, GENERIC_ALL);
  if (!desk || !SetThreadDesktop(desk)) return 3;
  const std::wstring what = argc >= 2 ? argv[1] : L"";
  if (what == L"count") {
    int n = 0;
    EnumDesktopWindows(desk, count_one, reinterpret_cast<LPARAM>(&n));
    std::printf("%d\n", n);
    return 0;
  }
  if (what == L"menu") {
    HWND w = FindWindowW(kWindowClass, nullptr);
    if (!w) return 1;
    // The menu opens at the pointer: where the screenshot shows it whole.
    SetCursorPos(500, 400);
    return PostMessageW(w, kIconMessage, 1, WM_RBUTTONUP) ? 0 : 1;
  }
  if (what == L"unmenu") {
    HWND w = FindWindowW(kWindowClass, nullptr);
    return w && PostMessageW(w, WM_CANCELMODE, 0, 0) ? 0 : 1;
  }
  if (what == L"pick" && argc == 3) {
    // The open popup menu is a visible window of the system's menu class; its loop takes
    // the keys as a user's: N times down (separators are passed over), then Enter.
    HWND menu = nullptr;
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w && !menu;
         w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
      if (IsWindowVisible(w)) menu = w;
    }
    if (!menu) return 1;
    for (int i = _wtoi(argv[2]); i > 0; --i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    return PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0) ? 0 : 1;
  }
  if (what == L"point" && argc == 4) {
    return SetCursorPos(_wtoi(argv[2]), _wtoi(argv[3])) ? 0 : 1;
  }
  if (what == L"run" && argc >= 3) {
    std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
    for (int i = 3; i < argc; ++i) line += L" " + std::wstring(argv[i]);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    wchar_t desktop[16];
    std::wcscpy(desktop, kDesktop);
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      return 4;
    }
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD rc = 5;
    GetExitCodeProcess(pi.hProcess, &rc);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(rc);
  }
  return 2;
}
