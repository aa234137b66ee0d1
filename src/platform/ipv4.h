// IPv4 addresses and names in the BSD socket calls that POSIX and Winsock share: one body
// for both systems' Net. Only the two net.cc files include it.
#pragma once

#ifdef _WIN32
#include "platform/win32/win32.h"

#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>
#include <string>

#include "platform/types.h"

namespace qn::ipv4 {

// A dotted-decimal IPv4 address (no host names) and the low 16 bits of port.
inline std::optional<sockaddr_in> address(const std::string& ipv4, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port & 0xFFFF));
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

inline std::optional<PeerAddr> peer_addr(const std::string& ipv4, int port) {
  std::optional<sockaddr_in> a = address(ipv4, port);
  if (!a) return std::nullopt;
  PeerAddr out;
  std::memcpy(out.bytes, &*a, sizeof *a);
  return out;
}

inline std::string text_of(const PeerAddr& addr) {
  sockaddr_in a;
  std::memcpy(&a, addr.bytes, sizeof a);
  char text[64];
  if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return "?";
  return text;
}

inline int port_of(const PeerAddr& addr) {
  sockaddr_in a;
  std::memcpy(&a, addr.bytes, sizeof a);
  return ntohs(a.sin_port);
}

// The first IPv4 address of a host name (or of an address written out).
inline std::optional<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  char text[64];
  const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const char* r = ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  if (!r) return std::nullopt;
  return std::string(text);
}

}  // namespace qn::ipv4
