#include "status/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/platform.h"
#include "status/http.h"
#include "status/page.h"
#include "status/thumbs.h"

namespace qn {
namespace {

constexpr std::size_t kReadPiece = 2048;
constexpr int kSendTimeoutMs = 500;
// Only when the system gave no wake-up (or a wait failed): then the page thread cannot be
// woken by a newcomer and looks at its queue this often instead.
constexpr int kUnwokenMs = 10;

// A request head read to its end (or found not to be HTTP), for an answer thread.
struct Answerable {
  Socket conn;
  RequestParse parsed = RequestParse::complete;
  HttpRequest req;
};

}  // namespace

struct StatusHandoff {
  std::mutex mu;
  std::condition_variable arrived;     // a connection joined `waiting`, or stopping was set
  std::condition_variable answerable;  // a request joined `answers`, or stopping was set
  std::condition_variable gone;        // a thread left
  std::deque<Socket> waiting;          // from the listener, not yet taken up
  std::deque<Answerable> answers;      // read, not yet answered
  bool running = false;
  bool stopping = false;         // for good: a page thread that starts only now leaves at once
  int threads = 0;               // page and answer threads under way and not yet gone
  std::shared_ptr<Board> board;  // what the answers show; set before any thread starts
  Socket wake;  // ends the page thread's wait on its sockets when a connection joins or at stop
};

namespace {

using Handoff = StatusHandoff;
using SharedHandoff = std::shared_ptr<Handoff>;

// A thread's last act: from here on it touches nothing of h but its own reference.
void leave(Handoff& h) {
  std::lock_guard lock(h.mu);
  --h.threads;
  h.gone.notify_all();
}

// A connection whose request head is still arriving.
struct Reading {
  Reading(Socket c, std::uint64_t until) : conn(c), deadline(until) {}
  Socket conn;
  std::uint64_t deadline;
  std::string got;
  HttpRequest req;
  RequestParse parsed = RequestParse::incomplete;
  bool ended = false;  // the peer closed, or the receive failed
};

// One receive into r, and what the head amounts to so far. r.conn is readable, or the
// receive time-out bounds the wait.
void receive_some(Reading& r) {
  char buf[kReadPiece];
  const std::size_t want = std::min(sizeof buf, kRequestMax - r.got.size());
  const long n = platform().net->net_recv(r.conn, buf, want, false);
  if (n <= 0) {
    r.ended = true;
    return;
  }
  try {
    r.got.append(buf, static_cast<std::size_t>(n));
    r.parsed = parse_request(r.got, r.req);
  } catch (const std::bad_alloc&) {
    r.ended = true;  // no memory for the head: it goes unanswered
  }
}

// Reads the request head until it is complete, the cap is reached, the peer stops or the
// deadline passes. A slow sender gets no more time than a fast one.
RequestParse read_request(Socket conn, HttpRequest& req) {
  Net& net = *platform().net;
  Sys& sys = *platform().sys;
  Reading r(conn, sys.sys_tick_ms() + kStatusRequestMs);
  while (r.parsed == RequestParse::incomplete && !r.ended) {
    const std::uint64_t now = sys.sys_tick_ms();
    if (now >= r.deadline) break;
    const Socket socks[1] = {conn};
    bool ready[1] = {false};
    if (net.net_wait_readable(socks, static_cast<int>(r.deadline - now), ready) <= 0) break;
    receive_some(r);
  }
  req = std::move(r.req);
  return r.parsed;
}

void send_reply(Socket conn, const std::string& reply) {
  Net& net = *platform().net;
  Sys& sys = *platform().sys;
  const std::uint64_t deadline = sys.sys_tick_ms() + kStatusReplyMs;
  std::size_t sent = 0;
  while (sent < reply.size() && sys.sys_tick_ms() < deadline) {
    const long n = net.net_send(conn, reply.data() + sent, reply.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// The head of a picture's reply, which read_picture puts in front of the bytes it reads.
std::string picture_head(std::string_view type, std::size_t length) {
  return http_head(200, "OK", type, length);
}

// The picture of the recent-list entry the path names, read from the file itself into the
// reply behind its head: a whole image is held once, from the read to the send.
std::string answer_picture(Board& board, const HttpRequest& req, PictureUse use) {
  const std::string not_found = http_reply(404, "Not Found", "text/plain", "not found\n");
  const std::optional<std::uint64_t> n = picture_entry(req.path);
  if (!n) return not_found;
  // Only an entry the page lists now; its path and stamp come from the board, never from
  // the request.
  StatusSnapshot snap = status_snapshot(board);
  for (const StatusEvent& e : snap.saves) {
    if (e.entry != *n) continue;
    std::optional<ServedPicture> pic = read_picture(e, use, picture_head);
    if (!pic) return not_found;
    return std::move(pic->bytes);
  }
  return not_found;
}

std::string answer_get(Board& board, const HttpRequest& req) {
  switch (route_request(req, status_served_port(board))) {
    case StatusPage::index:
      return http_reply(200, "OK", "text/html; charset=utf-8",
                        status_page(status_json(build_status_view(board))));
    case StatusPage::json:
      return http_reply(200, "OK", "application/json", status_json(build_status_view(board)));
    case StatusPage::favicon: return http_reply(204, "No Content", "", "");
    case StatusPage::thumb: return answer_picture(board, req, PictureUse::thumbnail);
    case StatusPage::image: return answer_picture(board, req, PictureUse::whole);
    case StatusPage::not_found: return http_reply(404, "Not Found", "text/plain", "not found\n");
    case StatusPage::not_allowed:
      return http_reply(405, "Method Not Allowed", "text/plain", "only GET and HEAD\n");
    case StatusPage::bad_host: return http_reply(403, "Forbidden", "text/plain", "forbidden\n");
  }
  return http_reply(500, "Internal Server Error", "text/plain", "");
}

// HEAD gets what GET would, without the body.
std::string answer(Board& board, const HttpRequest& req) {
  std::string reply = answer_get(board, req);
  if (req.method == "HEAD") return without_body(std::move(reply));
  return reply;  // moved out, never copied
}

// Ends a connection with nothing (more) to send.
void drop(Socket conn) {
  Net& net = *platform().net;
  net.net_shutdown_send(conn);
  net.net_close(conn);
}

// Answers what was read (a head cut short or too large gets nothing) and closes conn.
void answer_and_close(Board& board, Socket conn, RequestParse parsed, const HttpRequest& req) {
  try {
    switch (parsed) {
      case RequestParse::complete: send_reply(conn, answer(board, req)); break;
      case RequestParse::bad:
        send_reply(conn, http_reply(400, "Bad Request", "text/plain", "bad request\n"));
        break;
      case RequestParse::incomplete:  // too slow, or the peer went away
      case RequestParse::too_large: break;
    }
  } catch (const std::bad_alloc&) {
    // Memory ran out building the reply: this request goes unanswered, nothing else.
  }
  drop(conn);
}

void answer_thread(const SharedHandoff& hp) {
  Handoff& h = *hp;
  for (;;) {
    Answerable a;
    {
      std::unique_lock lock(h.mu);
      h.answerable.wait(lock, [&] { return !h.answers.empty() || h.stopping; });
      // What is left unanswered at a stop is closed by stop.
      if (h.stopping) break;
      a = std::move(h.answers.front());
      h.answers.pop_front();
    }
    answer_and_close(*h.board, a.conn, a.parsed, a.req);
  }
  leave(h);
}

// Queues a read request for the answer threads. When replies pile up behind clients slow
// to take them, the oldest waiting request is dropped.
void hand_to_answerers(Handoff& h, Reading& r) {
  Socket dropped;
  bool queued = false;
  {
    std::lock_guard lock(h.mu);
    try {
      if (h.answers.size() >= static_cast<std::size_t>(kStatusOpenMax)) {
        dropped = h.answers.front().conn;
        h.answers.pop_front();
      }
      h.answers.push_back(Answerable{r.conn, r.parsed, std::move(r.req)});
      queued = true;
      h.answerable.notify_one();
    } catch (const std::bad_alloc&) {
      // No memory for the queue: this request goes unanswered.
    }
  }
  if (dropped.valid()) drop(dropped);
  if (!queued) drop(r.conn);
}

// Reads every waiting request head at once, each against its own deadline, and passes
// the ones read to the answer threads; a client that trickles holds one place among
// kStatusOpenMax, and when all are taken the oldest is closed for the newcomer. One wait
// covers every connection and the wake-up and lasts until the nearest deadline, so a byte,
// a newcomer or a deadline is acted on as it comes.
void page_thread(const SharedHandoff& hp) {
  Handoff& h = *hp;
  {
    // Counted from here, not from its start: a thread the system runs only after the stop
    // must not be waited for, and touches nothing.
    std::lock_guard lock(h.mu);
    if (h.stopping) return;
    ++h.threads;
  }
  Net& net = *platform().net;
  Sys& sys = *platform().sys;
  int answerers = 0;
  for (int i = 0; i < kStatusAnswerers; ++i) {
    {
      std::lock_guard lock(h.mu);
      ++h.threads;
    }
    if (sys.sys_start_thread([hp] { answer_thread(hp); })) {
      ++answerers;
    } else {
      leave(h);
    }
  }
  // stop closes it once every thread has gone, so a ring never meets a closed socket.
  const Socket wake = net.net_wake_open();
  {
    std::lock_guard lock(h.mu);
    h.wake = wake;
  }
  std::vector<Reading> reading;
  reading.reserve(static_cast<std::size_t>(kStatusOpenMax));
  // Every connection read, and the wake-up behind them.
  std::array<Socket, kStatusOpenMax + 1> socks;
  std::array<bool, kStatusOpenMax + 1> ready{};
  bool failed = false;  // the last wait failed: pause before the next
  for (;;) {
    std::deque<Socket> fresh;
    {
      std::unique_lock lock(h.mu);
      const auto arrived = [&] { return !h.waiting.empty() || h.stopping; };
      if (reading.empty()) {
        // Nothing to read: only a newcomer (or a stop) can need the thread.
        h.arrived.wait(lock, arrived);
      } else if (failed) {
        h.arrived.wait_for(lock, std::chrono::milliseconds(kUnwokenMs), arrived);
      }
      if (h.stopping) break;
      fresh.swap(h.waiting);
    }
    for (Socket conn : fresh) {
      if (reading.size() >= static_cast<std::size_t>(kStatusOpenMax)) {
        drop(reading.front().conn);
        reading.erase(reading.begin());
      }
      net.net_set_timeouts(conn, kSendTimeoutMs);
      reading.emplace_back(conn, sys.sys_tick_ms() + kStatusRequestMs);
    }

    if (reading.empty()) continue;
    std::size_t n = 0;
    std::uint64_t nearest = reading.front().deadline;
    for (const Reading& r : reading) {
      socks[n++] = r.conn;
      nearest = std::min(nearest, r.deadline);
    }
    const std::size_t wake_at = n;
    if (wake.valid()) socks[n++] = wake;
    const std::uint64_t now = sys.sys_tick_ms();
    std::uint64_t wait = nearest > now ? nearest - now : 0;
    if (!wake.valid()) wait = std::min<std::uint64_t>(wait, kUnwokenMs);
    const int got = net.net_wait_readable(std::span<const Socket>(socks.data(), n),
                                          static_cast<int>(wait), std::span<bool>(ready.data(), n));
    failed = got < 0;
    if (got > 0) {
      // Cleared before the queue is next taken, so a newcomer after this wakes it again.
      if (wake.valid() && ready[wake_at]) net.net_wake_clear(wake);
      for (std::size_t i = 0; i < wake_at; ++i) {
        if (ready[i]) receive_some(reading[i]);
      }
    }

    // What is kept keeps its order, so the front is always the oldest.
    const std::uint64_t after = sys.sys_tick_ms();
    std::size_t kept = 0;
    for (Reading& r : reading) {
      if (r.parsed == RequestParse::complete || r.parsed == RequestParse::bad) {
        if (answerers > 0) {
          hand_to_answerers(h, r);
        } else {
          answer_and_close(*h.board, r.conn, r.parsed, r.req);
        }
      } else if (r.ended || r.parsed == RequestParse::too_large || after >= r.deadline) {
        drop(r.conn);
      } else {
        if (&reading[kept] != &r) reading[kept] = std::move(r);
        ++kept;
      }
    }
    reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(kept), reading.end());
  }
  for (Reading& r : reading) drop(r.conn);
  leave(h);
}

}  // namespace

int status_page_port(const ServerConfig& cfg) { return status_page_port_of(cfg); }

PageServer::PageServer(std::shared_ptr<Board> board) : h_(std::make_shared<Handoff>()) {
  h_->board = std::move(board);
}

PageServer::~PageServer() { stop(); }

bool PageServer::start() {
  Handoff& h = *h_;
  {
    std::lock_guard lock(h.mu);
    if (h.running) return true;
    if (h.stopping) return false;
  }
  SharedHandoff hp = h_;
  if (!platform().sys->sys_start_thread([hp] { page_thread(hp); })) return false;
  std::lock_guard lock(h.mu);
  h.running = true;
  return true;
}

void PageServer::take(Socket conn) {
  Handoff& h = *h_;
  Socket oldest;
  Socket wake;
  bool taken = false;
  {
    std::lock_guard lock(h.mu);
    if (h.running) {
      try {
        if (h.waiting.size() >= static_cast<std::size_t>(kStatusQueueMax)) {
          oldest = h.waiting.front();
          h.waiting.pop_front();
        }
        h.waiting.push_back(conn);
        taken = true;
        wake = h.wake;
        h.arrived.notify_one();
      } catch (const std::bad_alloc&) {
        // No memory for the queue: the connection is closed as if it were full.
      }
    }
  }
  if (wake.valid()) platform().net->net_wake(wake);
  if (oldest.valid()) platform().net->net_close(oldest);
  if (!taken) platform().net->net_close(conn);
}

std::size_t PageServer::waiting() const {
  Handoff& h = *h_;
  std::lock_guard lock(h.mu);
  return h.waiting.size();
}

void PageServer::stop() {
  Handoff& h = *h_;
  Net& net = *platform().net;
  Socket wake;
  {
    std::lock_guard lock(h.mu);
    if (h.stopping) return;
    h.stopping = true;
    h.running = false;
    wake = h.wake;
    h.arrived.notify_all();
    h.answerable.notify_all();
  }
  // The page thread may be in its wait on the sockets, up to a request's deadline.
  if (wake.valid()) net.net_wake(wake);
  std::deque<Socket> waiting;
  std::deque<Answerable> answers;
  {
    std::unique_lock lock(h.mu);
    h.gone.wait(lock, [&] { return h.threads == 0; });
    waiting.swap(h.waiting);
    answers.swap(h.answers);
    wake = h.wake;
    h.wake = Socket{};
  }
  for (Socket conn : waiting) drop(conn);
  for (Answerable& a : answers) drop(a.conn);
  if (wake.valid()) net.net_close(wake);
}

void serve_status_connection(Board& board, Socket conn) {
  platform().net->net_set_timeouts(conn, kSendTimeoutMs);
  HttpRequest req;
  const RequestParse parsed = read_request(conn, req);
  answer_and_close(board, conn, parsed, req);
}

}  // namespace qn
