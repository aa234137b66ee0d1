// The POSIX implementations of the platform concerns (private to posix/).
#pragma once

#include <cerrno>

#include "platform/platform.h"

namespace qn::posix {

Net& net() noexcept;
Fs& fs() noexcept;
Crypto& crypto() noexcept;
Sys& sys() noexcept;
Service& service() noexcept;

// errno to the shared error vocabulary.
Status status_from_errno(int e) noexcept;

// Repeats a system call that a signal interrupted (-1 with EINTR) and returns its result.
template <class Call>
auto retry_eintr(Call call) noexcept -> decltype(call()) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace qn::posix
