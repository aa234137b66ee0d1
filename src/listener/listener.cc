#include "listener/listener.h"

#include <array>
#include <span>

#include "config/config.h"
#include "config/utf.h"
#include "host/entry.h"
#include "host/event_log.h"
#include "host/service.h"
#include "intake/placement.h"
#include "listener/discovery.h"
#include "platform/platform.h"
#include "session/handshake.h"

namespace qn {
namespace {

// The 2000 ms back-off of the waiting and retrying states; true when a stop was asked for.
bool pause_then_stop_requested() {
  platform().sys->sys_sleep_ms(kRetryPauseMs);
  return stop_requested();
}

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

}  // namespace

std::atomic<std::int32_t>& session_counter() noexcept {
  static std::atomic<std::int32_t> counter{0};
  return counter;
}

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
  placement_lock();  // created before any worker can need it
  p.crypto->crypto_open_provider();
  std::string state_dir = host_dirs().data_dir + p.sys->sys_path_separator() + "state";
  if (utf16_units(state_dir) <= static_cast<std::size_t>(kPathMaxUnits)) {
    p.fs->fs_make_dir(state_dir);
  }
  if (stop_requested()) return;

  ServerConfig cfg;
  Socket tcp;
  Socket udp;
  std::string bound_ip;
  std::int32_t bound_port = 0;
  bool failure_reported = false;
  std::uint64_t load_time = 0;
  bool need_load = true;

  for (;;) {
    if (need_load) {
      load_time = p.sys->sys_tick_ms();
      if (!load_config(cfg)) {
        if (pause_then_stop_requested()) return;
        continue;
      }
    }

    if (udp.valid()) p.net->net_close(udp);
    // Both are attempted every time; discovery does not depend on the TCP bind.
    tcp = open_listener(SockKind::stream, cfg.listen_ip, cfg.port);
    udp = open_listener(SockKind::datagram, "0.0.0.0", cfg.port);
    if (!tcp.valid()) {
      // One line per run of failures, even if the address changes between attempts.
      if (!failure_reported) {
        log_event("cannot listen on %s:%d, will keep trying", cfg.listen_ip.c_str(), cfg.port);
        failure_reported = true;
      }
      need_load = true;
      if (pause_then_stop_requested()) return;
      continue;
    }
    bound_ip = cfg.listen_ip;
    bound_port = cfg.port;
    log_event("listening on %s:%d, folder %s, %d phone(s) in cfg", bound_ip.c_str(), bound_port,
              cfg.folder.c_str(), cfg.phone_count);

    for (;;) {
      std::array<Socket, 2> socks{tcp, udp};
      std::array<bool, 2> ready{};
      std::size_t count = udp.valid() ? 2 : 1;
      int n = p.net->net_wait_readable(std::span<const Socket>(socks.data(), count), kWaitMs,
                                       std::span<bool>(ready.data(), count));
      if (n > 0) {
        if (count == 2 && ready[1]) serve_discovery(udp);
        if (ready[0]) {
          Socket conn = p.net->net_accept(tcp);
          if (conn.valid()) admit(conn);
        }
      }

      // The sockets stay open on the way out; the process end reclaims them.
      if (stop_requested()) return;
      failure_reported = false;

      if (p.sys->sys_tick_ms() - load_time > static_cast<std::uint64_t>(kReloadIntervalMs)) {
        load_time = p.sys->sys_tick_ms();
        // A failed load keeps the sockets: the file may be missing only for a moment.
        if (load_config(cfg) && (cfg.listen_ip != bound_ip || cfg.port != bound_port)) {
          p.net->net_close(tcp);
          tcp = Socket{};
          break;
        }
      }
    }
    need_load = false;
  }
}

}  // namespace qn
