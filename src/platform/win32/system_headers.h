// The Windows headers with the settings they read first, for every file that calls the
// system: the platform layer's and the tray's window code.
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
#error "include platform/win32/system_headers.h before any other header"
#endif

// The lean windows.h leaves out the old winsock.h, so winsock2.h may follow it.
#include <windows.h>
#include <winsock2.h>
