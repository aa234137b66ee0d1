/*
 * Converts text between UTF-8 and UTF-16 and puts long absolute paths in the prefixed form. Both
 * conversions call the API twice, first for the length and then to fill a string of that size.
 * os_path chains widen and long_path, so a name that is not valid UTF-8 gives nothing and never
 * reaches the path step.
 */
#include "platform/win32/win32.h"

#include <climits>

#include "platform/win32/text.h"

namespace qn::win32 {
namespace {

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// The separator after the colon matters: C:\a qualifies, but C:a depends on the drive's current
// directory and must not be prefixed.
bool is_drive_absolute(const std::wstring& p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
         p[1] == L':' && is_sep(p[2]);
}

}  // namespace

std::optional<std::wstring> widen(std::string_view utf8) noexcept {
  if (utf8.empty()) return std::wstring();  // a zero length is an error to the API
  if (utf8.size() > INT_MAX) return std::nullopt;
  int in = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, out.data(), n) != n)
    return std::nullopt;
  return out;
}

std::string narrow(std::wstring_view wide) noexcept {
  // One UTF-16 unit gives at most three UTF-8 bytes (a surrogate pair gives four for two units),
  // so this bound keeps the byte count within an int. Longer input gives an empty string, as a
  // failed call does.
  if (wide.empty() || wide.size() > INT_MAX / 3) return std::string();
  int in = static_cast<int>(wide.size());
  // No WC_ERR_INVALID_CHARS: a lone surrogate comes out as U+FFFD instead of failing.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::wstring long_path(std::wstring path) noexcept {
  if (path.size() < kLongPathUnits) return path;
  std::wstring prefix;
  std::size_t skip = 0;
  if (is_drive_absolute(path)) {
    prefix = L"\\\\?\\";
  } else if (path.size() >= 3 && is_sep(path[0]) && is_sep(path[1]) && path[2] != L'?' &&
             path[2] != L'.' && !is_sep(path[2])) {
    prefix = L"\\\\?\\UNC\\";  // \\server\share\... -> \\?\UNC\server\share\...
    skip = 2;
  } else {
    return path;  // relative, drive-relative, rooted or already a device path
  }
  std::wstring out = prefix;
  out.reserve(prefix.size() + path.size() - skip);
  for (std::size_t i = skip; i < path.size(); ++i) out += path[i] == L'/' ? L'\\' : path[i];
  return out;
}

std::optional<std::wstring> os_path(std::string_view utf8) noexcept {
  std::optional<std::wstring> w = widen(utf8);
  if (!w) return std::nullopt;
  return long_path(std::move(*w));
}

}  // namespace qn::win32
