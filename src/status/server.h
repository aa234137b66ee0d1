// The status page's server: one thread of its own that serves the connections the listener
// accepts on 127.0.0.1:status_port, one at a time, each within a short deadline.
#pragma once

#include "config/config.h"
#include "platform/types.h"
#include "status/json.h"

namespace qn {

constexpr int kStatusQueueMax = 4;      // accepted connections waiting; more are closed
constexpr int kStatusRequestMs = 2000;  // the whole request head must arrive within this
constexpr int kStatusReplyMs = 2000;    // and the whole reply must be taken within this
constexpr char kStatusAddress[] = "127.0.0.1";

// The port the status page uses with this configuration; 0 when it is off.
int status_page_port(const ServerConfig& cfg);

// Starts the page thread unless it runs already. False when no thread could be started.
// Listener thread.
bool status_server_start();

// Hands an accepted connection to the page thread, or closes it at once when the queue is
// full or no page thread runs. Never waits. Listener thread.
void status_server_take(Socket conn);

// Reads one request from conn and answers it, all within the deadlines; the connection is
// closed on every way out. The page thread (tests call it directly).
void serve_status_connection(Socket conn);

// What the page shows right now: the board's snapshot plus what the file system says
// (free space, received-list lines, partial files). The page thread.
StatusView build_status_view();

}  // namespace qn
