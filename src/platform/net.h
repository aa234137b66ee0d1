// IPv4 TCP and UDP sockets.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/types.h"

namespace qn {

class Net {
 public:
  virtual ~Net() = default;

  // Starts the socket library (WSAStartup 2.2 on Windows). Result not reported.
  virtual void net_startup() noexcept = 0;
  // A new IPv4 socket of the kind; invalid on failure.
  virtual Socket net_socket(SockKind kind) noexcept = 0;
  // The address-reuse policy of a listening socket: exclusive use of the port on Windows;
  // SO_REUSEADDR for stream sockets on POSIX (nothing for datagram ones). Not reported.
  virtual void net_set_listen_options(Socket s, SockKind kind) noexcept = 0;
  // Binds to a dotted-decimal IPv4 address (no host names) and the low 16 bits of port.
  // A text that is not dotted-decimal gives Err::other.
  virtual Status net_bind(Socket s, const std::string& ipv4, int port) noexcept = 0;
  virtual Status net_listen(Socket s, int backlog) noexcept = 0;
  // Connects to a dotted-decimal IPv4 address and port; on a datagram socket it fixes the
  // destination of net_send. The server never connects: this is the tests' client side.
  // Both OS layers implement it; the default, for doubles that never connect, refuses.
  virtual Status net_connect([[maybe_unused]] Socket s, [[maybe_unused]] const std::string& ipv4,
                             [[maybe_unused]] int port) noexcept {
    return {Err::other, 0};
  }
  // net_connect on a stream socket that gives up after timeout_ms: a host that drops the
  // connection request, or a listener whose queue is full, gives Err::timed_out then. After
  // a failure the socket is fit only to be closed; after success it blocks as before. The
  // default, for doubles that connect at once, is net_connect.
  virtual Status net_connect_within(Socket s, const std::string& ipv4, int port,
                                    [[maybe_unused]] int timeout_ms) noexcept {
    return net_connect(s, ipv4, port);
  }
  // Waits up to timeout_ms (negative: without end) for any of socks to be readable; any
  // number of sockets, no limit of the system's. ready[i] is set for each readable one, a
  // peer's close or a failure included. Returns the number ready, 0 on time-out, -1 on error.
  // A caller with deadlines passes the time to its nearest one; to be ended early from
  // another thread it puts a wake-up among socks.
  virtual int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                                std::span<bool> ready) noexcept = 0;
  // A wake-up: a handle to put among net_wait_readable's sockets, which net_wake (any
  // thread, any number of times) makes readable until net_wake_clear; net_close ends it.
  // Invalid on failure. Both OS layers implement it; the default, for doubles whose waits
  // never block, gives none.
  virtual Socket net_wake_open() noexcept { return {}; }
  virtual void net_wake(Socket /*w*/) noexcept {}
  virtual void net_wake_clear(Socket /*w*/) noexcept {}
  // Accepts one connection; invalid on failure. The peer address is not asked for.
  virtual Socket net_accept(Socket listener) noexcept = 0;
  // One datagram into buf (cap bytes). Returns the byte count, or -1 on error, which
  // includes a datagram larger than cap. from is filled with the sender.
  virtual long net_recvfrom(Socket s, void* buf, std::size_t cap, PeerAddr& from) noexcept = 0;
  virtual void net_sendto(Socket s, const void* buf, std::size_t n,
                          const PeerAddr& to) noexcept = 0;
  // The five calls below serve the sending side (discovery, --to). Both OS layers implement
  // them; the defaults, for doubles of the server, fail.
  // Allows net_sendto to broadcast addresses (SO_BROADCAST) on a datagram socket.
  virtual Status net_set_broadcast(Socket /*s*/) noexcept { return {Err::other, 0}; }
  // The address ipv4:port (dotted-decimal, low 16 bits of port) for net_sendto; nothing
  // when the text is not dotted-decimal IPv4.
  virtual std::optional<PeerAddr> net_make_addr(const std::string& /*ipv4*/,
                                                int /*port*/) noexcept {
    return std::nullopt;
  }
  // The dotted-decimal address and the port of a, as net_recvfrom filled it.
  virtual std::string net_addr_ip(const PeerAddr& /*a*/) noexcept { return "?"; }
  virtual int net_addr_port(const PeerAddr& /*a*/) noexcept { return -1; }
  // The first IPv4 address of a host name (or dotted-decimal text) as dotted-decimal text;
  // nothing when it does not resolve. May wait for a name server.
  virtual std::optional<std::string> net_resolve(const std::string& /*host*/) noexcept {
    return std::nullopt;
  }
  // The IPv4 addresses of this machine's network interfaces that are up, loopback left
  // out, each once, as dotted-decimal text: what a phone on the same network may be told to
  // connect to. Empty when there is none or the system cannot say. Any thread. Both OS
  // layers implement it; the default, for doubles of the server, finds none.
  virtual std::vector<std::string> net_local_ipv4_addresses() noexcept { return {}; }
  // The networks this machine is connected to now, each once with its name and category,
  // in the system's order. Empty when the system has no such notion (POSIX), cannot say,
  // or is connected to none: every network's category is then unknown. May take some
  // milliseconds; any thread (on Windows it joins the thread's COM apartment, or makes one
  // for the call). The default, for doubles of the server, knows none.
  virtual std::vector<NetworkCategory> net_network_categories() noexcept { return {}; }
  // SO_RCVTIMEO then SO_SNDTIMEO, in milliseconds. Failures ignored.
  virtual void net_set_timeouts(Socket s, int ms) noexcept = 0;
  // SO_SNDBUF: about bytes (Linux keeps twice the figure) wait in the system for a stream
  // socket's peer, instead of what the system would grow to; a send beyond it waits until
  // the peer has taken some. Failures ignored. Any thread, on a socket it owns. Both OS
  // layers implement it; the default, for doubles whose sockets buffer nothing, does nothing.
  virtual void net_set_send_buffer(Socket /*s*/, int /*bytes*/) noexcept {}
  // The connected peer's IPv4 address in dotted form, or nothing.
  virtual std::optional<std::string> net_peer_ip(Socket s) noexcept = 0;
  // One receive of up to n bytes. >0 bytes, 0 when the peer has closed its side, -1 on an
  // error or the receive time-out. With peek the bytes stay queued. EINTR is retried.
  virtual long net_recv(Socket s, void* buf, std::size_t n, bool peek) noexcept = 0;
  // One send; returns the bytes taken (maybe fewer than n), or <=0 on failure.
  virtual long net_send(Socket s, const void* buf, std::size_t n) noexcept = 0;
  // The port a socket is bound to (tests bind port 0 and ask); -1 on failure.
  virtual int net_local_port(Socket s) noexcept = 0;
  virtual void net_shutdown_send(Socket s) noexcept = 0;
  virtual void net_close(Socket s) noexcept = 0;
};

}  // namespace qn
