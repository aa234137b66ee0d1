// The listener loop: TCP listening socket, UDP discovery, admission of sessions and the
// periodic re-reading of the configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace qn {

constexpr int kMaxSessions = 16;
constexpr int kListenBacklog = 8;
constexpr int kRetryPauseMs = 2000;
constexpr int kReloadIntervalMs = 3000;  // a reload happens when strictly more has passed
constexpr int kWaitMs = 1000;

// Number of live session workers; changed only by atomic add and subtract.
std::atomic<std::int32_t>& session_counter() noexcept;

// Creates, configures and binds one IPv4 socket (and listens, for a stream); invalid on
// any failure, with nothing left open.
Socket open_listener(SockKind kind, const std::string& ipv4, int port);

// The main loop; returns only once the stop flag is set. Listener thread only.
void run_server();

}  // namespace qn
