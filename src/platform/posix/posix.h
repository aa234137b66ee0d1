// The POSIX implementations of the platform concerns (private to posix/).
#pragma once

#include "platform/platform.h"

namespace qn::posix {

Net& net() noexcept;
Fs& fs() noexcept;
Crypto& crypto() noexcept;
Sys& sys() noexcept;
Service& service() noexcept;

// errno to the shared error vocabulary.
Status status_from_errno(int e) noexcept;

}  // namespace qn::posix
