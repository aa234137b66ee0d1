// UTF-8 <-> UTF-16 for Win32 calls, and long-path handling. Always explicit Win32
// conversions: the C runtime has no UTF-8 locale to rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qn::win32 {

// Strict: nothing when utf8 is not well-formed UTF-8, so a bad name never turns into a
// different file name.
std::optional<std::wstring> widen(std::string_view utf8) noexcept;
// A lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide) noexcept;

// Paths at or above this length get the \\?\ form, which lifts the MAX_PATH limit
// (CreateDirectoryW already stops at MAX_PATH less room for an 8.3 name).
constexpr std::size_t kLongPathUnits = 248;

// An absolute drive or UNC path of kLongPathUnits or more in its \\?\ (or \\?\UNC\) form,
// with '/' turned into '\' since the prefixed form takes every character literally.
// Short, relative and already prefixed paths are returned unchanged.
std::wstring long_path(std::wstring path) noexcept;

// widen, then long_path: the form every file call is given.
std::optional<std::wstring> os_path(std::string_view utf8) noexcept;

}  // namespace qn::win32
