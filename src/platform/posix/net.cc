/*
 * Carries out the Net interface with Linux socket calls, turning handles into descriptors and
 * errno into Status, an invalid Socket, nothing or -1. A stream server goes through net_socket,
 * net_set_listen_options, net_bind and net_listen, then waits in net_wait_readable and takes
 * connections with net_accept. Another thread can end that wait through a wake-up handle, an
 * eventfd polled like a socket. Datagrams carry their peer as a sockaddr_in copied into PeerAddr,
 * so a sender filled in by net_recvfrom can be handed straight to net_sendto. The object has no
 * fields: what state there is lives in the kernel, behind the descriptors.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/ipv4.h"
#include "platform/no_destructor.h"
#include "platform/posix/posix.h"

namespace qn::posix {
namespace {

int fd_of(Socket s) { return static_cast<int>(s.value); }

class PosixNet final : public Net {
 public:
  // POSIX sockets need no library initialisation.
  void net_startup() noexcept override {}

  Socket net_socket(SockKind kind) noexcept override {
    // Setting close-on-exec in the creating call leaves no gap in which another thread's fork and
    // exec could inherit the descriptor.
    int type = (kind == SockKind::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    int fd = ::socket(AF_INET, type, 0);
    return fd < 0 ? Socket{} : Socket{fd};
  }

  void net_set_listen_options(Socket s, SockKind kind) noexcept override {
    // A restart must not be refused by old connections in TIME_WAIT; a second listener on
    // the port is still refused, since no one else sets the option. Datagram sockets get
    // nothing, so a second discovery socket on the port fails to bind.
    if (kind != SockKind::stream) return;
    int one = 1;
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }

  Status net_bind(Socket s, const std::string& ipv4, int port) noexcept override {
    std::optional<sockaddr_in> a = ipv4::address(ipv4, port);
    if (!a) return {Err::other, EINVAL};
    if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0)
      return status_from_errno(errno);
    return {};
  }

  Status net_connect(Socket s, const std::string& ipv4, int port) noexcept override {
    std::optional<sockaddr_in> a = ipv4::address(ipv4, port);
    if (!a) return {Err::other, EINVAL};
    auto* sa = reinterpret_cast<const sockaddr*>(&*a);
    if (retry_eintr([&] { return ::connect(fd_of(s), sa, sizeof *a); }) != 0)
      return status_from_errno(errno);
    return {};
  }

  // Connects in non-blocking mode and does the waiting in poll. The failure returns after the
  // switch leave O_NONBLOCK set, one reason why the socket is then fit only to be closed.
  Status net_connect_within(Socket s, const std::string& ipv4, int port,
                            int timeout_ms) noexcept override {
    std::optional<sockaddr_in> a = ipv4::address(ipv4, port);
    if (!a) return {Err::other, EINVAL};
    const int fd = fd_of(s);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return status_from_errno(errno);
    // Without a wait of our own the kernel retries the request for minutes.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) {
      // EINTR leaves the connection being made, as EINPROGRESS does.
      if (errno != EINPROGRESS && errno != EINTR) return status_from_errno(errno);
      timespec start;
      ::clock_gettime(CLOCK_MONOTONIC, &start);
      for (;;) {
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole milliseconds since start; the nanosecond part may be negative and corrects the
        // seconds. From 10.9 s to 12.1 s: 2 * 1000 + (100000000 - 900000000) / 1000000 = 2000 -
        // 800 = 1200. With timeout_ms 3000, 1800 are left.
        const long long spent =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        const long long left = timeout_ms - spent;
        // The remainder is worked out anew on each round, so signals that interrupt poll cannot
        // stretch the limit. A timeout_ms of 0 or less fails here at once unless connect succeeded
        // immediately.
        if (left <= 0) return {Err::timed_out, ETIMEDOUT};
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return status_from_errno(errno);
      }
      // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded, and
      // holds the reason if not.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return status_from_errno(errno);
      if (err != 0) return status_from_errno(err);
    }
    // Puts the saved flags back, so that later sends and receives wait as they did before the
    // call.
    if (::fcntl(fd, F_SETFL, flags) != 0) return status_from_errno(errno);
    return {};
  }

  Status net_listen(Socket s, int backlog) noexcept override {
    if (::listen(fd_of(s), backlog) != 0) return status_from_errno(errno);
    return {};
  }

  int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                        std::span<bool> ready) noexcept override {
    // Cleared before anything can fail, so a return of -1 leaves no stale flag set.
    for (bool& r : ready) r = false;
    std::vector<pollfd> fds;
    // resize may throw, and an exception leaving a noexcept function would end the process.
    try {
      fds.resize(socks.size());
    } catch (const std::bad_alloc&) {
      return -1;
    }
    for (std::size_t i = 0; i < socks.size(); ++i) fds[i] = {fd_of(socks[i]), POLLIN, 0};
    const int r = retry_eintr([&] { return ::poll(fds.data(), fds.size(), timeout_ms); });
    if (r < 0) return -1;
    // poll reports POLLERR and POLLHUP without being asked. They count as readable so that the
    // caller goes on to receive and learns of the failure or close there.
    for (std::size_t i = 0; i < fds.size() && i < ready.size(); ++i)
      ready[i] = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return r;
  }

  // An eventfd: one descriptor that poll sees readable while its count is above zero.
  Socket net_wake_open() noexcept override {
    // The count starts at zero, so the handle is not readable until the first net_wake.
    // EFD_NONBLOCK lets net_wake_clear return at once when no wake is pending.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? Socket{} : Socket{fd};
  }

  void net_wake(Socket w) noexcept override {
    const std::uint64_t one = 1;
    // A full count (never reached) fails with EAGAIN: the socket is readable then anyway.
    retry_eintr([&] { return ::write(fd_of(w), &one, sizeof one); });
  }

  void net_wake_clear(Socket w) noexcept override {
    // One read takes the whole count and sets it to zero: after three net_wake calls a single
    // clear is enough. A wake that comes after the read makes the handle readable again.
    std::uint64_t count = 0;
    retry_eintr([&] { return ::read(fd_of(w), &count, sizeof count); });
  }

  Socket net_accept(Socket listener) noexcept override {
    const int fd =
        retry_eintr([&] { return ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC); });
    return fd < 0 ? Socket{} : Socket{fd};
  }

  long net_recvfrom(Socket s, void* buf, std::size_t cap, PeerAddr& from) noexcept override {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // MSG_TRUNC reports the datagram's real length, so an oversized one is told apart
    // and refused as the Windows stack does.
    const ssize_t r = retry_eintr([&] {
      return ::recvfrom(fd_of(s), buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len);
    });
    static_assert(sizeof(PeerAddr::bytes) >= sizeof(sockaddr_in));
    // Copied on failure too; a was zeroed first, so from never receives uninitialised bytes.
    std::memcpy(from.bytes, &a, sizeof a);
    // With cap 1500, a datagram of 2000 bytes gives r = 2000 and so -1, though buf already holds
    // its first 1500 bytes. An empty datagram gives 0, which is a success.
    if (r < 0 || static_cast<std::size_t>(r) > cap) return -1;
    return static_cast<long>(r);
  }

  void net_sendto(Socket s, const void* buf, std::size_t n, const PeerAddr& to) noexcept override {
    sockaddr_in a;
    std::memcpy(&a, to.bytes, sizeof a);
    ::sendto(fd_of(s), buf, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  Status net_set_broadcast(Socket s) noexcept override {
    int one = 1;
    if (::setsockopt(fd_of(s), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0)
      return status_from_errno(errno);
    return {};
  }

  std::optional<PeerAddr> net_make_addr(const std::string& ipv4, int port) noexcept override {
    return ipv4::peer_addr(ipv4, port);
  }
  std::string net_addr_ip(const PeerAddr& addr) noexcept override { return ipv4::text_of(addr); }
  int net_addr_port(const PeerAddr& addr) noexcept override { return ipv4::port_of(addr); }
  std::optional<std::string> net_resolve(const std::string& host) noexcept override {
    return ipv4::resolve(host);
  }

  std::vector<std::string> net_local_ipv4_addresses() noexcept override {
    std::vector<std::string> out;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return out;
    // Catching here keeps bad_alloc inside the function and lets the list from getifaddrs be freed
    // on both paths.
    try {
      for (const ifaddrs* i = all; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        char text[INET_ADDRSTRLEN];
        if (!::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) continue;
        // An interface may carry one address under several names (aliases).
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
      }
    } catch (const std::bad_alloc&) {
      out.clear();  // no memory: say nothing rather than half
    }
    ::freeifaddrs(all);
    return out;
  }

  void net_set_timeouts(Socket s, int ms) noexcept override {
    // Splits into seconds and microseconds: 2500 ms becomes 2 s and 500 * 1000 = 500000 us. Zero
    // means no time limit to the kernel.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  void net_set_send_buffer(Socket s, int bytes) noexcept override {
    ::setsockopt(fd_of(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }

  std::optional<std::string> net_peer_ip(Socket s) noexcept override {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    char text[64];
    if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
  }

  long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept override {
    const int flags = peek ? MSG_PEEK : 0;
    const ssize_t r = retry_eintr([&] { return ::recv(fd_of(s), buf, n, flags); });
    return r < 0 ? -1 : static_cast<long>(r);
  }

  // May take only part of the data, so a caller with more to send must go on from the returned
  // count.
  long net_send(Socket s, const void* buf, std::size_t n) noexcept override {
    // MSG_NOSIGNAL: a peer that went away must not end the process with SIGPIPE.
    const ssize_t r = retry_eintr([&] { return ::send(fd_of(s), buf, n, MSG_NOSIGNAL); });
    return r < 0 ? -1 : static_cast<long>(r);
  }

  int net_local_port(Socket s) noexcept override {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    // The kernel stores the port in network byte order; unconverted, 8080 (0x1F90) would read as
    // 36895 (0x901F) on a little-endian machine.
    return ntohs(a.sin_port);
  }

  // Closes only the sending direction: the peer sees the end of the stream, while this side can
  // still receive.
  void net_shutdown_send(Socket s) noexcept override { ::shutdown(fd_of(s), SHUT_WR); }

  void net_close(Socket s) noexcept override {
    // An invalid handle, such as a failed net_socket returns, is ignored. close is not repeated
    // after EINTR: Linux has released the descriptor by then, and a second close could hit one
    // that another thread has just opened.
    if (s.valid()) ::close(fd_of(s));
  }
};

}  // namespace

Net& net() noexcept {
  static NoDestructor<PosixNet> instance;
  return *instance;
}

}  // namespace qn::posix
