// The status page's server: threads of its own that serve the connections the listener
// accepts on 127.0.0.1:status_port, each within a short deadline. One page thread reads
// every request head at once, so a client that sends slowly holds one place among many
// rather than the page; a few answer threads build and send the replies.
#pragma once

#include <cstddef>

#include "config/config.h"
#include "platform/types.h"
#include "status/json.h"
#include "status/view.h"  // build_status_view, which the answers show

namespace qn {

constexpr int kStatusQueueMax = 4;      // accepted, not yet taken up; a 5th closes the oldest
constexpr int kStatusOpenMax = 32;      // heads read at once, replies queued; more: the oldest go
constexpr int kStatusAnswerers = 4;     // threads that build and send replies
constexpr int kStatusRequestMs = 2000;  // the whole request head must arrive within this
constexpr int kStatusReplyMs = 2000;    // and the whole reply must be taken within this
constexpr char kStatusAddress[] = "127.0.0.1";

// The port the status page uses with this configuration; 0 when it is off.
int status_page_port(const ServerConfig& cfg);

// Starts the page thread unless it runs already; it starts the answer threads itself (and
// answers on its own when none could be started). False when no page thread could be
// started. Listener thread.
bool status_server_start();

// Hands an accepted connection to the page thread, or closes it at once when no page
// thread runs. The page thread takes up all that wait as soon as it wakes, so only a burst
// finds kStatusQueueMax still waiting; then the oldest of them is closed, not the newest.
// Never waits. Listener thread.
void status_server_take(Socket conn);
// How many connections handed over the page thread has not taken up yet.
std::size_t status_server_waiting();

// Reads one request from conn and answers it, all within the deadlines; the connection is
// closed on every way out. The page thread does the same for many connections at once;
// tests call this directly.
void serve_status_connection(Socket conn);

}  // namespace qn
