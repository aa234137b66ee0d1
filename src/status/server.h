// The status page's server: threads of its own that serve the connections the listener
// accepts on 127.0.0.1:status_port, each within a short deadline. One page thread reads
// every request head at once, so a client that sends slowly holds one place among many
// rather than the page; a few answer threads build and send the replies.
#pragma once

#include <cstddef>
#include <memory>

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

struct StatusHandoff;

// The page thread, its answer threads and the queues between them and the listener. A
// server owns one; stop (or the destructor) ends the threads and waits until they are gone,
// so several can come and go in one process. The threads share the queues' ownership, so
// nothing they touch goes away before the last of them has left; a page thread that the
// system gets going only after the stop leaves at once. Listener thread.
class PageServer {
 public:
  // Its answers show board, which its threads share.
  explicit PageServer(std::shared_ptr<Board> board);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts the page thread unless it runs already; it starts the answer threads itself (and
  // answers on its own when none could be started). False when no page thread could be
  // started.
  bool start();
  // Hands an accepted connection to the page thread, or closes it at once when no page
  // thread runs. The page thread takes up all that wait as soon as it wakes, so only a
  // burst finds kStatusQueueMax still waiting; then the oldest of them is closed, not the
  // newest. Never waits.
  void take(Socket conn);
  // How many connections handed over the page thread has not taken up yet.
  std::size_t waiting() const;
  // Ends the page thread and the answer threads, waits until each has left, and closes
  // every connection they had not answered. For good: start then returns false.
  void stop();

 private:
  std::shared_ptr<StatusHandoff> h_;
};

// Reads one request from conn and answers it, all within the deadlines; the connection is
// closed on every way out, showing board. The page thread does the same for many
// connections at once; tests call this directly.
void serve_status_connection(Board& board, Socket conn);

}  // namespace qn
