// The listener loop: TCP listening socket, UDP discovery, admission of sessions, the
// periodic re-reading of the configuration, and the stop flag that ends it.
#pragma once

#include <string>

#include "platform/types.h"

namespace qn {

constexpr int kListenBacklog = 8;
constexpr int kRetryPauseMs = 2000;
constexpr int kReloadIntervalMs = 3000;  // a reload happens when strictly more has passed
constexpr int kWaitMs = 1000;

// Sets the stop flag; it is never cleared. Any thread (service control calls it).
void request_stop() noexcept;
// The stop flag, read afresh at every call.
bool stop_requested() noexcept;

// Creates, configures and binds one IPv4 socket (and listens, for a stream); invalid on
// any failure, with nothing left open.
Socket open_listener(SockKind kind, const std::string& ipv4, int port);

// The main loop; returns only once the stop flag is set. Listener thread only.
void run_server();

}  // namespace qn
