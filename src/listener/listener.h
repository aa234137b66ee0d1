// The listener loop: TCP listening socket, UDP discovery, admission of sessions, the
// periodic re-reading of the configuration, and the stop flag that ends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

namespace qn {

// Room for a burst of connects: with 8, four local processes connecting as fast as they
// can keep the queue full, and the system drops a phone's connect, which tries again only
// a second later. The systems cap it at their own maximum.
constexpr int kListenBacklog = 1024;
constexpr int kRetryPauseMs = 2000;
constexpr int kReloadIntervalMs = 3000;  // a reload happens when strictly more has passed
constexpr int kWaitMs = 1000;

// Called on the listener thread after every load of the configuration with whether the file
// could be read: console mode tells the person at the keyboard what it waits for. Set before
// run_server starts; none by default.
void set_config_load_watch(void (*watch)(bool read)) noexcept;

// Sets the stop flag; it is never cleared. Any thread (service control calls it).
void request_stop() noexcept;
// The stop flag, read afresh at every call.
bool stop_requested() noexcept;

// Creates, configures and binds one IPv4 socket (and listens, for a stream); invalid on
// any failure, with nothing left open.
Socket open_listener(SockKind kind, const std::string& ipv4, int port);

// The main loop; returns only once the stop flag is set. Listener thread only.
void run_server();

constexpr std::uint64_t kLastingFailureReportMs = 3'600'000;

// When a failure that goes on is told to the system's log: at once, then once an hour while
// it lasts, so a service that cannot serve shows in Event Viewer without an entry per retry.
class LastingFailure {
 public:
  // Another failure at now_ms: the whole hours since the first when an entry is due, else
  // nothing.
  std::optional<std::uint64_t> failed(std::uint64_t now_ms) noexcept;
  // It is over: true when it had been reported, so its end is worth an entry too.
  bool ended() noexcept;

 private:
  std::optional<std::uint64_t> since_;
  std::uint64_t next_ = 0;
};

}  // namespace qn
