// The Win32 implementations of the platform concerns (private to win32/).
#pragma once

// The wide-character API, no min/max macros, the lean windows.h and the Windows 7
// declarations. These are read by the system headers, so every file that includes this one
// includes it before any other header.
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
#elif _WIN32_WINNT != 0x0601
#error "include platform/win32/win32.h before any other header"
#endif

// winsock2.h must come before windows.h, or windows.h drags in the old winsock.h.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>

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

}  // namespace qn::win32
