#include "platform/win32/win32.h"

#include <atomic>
#include <climits>
#include <clocale>
#include <ctime>
#include <memory>
#include <new>

#include "platform/no_destructor.h"
#include "platform/win32/text.h"

#include <knownfolders.h>
#include <shellapi.h>

namespace qn::win32 {
namespace {

DWORD WINAPI thread_start(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return 0;
}

std::atomic<void (*)(Interrupt)>& stop_handler() noexcept {
  static std::atomic<void (*)(Interrupt)> handler{nullptr};
  return handler;
}

// Runs on a thread the system starts for the event. Returning TRUE keeps the default
// handler, which would end the process at once, out of it.
BOOL WINAPI console_control(DWORD event) {
  auto* handler = stop_handler().load();
  if (!handler) return FALSE;
  handler(event == CTRL_C_EVENT ? Interrupt::interrupt : Interrupt::terminate);
  return TRUE;
}

// Loaded here, not imported: shell32 pulls in the window system, which every start of the
// service would then pay for, and only pairing a phone and installing the service ask this.
std::optional<std::string> known_folder(const GUID& id) noexcept {
  using GetKnownFolder = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using FreeMemory = void(WINAPI*)(LPVOID);
  HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE ole = ::LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto get = shell ? reinterpret_cast<GetKnownFolder>(
                         reinterpret_cast<void*>(::GetProcAddress(shell, "SHGetKnownFolderPath")))
                   : nullptr;
  auto release = ole ? reinterpret_cast<FreeMemory>(
                           reinterpret_cast<void*>(::GetProcAddress(ole, "CoTaskMemFree")))
                     : nullptr;
  std::optional<std::string> result;
  if (get && release) {
    PWSTR path = nullptr;
    if (SUCCEEDED(get(id, 0, nullptr, &path))) result = narrow(path);
    release(path);  // also after a failure, as the call asks
  }
  if (ole) ::FreeLibrary(ole);
  if (shell) ::FreeLibrary(shell);
  return result;
}

// dir is root or below it, letters compared as the file system does for these ASCII names.
bool is_in(const std::string& dir, const std::string& root) noexcept {
  if (root.empty() || dir.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (low(dir[i]) != low(root[i])) return false;
  }
  return dir.size() == root.size() || dir[root.size()] == '\\' || dir[root.size()] == '/' ||
         root.back() == '\\';
}

WORD event_type(EventLevel level) noexcept {
  switch (level) {
    case EventLevel::warning: return EVENTLOG_WARNING_TYPE;
    case EventLevel::error: return EVENTLOG_ERROR_TYPE;
    case EventLevel::info: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

class Win32Sys final : public Sys {
 public:
  CivilTime sys_local_now() noexcept override {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  }

  std::optional<CivilTime> sys_local_time(std::int64_t unix_seconds) noexcept override {
    // Checked here because Wine's runtime converts beyond kLastConvertible and real
    // Windows does not.
    if (unix_seconds < 0 || unix_seconds > kLastConvertible) return std::nullopt;
    __time64_t t = unix_seconds;
    // msvcrt keeps the result per thread, so sessions converting at once do not collide.
    const std::tm* tm = ::_localtime64(&t);
    if (!tm) return std::nullopt;
    return CivilTime{tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                     tm->tm_hour,        tm->tm_min,     tm->tm_sec};
  }

  std::int64_t sys_unix_now() noexcept override {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / 10'000'000u) - 11'644'473'600;
  }

  std::uint64_t sys_tick_ms() noexcept override { return ::GetTickCount64(); }

  void sys_sleep_ms(int ms) noexcept override { ::Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

  bool sys_start_thread(std::function<void()> fn) noexcept override {
    auto* arg = new (std::nothrow) std::function<void()>(std::move(fn));
    if (!arg) return false;
    HANDLE h = ::CreateThread(nullptr, 0, thread_start, arg, 0, nullptr);
    if (!h) {
      delete arg;
      return false;
    }
    ::CloseHandle(h);  // never joined
    return true;
  }

  std::optional<std::string> sys_exe_path() noexcept override {
    constexpr DWORD kCap = 1024;
    wchar_t buf[kCap];
    DWORD n = ::GetModuleFileNameW(nullptr, buf, kCap);
    // A full buffer means the path was cut.
    if (n == 0 || n >= kCap) return std::nullopt;
    return narrow(std::wstring_view(buf, n));
  }

  std::string sys_error_text(std::uint32_t code) noexcept override {
    return "Windows error " + std::to_string(code);
  }

  std::optional<std::string> sys_shared_pictures_dir() noexcept override {
    return known_folder(FOLDERID_PublicPictures);
  }

  char sys_path_separator() noexcept override { return '\\'; }
  std::vector<std::string> sys_arguments(int, char**) noexcept override {
    // Fails quietly on msvcrt, which has no UTF-8 locale; nothing here relies on it.
    std::setlocale(LC_ALL, ".UTF8");
    std::vector<std::string> args;
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return args;
    for (int i = 1; i < n; ++i) args.push_back(narrow(wide[i]));
    LocalFree(wide);
    return args;
  }

  std::optional<int> sys_terminal_columns(StdStream s) noexcept override {
    HANDLE h = handle_for(s);
    DWORD mode;
    if (!::GetConsoleMode(h, &mode)) return std::nullopt;  // a pipe, a file or nul
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(h, &info)) return 80;
    int cols = info.srWindow.Right - info.srWindow.Left + 1;
    return cols > 0 ? cols : 80;
  }

  void sys_write(StdStream s, std::string_view utf8) noexcept override {
    HANDLE h = handle_for(s);
    DWORD mode;
    if (::GetConsoleMode(h, &mode)) {
      // A console shows characters, not bytes: the code page never has a say.
      std::wstring wide = widen_lenient(utf8);
      const wchar_t* p = wide.data();
      std::size_t left = wide.size();
      while (left > 0) {
        DWORD done = 0;
        DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
        if (!::WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
        p += done;
        left -= done;
      }
      return;
    }
    while (!utf8.empty()) {
      DWORD done = 0;
      DWORD chunk = utf8.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(utf8.size());
      if (!::WriteFile(h, utf8.data(), chunk, &done, nullptr) || done == 0) return;
      utf8.remove_prefix(done);
    }
  }

  long sys_read_stdin(void* buf, std::size_t n) noexcept override {
    DWORD done = 0;
    DWORD want = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, want, &done, nullptr))
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;  // the writer's end is closed
    return static_cast<long>(done);
  }

  std::string sys_error_words(std::uint32_t code) noexcept override {
    wchar_t* text = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n =
        ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || !text) return std::string();
    // The system's messages end in a full stop and a line end.
    std::wstring_view words(text, n);
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' ||
                              words.back() == L' ' || words.back() == L'.'))
      words.remove_suffix(1);
    std::string out = narrow(words);
    ::LocalFree(text);
    return out;
  }

  bool sys_watch_stop_requests(void (*on_stop)(Interrupt)) noexcept override {
    static std::atomic<bool> watching{false};
    stop_handler().store(on_stop);
    if (watching.exchange(true)) return true;
    if (::SetConsoleCtrlHandler(console_control, TRUE)) return true;
    watching = false;
    return false;
  }

  // Opened per entry: the service writes a handful a day, and a handle kept open would outlive
  // an uninstall's removal of the source.
  void sys_report_event(EventLevel level, std::uint32_t id,
                        std::string_view text) noexcept override {
    HANDLE source = ::RegisterEventSourceW(nullptr, L"quill_nest");
    if (!source) return;
    const std::wstring wide = widen_lenient(text);
    LPCWSTR strings[] = {wide.c_str()};
    ::ReportEventW(source, event_type(level), 0, id, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
  }

  std::optional<std::string> sys_common_programs_dir() noexcept override {
    return known_folder(FOLDERID_CommonPrograms);
  }

  bool sys_is_system_folder(const std::string& dir) noexcept override {
    for (const GUID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_Windows}) {
      const std::optional<std::string> root = known_folder(*id);
      if (root && is_in(dir, *root)) return true;
    }
    return false;
  }

  bool sys_is_administrator() noexcept override {
    // Under UAC an administrator's ordinary token is filtered; only an elevated one has the
    // rights.
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD n = 0;
    const bool ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n);
    ::CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
  }

 private:
  static HANDLE handle_for(StdStream s) {
    return ::GetStdHandle(s == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  }

  // Ill-formed bytes become U+FFFD instead of losing the whole text.
  static std::wstring widen_lenient(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return std::wstring();
    int in = static_cast<int>(utf8.size());
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
    return out;
  }
};

}  // namespace

Sys& sys() noexcept {
  static NoDestructor<Win32Sys> instance;
  return *instance;
}

}  // namespace qn::win32
