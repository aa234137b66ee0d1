#include "listener/listener.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "base/dirs.h"
#include "base/event_log.h"
#include "base/path_limit.h"
#include "config/config.h"
#include "intake/partial_sweep.h"
#include "listener/discovery.h"
#include "platform/platform.h"
#include "session/handshake.h"

namespace qn {
namespace {

// Written once by the control handler's thread, polled by the listener thread.
std::atomic<bool> g_stop{false};

// Hands one accepted connection to a worker, or closes it when 16 are alive already.
void admit(Socket conn) {
  std::atomic<std::int32_t>& counter = session_counter();
  // The limit is tested on the value the addition itself produced, never on a fresh read.
  if (counter.fetch_add(1) + 1 > kMaxSessions) {
    counter.fetch_sub(1);
    platform().net->net_close(conn);
    return;
  }
  if (!platform().sys->sys_start_thread([conn] { session_main(conn); })) {
    platform().net->net_close(conn);
    counter.fetch_sub(1);
  }
}

// What the loop does next. Waiting (no configuration file) and retrying (the TCP bind
// failed) both pause, check the stop flag and load again; they differ in how they were
// entered.
enum class ServerState { loading, waiting, binding, retrying, listening, end };

// The listener thread's own state: its configuration record, its two sockets, and what
// they are bound to.
class ServerLoop {
 public:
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

 private:
  ServerState load() {
    load_time_ = p_.sys->sys_tick_ms();
    return load_config(cfg_) ? ServerState::binding : ServerState::waiting;
  }

  // The 2000 ms back-off; the stop flag is looked at after it.
  ServerState pause() {
    p_.sys->sys_sleep_ms(kRetryPauseMs);
    return stop_requested() ? ServerState::end : ServerState::loading;
  }

  ServerState bind() {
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
      return ServerState::retrying;
    }
    bound_ip_ = cfg_.listen_ip;
    bound_port_ = cfg_.port;
    log_event("listening on %s:%d, folder %s, %d phone(s) in cfg", bound_ip_.c_str(), bound_port_,
              cfg_.folder.c_str(), cfg_.phone_count);
    return ServerState::listening;
  }

  // One wait of at most a second, what it found, the stop check and the reload check.
  ServerState listen_once() {
    serve_ready_sockets();
    // The sockets stay open on the way out; the process end reclaims them.
    if (stop_requested()) return ServerState::end;
    failure_reported_ = false;
    sweeper_.tick(cfg_.folder);

    if (p_.sys->sys_tick_ms() - load_time_ > static_cast<std::uint64_t>(kReloadIntervalMs)) {
      load_time_ = p_.sys->sys_tick_ms();
      // A failed load keeps the sockets: the file may be missing only for a moment.
      if (load_config(cfg_) && (cfg_.listen_ip != bound_ip_ || cfg_.port != bound_port_)) {
        p_.net->net_close(tcp_);
        tcp_ = Socket{};
        return ServerState::binding;
      }
    }
    return ServerState::listening;
  }

  void serve_ready_sockets() {
    std::array<Socket, 2> socks{tcp_, udp_};
    std::array<bool, 2> ready{};
    const std::size_t count = udp_.valid() ? 2 : 1;
    const int n = p_.net->net_wait_readable(std::span<const Socket>(socks.data(), count), kWaitMs,
                                            std::span<bool>(ready.data(), count));
    if (n <= 0) return;
    if (count == 2 && ready[1]) serve_discovery(udp_);
    if (ready[0]) {
      Socket conn = p_.net->net_accept(tcp_);
      if (conn.valid()) admit(conn);
    }
  }

  const Platform& p_ = platform();
  ServerConfig cfg_;
  Socket tcp_;
  Socket udp_;
  std::string bound_ip_;
  std::int32_t bound_port_ = 0;
  bool failure_reported_ = false;
  std::uint64_t load_time_ = 0;
  PartialSweeper sweeper_;
};

}  // namespace

void request_stop() noexcept { g_stop.store(true); }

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

void run_server() {
  const Platform& p = platform();
  p.net->net_startup();
  p.crypto->crypto_open_provider();
  const std::string state_dir = host_dirs().data_dir + p.sys->sys_path_separator() + "state";
  if (fits_path_limit(state_dir)) p.fs->fs_make_dir(state_dir);
  if (stop_requested()) return;

  ServerLoop loop;
  for (ServerState state = ServerState::loading; state != ServerState::end;) {
    state = loop.step(state);
  }
}

}  // namespace qn
