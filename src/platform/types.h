// Operating-system-neutral types that cross the platform boundary.
#pragma once

#include <cstdint>
#include <string>

namespace qn {

// One error vocabulary for both builds. Logic branches on this, never on errno or
// GetLastError(); the native code travels along only for log text.
enum class Err {
  ok,
  not_found,
  exists,
  sharing,  // another opener holds the file (Win32 error 32, or a held flock)
  no_space,
  timed_out,
  closed,
  other,
};

struct Status {
  Err err = Err::ok;
  std::uint32_t code = 0;  // native error code (GetLastError or errno), 0 when ok
  bool ok() const { return err == Err::ok; }
};

// Opaque socket and file handles: only posix/ and win32/ know what the value means.
struct Socket {
  std::intptr_t value = -1;
  bool valid() const { return value != -1; }
};

struct File {
  std::intptr_t value = -1;
  bool valid() const { return value != -1; }
};

enum class SockKind { stream, datagram };

// An IPv4 peer (sender of a datagram); storage is the platform's sockaddr_in.
struct PeerAddr {
  alignas(8) unsigned char bytes[16] = {};
};

// How the system treats a network the machine is connected to. Windows lets phones in
// through a firewall rule of the network's profile: private and domain networks get ours at
// install, a public one only when the user allows it. unknown: the system has no such notion
// (POSIX) or would not say.
enum class NetCategory { unknown, private_net, domain, public_net };

struct NetworkCategory {
  std::string name;  // the network's name as the system shows it (UTF-8)
  NetCategory category = NetCategory::unknown;
  bool operator==(const NetworkCategory&) const = default;
};

// Local wall-clock time broken down, without time zone.
struct CivilTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

}  // namespace qn
