// The listener loop: TCP listening socket, UDP discovery, admission of sessions, the
// periodic re-reading of the configuration, and the stop flag that ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "board/board.h"
#include "platform/types.h"
#include "session/admission.h"
#include "status/server.h"

namespace qn {

class ServerLoop;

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

// The listener's clock-bound rules, as fields with the defaults above, so that a server in
// a test can run them on its own clock.
struct ServerTiming {
  int retry_pause_ms = kRetryPauseMs;          // after a missing file or a failed bind
  int reload_interval_ms = kReloadIntervalMs;  // between loads of the configuration
  int wait_ms = kWaitMs;      // the longest wait on the sockets: how soon a stop or reload is seen
  AdmissionTiming admission;  // the stranger deadline, eviction age and penalties
};

// The process's stop flag, for the service control handler, which cannot be handed a
// server: it is never cleared, and the server run_server runs stops on it. Any thread.
void request_stop() noexcept;
// The process's stop flag, read afresh at every call.
bool stop_requested() noexcept;

// The listener: what one run of the server owns, so that several can be started and
// stopped in one process. It uses the installed platform (platform()), as every layer does.
// Owned here: the stop token, the admission table with its session counter, the board and
// the placement lock (each shared with the workers, which are detached and may still be
// leaving after run returns; the board also with the status page's threads) and the status
// page's threads (stopped and joined as run ends).
class Server {
 public:
  explicit Server(ServerTiming timing = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The main loop, on the calling thread; returns once a stop was asked for (of this
  // server, or of the process when follow_process_stop was called), after the status
  // page's threads have been stopped and joined. Workers still running go on; the
  // listening sockets stay open until the server is destroyed. Once per server.
  void run();
  // Asks run to return: seen within one wait (wait_ms) or one pause. Any thread.
  void request_stop() noexcept;
  bool stop_requested() const noexcept;
  // The process's stop flag (request_stop above) stops this server too.
  void follow_process_stop() noexcept { process_stop_ = true; }

  const ServerTiming& timing() const noexcept { return timing_; }
  // The admission table its workers share (its counter is the live session workers); a
  // share of it stays good after the server has gone, as the workers' do.
  std::shared_ptr<Admission> admission() const noexcept { return gate_; }
  // What this server's listener, sessions and page publish and show; shared as the table is.
  std::shared_ptr<Board> board() const noexcept { return board_; }
  std::shared_ptr<std::mutex> placement() const noexcept { return placement_; }

 private:
  friend class ServerLoop;
  const ServerTiming timing_;
  std::atomic<bool> stop_{false};
  bool process_stop_ = false;
  std::shared_ptr<Admission> gate_;
  std::shared_ptr<Board> board_;
  // Serialises the placing of files of every session of this server (intake/placement.h).
  std::shared_ptr<std::mutex> placement_;
  PageServer status_;
  std::unique_ptr<ServerLoop> loop_;  // the last run's sockets, closed when the server goes
};

// Creates, configures and binds one IPv4 socket (and listens, for a stream); invalid on
// any failure, with nothing left open.
Socket open_listener(SockKind kind, const std::string& ipv4, int port);

// The main loop of the process's server, stopped by the process's stop flag; returns only
// once it is set. Listener thread only (the service's or the console's).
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
