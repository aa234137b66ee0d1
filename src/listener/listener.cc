#include "listener/listener.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "base/event_log.h"
#include "base/log_lines.h"
#include "base/log_rotation.h"
#include "base/path_limit.h"
#include "base/peer_log.h"
#include "base/system_events.h"
#include "board/board.h"
#include "config/check.h"
#include "config/config.h"
#include "intake/partial_sweep.h"
#include "intake/received_list.h"
#include "intake/stored_files.h"
#include "listener/discovery.h"
#include "listener/network_watch.h"
#include "listener/service_status.h"
#include "platform/platform.h"
#include "session/admission.h"
#include "session/handshake.h"
#include "status/server.h"

namespace qn {
namespace {

// Written once by the control handler's thread, polled by the listener thread.
std::atomic<bool> g_stop{false};
std::atomic<void (*)(bool)> g_load_watch{nullptr};

bool watched_load(ServerConfig& cfg, ConfigChecker& checker) {
  const bool read = load_config(cfg, ConfigFindings::logged, &checker);
  if (void (*watch)(bool) = g_load_watch.load()) watch(read);
  return read;
}

// Connections taken at one wake-up at most, so that under a flood of connects the probes,
// the status page and the stop flag still have their turn within a wake-up.
constexpr int kAcceptsPerWake = 64;

// Hands one accepted connection to a worker, or closes it: when its address is serving a
// penalty, or when 16 are alive already and none of them is a stranger that can give way.
// The worker gets its slot and a share of the table, the board and the placement lock.
void admit(const Server& server, Socket conn) {
  const std::shared_ptr<Admission> shared_gate = server.admission();
  const Platform& p = platform();
  Admission& gate = *shared_gate;
  const std::uint64_t now = p.sys->sys_tick_ms();
  const std::string peer = p.net->net_peer_ip(conn).value_or("?");
  if (gate.penalized(peer, now)) {
    p.net->net_close(conn);
    return;
  }
  std::optional<Admission::Admitted> a = gate.admit(conn, peer, now);
  if (!a) {
    p.net->net_close(conn);
    return;
  }
  Board& board = *server.board();
  note_eviction(board, *a);
  if (a->evicted && !a->evicted_trusted) status_note_refusal(board, a->evicted->peer, "evicted");
  SessionStart start{conn, shared_gate, a->slot, server.board(), server.placement()};
  if (!p.sys->sys_start_thread([start] { session_main(start); })) {
    p.net->net_close(conn);
    gate.start_failed(a->slot);
  }
}

// What the loop does next. Waiting (no configuration file) and retrying (the TCP bind
// failed) both pause, check the stop flag and load again; they differ in how they were
// entered.
enum class ServerState { loading, waiting, binding, retrying, listening, end };

}  // namespace

// The listener thread's own state: its configuration record, its two sockets, and what
// they are bound to; the rest it uses is its server's.
class ServerLoop {
 public:
  explicit ServerLoop(Server& server)
      : server_(server), timing_(server.timing_), board_(*server.board_) {}
  // The sockets stay open when the loop ends, until the server goes.
  ~ServerLoop() {
    for (Socket s : {tcp_, udp_, status_}) {
      if (s.valid()) p_.net->net_close(s);
    }
  }
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  ServerState step(ServerState state) {
    switch (state) {
      case ServerState::loading: return load();
      case ServerState::waiting:
      case ServerState::retrying: return pause();
      case ServerState::binding: return bind();
      case ServerState::listening: return listen_once();
      case ServerState::end: break;
    }
    return ServerState::end;
  }

  // The service manager's line for the state the loop goes on in. Loading and binding pass
  // within a step; at the end STOPPING=1 says it all.
  void report_status(ServerState next) {
    const std::uint64_t now = p_.sys->sys_tick_ms();
    if (!service_status_.due(now)) return;
    switch (next) {
      case ServerState::waiting:
        service_status_.look(waiting_status(host_dirs().config_path), now);
        break;
      case ServerState::retrying:
        service_status_.look(retrying_status(cfg_.listen_ip, cfg_.port), now);
        break;
      case ServerState::listening:
        service_status_.look(listening_status(bound_ip_, bound_port_, status_counts(board_)), now);
        break;
      case ServerState::loading:
      case ServerState::binding:
      case ServerState::end: break;
    }
  }

 private:
  ServerState load() {
    load_time_ = p_.sys->sys_tick_ms();
    ConfigChecker checker;
    if (!watched_load(cfg_, checker)) return ServerState::waiting;
    publish_config(checker);
    return ServerState::binding;
  }

  // The status page learns the folder, the phones' names and what check-config would say,
  // nothing else of the record.
  void publish_config(ConfigChecker& checker) {
    std::vector<std::string> names;
    for (int i = 0; i < cfg_.phone_count && i < kMaxPhones; ++i) {
      names.push_back(cfg_.phones[static_cast<std::size_t>(i)].name);
    }
    status_note_config(board_, cfg_.folder, std::move(names));
    set_log_limit_mb(cfg_.log_max_mb);
    hint_lost_lists();
    std::vector<std::string> notes;
    for (const ConfigFinding& f : checker.finish(cfg_, folder_note())) {
      notes.push_back(f.line > 0 ? "line " + std::to_string(f.line) + ": " + f.text : f.text);
    }
    status_note_config_findings(board_, std::move(notes));
    if (networks_.due(p_.sys->sys_tick_ms())) networks_.look(board_);
  }

  // The folder is tried with a file of its own only when its setting changes or it comes or
  // goes, not at every load three seconds apart.
  std::optional<std::string> folder_note() {
    const bool exists = !cfg_.folder.empty() && p_.fs->fs_exists(cfg_.folder);
    if (!folder_checked_ || cfg_.folder != checked_folder_ || exists != folder_existed_) {
      folder_checked_ = true;
      checked_folder_ = cfg_.folder;
      folder_existed_ = exists;
      folder_note_ = cfg_.folder.empty() ? std::nullopt : check_folder(cfg_.folder);
    }
    return folder_note_;
  }

  // A phone first seen in this run (at the start, or added by a reload) whose received list
  // is missing or empty while its folder holds files would be sent all of them again: the
  // log says once how to avoid that, and the page shows it. Only such phones' folders are
  // listed, once each.
  void hint_lost_lists() {
    for (int i = 0; i < cfg_.phone_count && i < kMaxPhones; ++i) {
      const std::string& name = cfg_.phones[static_cast<std::size_t>(i)].name;
      if (std::find(looked_at_.begin(), looked_at_.end(), name) != looked_at_.end()) continue;
      looked_at_.push_back(name);
      const int files = files_without_list(cfg_.folder, name);
      if (files == 0) continue;
      std::string hint = no_list_hint(name, files);
      log_event("%s", hint.c_str());
      status_note_hint(board_, name, std::move(hint));
    }
  }

  // The 2000 ms back-off; the stop flag is looked at after it.
  ServerState pause() {
    p_.sys->sys_sleep_ms(timing_.retry_pause_ms);
    return server_.stop_requested() ? ServerState::end : ServerState::loading;
  }

  ServerState bind() {
    // The status socket goes first, so it never holds a port the phones' listener wants.
    close_status();
    if (udp_.valid()) p_.net->net_close(udp_);
    // Both are attempted every time; discovery does not depend on the TCP bind.
    tcp_ = open_listener(SockKind::stream, cfg_.listen_ip, cfg_.port);
    udp_ = open_listener(SockKind::datagram, "0.0.0.0", cfg_.port);
    if (!tcp_.valid()) {
      // One line per run of failures, even if the address changes between attempts.
      if (!failure_reported_) {
        log_event("cannot listen on %s:%d, will keep trying", cfg_.listen_ip.c_str(), cfg_.port);
        failure_reported_ = true;
      }
      report_bind_failure();
      return ServerState::retrying;
    }
    bound_ip_ = cfg_.listen_ip;
    bound_port_ = cfg_.port;
    if (bind_failure_.ended()) {
      report_system_event(SystemEvent::listening, "listening again on " + address());
    }
    log_event("listening on %s:%d, folder %s, %d phone(s) in cfg", bound_ip_.c_str(), bound_port_,
              cfg_.folder.c_str(), cfg_.phone_count);
    status_note_listening(board_, bound_ip_, bound_port_);
    bind_status();
    return ServerState::listening;
  }

  std::string address() const { return cfg_.listen_ip + ":" + std::to_string(cfg_.port); }

  void report_bind_failure() {
    const std::optional<std::uint64_t> hours = bind_failure_.failed(p_.sys->sys_tick_ms());
    if (!hours) return;
    std::string text = "cannot listen on ";
    text += address();
    if (*hours > 0) {
      text += " for ";
      text += std::to_string(*hours);
      text += *hours == 1 ? " hour" : " hours";
    }
    text +=
        " (is the port in use, or the address not this PC's?); phones cannot connect, and the "
        "service keeps trying";
    report_system_event(SystemEvent::cannot_listen, text);
  }

  // The status page's socket, on the loopback address only. Its bind is silent; a port in
  // use is logged once per run of failures and retried at every reload.
  void bind_status() {
    status_port_ = status_page_port(cfg_);
    if (status_port_ == 0) return;
    status_ = open_listener(SockKind::stream, kStatusAddress, status_port_);
    if (status_.valid() && !server_.status_.start()) close_status();
    if (!status_.valid()) {
      if (!status_failure_reported_) {
        log_event("status page not available: %s:%d is in use", kStatusAddress, status_port_);
        status_failure_reported_ = true;
      }
      return;
    }
    status_failure_reported_ = false;
    status_note_status_port(board_, status_port_);
  }

  void close_status() {
    if (status_.valid()) p_.net->net_close(status_);
    status_ = Socket{};
    status_note_status_port(board_, 0);
  }

  // One wait of at most a second, what it found, the stop check and the reload check.
  ServerState listen_once() {
    serve_ready_sockets();
    // Summaries of suppressed lines about peers follow within a wake-up of falling due.
    flush_peer_lines();
    // The sockets stay open on the way out, until the server goes.
    if (server_.stop_requested()) return ServerState::end;
    failure_reported_ = false;
    sweeper_.tick(cfg_.folder);

    if (p_.sys->sys_tick_ms() - load_time_ >
        static_cast<std::uint64_t>(timing_.reload_interval_ms)) {
      load_time_ = p_.sys->sys_tick_ms();
      // A failed load keeps the sockets: the file may be missing only for a moment.
      ConfigChecker checker;
      if (!watched_load(cfg_, checker)) return ServerState::listening;
      publish_config(checker);
      if (cfg_.listen_ip != bound_ip_ || cfg_.port != bound_port_) {
        p_.net->net_close(tcp_);
        tcp_ = Socket{};
        return ServerState::binding;
      }
      const int want = status_page_port(cfg_);
      if (want != status_port_ || (want != 0 && !status_.valid())) {
        close_status();
        bind_status();
      }
    }
    return ServerState::listening;
  }

  void serve_ready_sockets() {
    std::array<Socket, 3> socks{tcp_};
    std::array<bool, 3> ready{};
    std::size_t count = 1;
    const std::size_t udp_at = udp_.valid() ? count++ : 0;
    const std::size_t status_at = status_.valid() ? count++ : 0;
    if (udp_at) socks[udp_at] = udp_;
    if (status_at) socks[status_at] = status_;
    const int n = p_.net->net_wait_readable(std::span<const Socket>(socks.data(), count),
                                            timing_.wait_ms, std::span<bool>(ready.data(), count));
    if (n <= 0) return;
    if (udp_at && ready[udp_at]) serve_discovery(udp_, board_);
    if (ready[0]) accept_waiting();
    // The page thread takes it from here; a full queue closes it at once.
    if (status_at && ready[status_at]) {
      Socket conn = p_.net->net_accept(status_);
      if (conn.valid()) server_.status_.take(conn);
    }
  }

  // Every connection already queued, not one per wake-up: a queue emptied only one at a
  // time fills under a burst of connects, and the system then drops a phone's. The
  // listening socket blocks, so each further accept follows a wait of 0 ms that saw one
  // queued (only this thread accepts on it).
  void accept_waiting() {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      if (i > 0) {
        std::array<bool, 1> queued{};
        if (p_.net->net_wait_readable(std::span<const Socket>(&tcp_, 1), 0,
                                      std::span<bool>(queued)) <= 0)
          return;
      }
      Socket conn = p_.net->net_accept(tcp_);
      if (!conn.valid()) return;
      admit(server_, conn);
    }
  }

  Server& server_;
  const ServerTiming& timing_;
  Board& board_;
  const Platform& p_ = platform();
  ServiceStatus service_status_;
  ServerConfig cfg_;
  Socket tcp_;
  Socket udp_;
  std::string bound_ip_;
  std::int32_t bound_port_ = 0;
  bool failure_reported_ = false;
  LastingFailure bind_failure_;
  std::uint64_t load_time_ = 0;
  PartialSweeper sweeper_;
  NetworkWatch networks_;
  Socket status_;
  int status_port_ = 0;  // what status_ is bound to, or was wanted at the last attempt
  bool status_failure_reported_ = false;
  std::vector<std::string> looked_at_;  // phones hint_lost_lists has looked at
  bool folder_checked_ = false;
  std::string checked_folder_;
  bool folder_existed_ = false;
  std::optional<std::string> folder_note_;
};

void set_config_load_watch(void (*watch)(bool read)) noexcept { g_load_watch.store(watch); }

void request_stop() noexcept { g_stop.store(true); }

std::optional<std::uint64_t> LastingFailure::failed(std::uint64_t now_ms) noexcept {
  if (!since_) {
    since_ = now_ms;
    next_ = now_ms;
  }
  if (now_ms < next_) return std::nullopt;
  // The next entry is due an hour after this one was, so the hours counted stay whole.
  while (next_ <= now_ms) next_ += kLastingFailureReportMs;
  return (now_ms - *since_) / kLastingFailureReportMs;
}

bool LastingFailure::ended() noexcept {
  const bool was = since_.has_value();
  since_.reset();
  return was;
}

bool stop_requested() noexcept { return g_stop.load(); }

Socket open_listener(SockKind kind, const std::string& ipv4, int port) {
  Net& net = *platform().net;
  Socket s = net.net_socket(kind);
  if (!s.valid()) return Socket{};
  net.net_set_listen_options(s, kind);
  if (!net.net_bind(s, ipv4, port).ok() ||
      (kind == SockKind::stream && !net.net_listen(s, kListenBacklog).ok())) {
    net.net_close(s);
    return Socket{};
  }
  return s;
}

Server::Server(ServerTiming timing)
    : timing_(timing),
      gate_(std::make_shared<Admission>(timing.admission)),
      board_(std::make_shared<Board>()),
      placement_(std::make_shared<std::mutex>()),
      status_(board_) {}

Server::~Server() {
  status_.stop();
  loop_.reset();
}

void Server::request_stop() noexcept { stop_.store(true); }

bool Server::stop_requested() const noexcept {
  return stop_.load() || (process_stop_ && qn::stop_requested());
}

void Server::run() {
  const Platform& p = platform();
  p.net->net_startup();
  p.crypto->crypto_open_provider();
  open_received_lists();
  if (stop_requested()) return close_received_lists();
  status_note_start(*board_);

  loop_ = std::make_unique<ServerLoop>(*this);
  for (ServerState state = ServerState::loading; state != ServerState::end;) {
    state = loop_->step(state);
    loop_->report_status(state);
  }
  status_.stop();
  log_event("%.*s", static_cast<int>(stopped_message().size()), stopped_message().data());
  close_received_lists();
}

void run_server() {
  Server server;
  server.follow_process_stop();
  server.run();
}

}  // namespace qn
