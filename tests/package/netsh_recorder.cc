// Stands in for netsh.exe in the installer test's Wine prefix, whose own netsh does nothing:
// appends its command line, as UTF-8, to C:\netsh-calls.log and succeeds.
#include <windows.h>

#include <string>

int wmain() {
  const wchar_t* cmd = ::GetCommandLineW();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, cmd, -1, nullptr, 0, nullptr, nullptr);
  std::string line(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, cmd, -1, line.data(), n, nullptr, nullptr);
  line += "\n";
  HANDLE h = ::CreateFileW(L"C:\\netsh-calls.log", FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD put = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, nullptr);
  ::CloseHandle(h);
  return 0;
}
