// The system headers for the tray's window code, with the settings they read first. Every
// file of this folder includes this one before any other header.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif

#include <windows.h>
// (shellapi.h needs what windows.h defines)

#include <shellapi.h>

#include <string>
#include <string_view>

#include "base/utf.h"

namespace qn::tray {

// UTF-8 to the wide text the system takes, and back; ill-formed input becomes U+FFFD.
inline std::wstring wide(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16_lenient(utf8);
  return std::wstring(u.begin(), u.end());
}
inline std::string utf8(std::wstring_view w) {
  return utf16_to_utf8(std::u16string(w.begin(), w.end()));
}

}  // namespace qn::tray
