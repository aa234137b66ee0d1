/*
 * Translates errno values into the shared error codes and gathers the POSIX implementations into
 * the one Platform that os_platform() returns.
 */
#include <cerrno>

#include "platform/posix/posix.h"

namespace qn {

namespace posix {

Status status_from_errno(int e) noexcept {
  Status s;
  // The raw errno is kept beside the coarser class, so ENOENT and ENOTDIR both become not_found
  // but stay distinguishable.
  s.code = static_cast<std::uint32_t>(e);
  switch (e) {
    case 0: s.err = Err::ok; break;
    case ENOENT:
    case ENOTDIR: s.err = Err::not_found; break;
    case EEXIST:
    case ENOTEMPTY: s.err = Err::exists; break;
    case EWOULDBLOCK: s.err = Err::sharing; break;
    case ENOSPC:
    case EDQUOT: s.err = Err::no_space; break;
    case ETIMEDOUT: s.err = Err::timed_out; break;
    case EPIPE:
    case ECONNRESET: s.err = Err::closed; break;
    default: s.err = Err::other; break;
  }
  return s;
}

}  // namespace posix

const Platform& os_platform() noexcept {
  static const Platform p{&posix::net(), &posix::fs(), &posix::crypto(), &posix::sys(),
                          &posix::service()};
  return p;
}

}  // namespace qn
