// The system headers for the tray's window code, with the settings they read first. Every
// file of this folder includes this one before any other header.
#pragma once

#include "platform/win32/system_headers.h"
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
