#include "platform/win32/win32.h"

#include <ws2tcpip.h>
// After winsock2.h: it declares the adapter list with the socket addresses.
#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/ipv4.h"
#include "platform/no_destructor.h"

namespace qn::win32 {
namespace {

SOCKET sock_of(Socket s) { return static_cast<SOCKET>(s.value); }

// INVALID_SOCKET becomes a default-constructed Socket, so callers need not know the Winsock
// constant.
Socket wrap(SOCKET s) {
  return s == INVALID_SOCKET ? Socket{} : Socket{static_cast<std::intptr_t>(s)};
}
// Winsock takes int lengths. A larger size is cut to INT_MAX instead of turning negative, so a
// call may cover only part of the buffer.
int clamp_len(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }
// Call it straight after the failure: another Winsock call may overwrite the thread's last error.
Status wsa_status() { return status_from_error(static_cast<DWORD>(::WSAGetLastError())); }

class Win32Net final : public Net {
 public:
  void net_startup() noexcept override {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }

  Socket net_socket(SockKind kind) noexcept override {
    // Protocol 0 picks the usual one for the type: TCP for a stream, UDP for datagrams.
    return wrap(::socket(AF_INET, kind == SockKind::stream ? SOCK_STREAM : SOCK_DGRAM, 0));
  }

  // Has to come before net_bind, because exclusive use is settled when the port is bound.
  void net_set_listen_options(Socket s, SockKind) noexcept override {
    // Without it another program could bind the same port with SO_REUSEADDR and take
    // our connections or probes.
    int one = 1;
    ::setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one);
  }

  Status net_bind(Socket s, const std::string& ipv4, int port) noexcept override {
    std::optional<sockaddr_in> a = ipv4::address(ipv4, port);
    // The same pair status_from_error would give for WSAEINVAL, but without a system call.
    if (!a) return {Err::other, WSAEINVAL};
    if (::bind(sock_of(s), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0)
      return wsa_status();
    return {};
  }

  Status net_listen(Socket s, int backlog) noexcept override {
    if (::listen(sock_of(s), backlog) != 0) return wsa_status();
    return {};
  }

  Status net_connect(Socket s, const std::string& ipv4, int port) noexcept override {
    std::optional<sockaddr_in> a = ipv4::address(ipv4, port);
    if (!a) return {Err::other, WSAEINVAL};
    if (::connect(sock_of(s), reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0)
      return wsa_status();
    return {};
  }

  // Starts the connect on a non-blocking socket and lets select limit the wait. Blocking mode
  // comes back only on success; after a timeout or a refusal the socket is still non-blocking.
  Status net_connect_within(Socket s, const std::string& ipv4, int port,
                            int timeout_ms) noexcept override {
    std::optional<sockaddr_in> a = ipv4::address(ipv4, port);
    if (!a) return {Err::other, WSAEINVAL};
    const SOCKET sock = sock_of(s);
    u_long nonblocking = 1;
    if (::ioctlsocket(sock, FIONBIO, &nonblocking) != 0) return wsa_status();
    // Without a wait of our own the stack retries the request for seconds on end.
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) {
      // WSAEWOULDBLOCK only says that the handshake is under way; other codes are final. A connect
      // that succeeds at once skips the whole wait.
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return wsa_status();
      // Winsock reports a completed connect in the write set and a failed one in the exception
      // set. With the write set alone, a refusal would look like a timeout.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(sock, &writable);
      FD_SET(sock, &failed);
      const int ms = timeout_ms < 0 ? 0 : timeout_ms;
      // The second field is in microseconds: 2500 ms becomes 2 s and 500000.
      timeval tv{ms / 1000, (ms % 1000) * 1000};
      const int r = ::select(0, nullptr, &writable, &failed, &tv);
      if (r == SOCKET_ERROR) return wsa_status();
      // Running out of time is no error to select, so there is no last error to read and the code
      // is supplied here.
      if (r == 0) return {Err::timed_out, WSAETIMEDOUT};
      if (FD_ISSET(sock, &failed)) {
        // The reason for a failed connect is kept on the socket, not in the thread's last error.
        int err = 0;
        int len = sizeof err;
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
          return wsa_status();
        // An err of 0 would map to Err::ok and pass a failed connect off as a success.
        return status_from_error(static_cast<DWORD>(err != 0 ? err : WSAECONNREFUSED));
      }
    }
    nonblocking = 0;
    if (::ioctlsocket(sock, FIONBIO, &nonblocking) != 0) return wsa_status();
    return {};
  }

  // WSAPoll has no FD_SETSIZE: any number of sockets in one wait.
  int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                        std::span<bool> ready) noexcept override {
    for (bool& r : ready) r = false;
    if (socks.empty()) {
      // WSAPoll refuses an empty set; wait as poll would.
      ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
      return 0;
    }
    std::vector<WSAPOLLFD> fds;
    try {
      fds.resize(socks.size());
    } catch (const std::bad_alloc&) {
      return -1;
    }
    for (std::size_t i = 0; i < socks.size(); ++i) {
      fds[i].fd = sock_of(socks[i]);
      fds[i].events = POLLRDNORM;
      fds[i].revents = 0;
    }
    const int r =
        ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
    if (r == SOCKET_ERROR) return -1;
    for (std::size_t i = 0; i < fds.size() && i < ready.size(); ++i)
      ready[i] = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    return r;
  }

  // A non-blocking loopback datagram socket connected to itself: a byte sent to it makes
  // it readable, and it sits among the sockets WSAPoll waits on like any other.
  Socket net_wake_open() noexcept override {
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return {};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    u_long nonblocking = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
      ::closesocket(s);
      return {};
    }
    return wrap(s);
  }

  void net_wake(Socket w) noexcept override {
    // A full buffer refuses the byte: the socket is readable then anyway.
    const char one = 1;
    ::send(sock_of(w), &one, 1, 0);
  }

  void net_wake_clear(Socket w) noexcept override {
    char buf[64];
    while (::recv(sock_of(w), buf, sizeof buf, 0) > 0) {
    }
  }

  Socket net_accept(Socket listener) noexcept override {
    return wrap(::accept(sock_of(listener), nullptr, nullptr));
  }

  long net_recvfrom(Socket s, void* buf, std::size_t cap, PeerAddr& from) noexcept override {
    sockaddr_in a{};
    int len = sizeof a;
    // A datagram larger than cap fails with WSAEMSGSIZE; its excess is gone either way.
    int r = ::recvfrom(sock_of(s), static_cast<char*>(buf), clamp_len(cap), 0,
                       reinterpret_cast<sockaddr*>(&a), &len);
    static_assert(sizeof(PeerAddr::bytes) >= sizeof(sockaddr_in));
    // Stored as raw bytes for net_sendto. After a failure they are still defined, since a starts
    // zeroed.
    std::memcpy(from.bytes, &a, sizeof a);
    return r == SOCKET_ERROR ? -1 : r;
  }

  void net_sendto(Socket s, const void* buf, std::size_t n, const PeerAddr& to) noexcept override {
    sockaddr_in a;
    // Reads back the sockaddr_in that net_recvfrom stored, so a reply goes to the sender.
    std::memcpy(&a, to.bytes, sizeof a);
    ::sendto(sock_of(s), static_cast<const char*>(buf), clamp_len(n), 0,
             reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }

  // Without this option Winsock refuses to send to a broadcast address.
  Status net_set_broadcast(Socket s) noexcept override {
    BOOL one = TRUE;
    if (::setsockopt(sock_of(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one),
                     sizeof one) != 0)
      return wsa_status();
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
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    try {
      // The list's size is known only by asking; it may grow between two asks.
      std::vector<unsigned char> buf(16 * 1024);
      ULONG size = static_cast<ULONG>(buf.size());
      ULONG r = ERROR_BUFFER_OVERFLOW;
      for (int tries = 0; tries < 3 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
        auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        r = ::GetAdaptersAddresses(AF_INET, flags, nullptr, first, &size);
        if (r == ERROR_BUFFER_OVERFLOW) buf.resize(size);
      }
      if (r != NO_ERROR) return out;
      for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
          const sockaddr* sa = u->Address.lpSockaddr;
          if (!sa || sa->sa_family != AF_INET) continue;
          const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
          if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
          char text[INET_ADDRSTRLEN];
          if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
          if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
        }
      }
    } catch (const std::bad_alloc&) {
      out.clear();  // no memory: say nothing rather than half
    }
    return out;
  }

  std::vector<NetworkCategory> net_network_categories() noexcept override {
    return connected_network_categories();
  }

  void net_set_timeouts(Socket s, int ms) noexcept override {
    // Winsock reads milliseconds here and takes 0 as no limit, so a negative ms turns the timeouts
    // off.
    DWORD v = ms < 0 ? 0 : static_cast<DWORD>(ms);
    ::setsockopt(sock_of(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
    ::setsockopt(sock_of(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
  }

  void net_set_send_buffer(Socket s, int bytes) noexcept override {
    ::setsockopt(sock_of(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes);
  }

  std::optional<std::string> net_peer_ip(Socket s) noexcept override {
    sockaddr_in a{};
    int len = sizeof a;
    if (::getpeername(sock_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    char text[64];
    if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
  }

  // On a stream, 0 means the peer has finished sending. With peek the bytes stay queued and the
  // next call returns them again.
  long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept override {
    int r = ::recv(sock_of(s), static_cast<char*>(buf), clamp_len(n), peek ? MSG_PEEK : 0);
    return r == SOCKET_ERROR ? -1 : r;
  }

  // May take fewer than n bytes; the caller goes on from the count returned.
  long net_send(Socket s, const void* buf, std::size_t n) noexcept override {
    int r = ::send(sock_of(s), static_cast<const char*>(buf), clamp_len(n), 0);
    return r == SOCKET_ERROR ? -1 : r;
  }

  // Tells which port the system chose after a bind to port 0. The field is in network order: bytes
  // 1F 90 are 8080.
  int net_local_port(Socket s) noexcept override {
    sockaddr_in a{};
    int len = sizeof a;
    if (::getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
  }

  // Ends the sending half only; what the peer still sends can be received.
  void net_shutdown_send(Socket s) noexcept override { ::shutdown(sock_of(s), SD_SEND); }

  void net_close(Socket s) noexcept override {
    if (s.valid()) ::closesocket(sock_of(s));
  }
};

}  // namespace

Net& net() noexcept {
  static NoDestructor<Win32Net> instance;
  return *instance;
}

}  // namespace qn::win32
