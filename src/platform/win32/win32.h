// The Win32 implementations of the platform concerns (private to win32/).
#pragma once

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
