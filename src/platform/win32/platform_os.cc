#include "platform/win32/win32.h"

namespace qn {

namespace win32 {

Status status_from_error(DWORD code) noexcept {
  Status s;
  s.code = code;
  switch (code) {
    case ERROR_SUCCESS: s.err = Err::ok; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: s.err = Err::not_found; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: s.err = Err::exists; break;
    // Only a sharing violation means another opener holds the file; a lock violation is
    // some other failure to the callers.
    case ERROR_SHARING_VIOLATION: s.err = Err::sharing; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: s.err = Err::no_space; break;
    case WSAETIMEDOUT: s.err = Err::timed_out; break;
    case WSAECONNRESET:
    case WSAECONNABORTED: s.err = Err::closed; break;
    default: s.err = Err::other; break;
  }
  return s;
}

}  // namespace win32

const Platform& os_platform() noexcept {
  static const Platform p{&win32::net(), &win32::fs(), &win32::crypto(), &win32::sys(),
                          &win32::service()};
  return p;
}

}  // namespace qn
