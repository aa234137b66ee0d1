// A scripted socket layer and clock for the listener loop: sockets exist only as numbers,
// every wake-up of the wait is scripted, time is virtual and worker threads are counted,
// never run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "listener/listener.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {

using test::TempDir;

// One wake-up of the listener's wait, in virtual time.
struct Wake {
  int advance_ms = 1000;
  bool tcp = false;     // the listening socket is readable
  bool udp = false;     // the discovery socket is readable
  bool status = false;  // the status page's socket is readable
  bool error = false;
  int queued = 0;  // connections queued behind the one that makes tcp readable
  std::function<void()> before =
      nullptr;  // runs as the wait begins (edit the file, end a worker...)
};

// Sockets that exist only as numbers; every call is noted in calls.
class ScriptedNet : public Net {
 public:
  void net_startup() noexcept override { calls.push_back("startup"); }
  Socket net_socket(SockKind kind) noexcept override {
    if (fail_socket) return Socket{};
    Socket s{next_++};
    kinds[s.value] = kind;
    open[s.value] = true;
    return s;
  }
  void net_set_listen_options(Socket, SockKind) noexcept override {}
  Status net_bind(Socket s, const std::string& ip, int port) noexcept override {
    std::string what = std::string(kinds[s.value] == SockKind::stream ? "tcp " : "udp ") + ip +
                       ":" + std::to_string(port);
    calls.push_back("bind " + what);
    bool bad_ip = ip.empty() || ip.find_first_not_of("0123456789.") != std::string::npos;
    if (bad_ip || (kinds[s.value] == SockKind::stream && port == busy_tcp_port))
      return {Err::other, 1};
    bound[s.value] = what;
    return {};
  }
  Status net_listen(Socket, int backlog) noexcept override {
    calls.push_back("listen " + std::to_string(backlog));
    return fail_listen ? Status{Err::other, 1} : Status{};
  }
  int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                        std::span<bool> ready) noexcept override {
    // A look without waiting: only the connections still queued count.
    if (timeout_ms == 0) {
      ++looks;
      int n = 0;
      for (std::size_t i = 0; i < socks.size(); ++i) {
        ready[i] = kinds[socks[i].value] == SockKind::stream && queued > 0;
        n += ready[i];
      }
      return n;
    }
    waited_with.push_back(static_cast<int>(socks.size()));
    accepts_by_wake.push_back(0);
    if (wakes.empty()) {
      if (out_of_wakes) out_of_wakes();
      return 0;
    }
    Wake w = wakes.front();
    wakes.pop_front();
    if (w.before) w.before();
    *now += w.advance_ms;
    if (w.error) return -1;
    if (w.tcp) queued += 1 + w.queued;
    int n = 0;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      SockKind k = kinds[socks[i].value];
      const bool is_status =
          bound[socks[i].value] == "tcp 127.0.0.1:" + std::to_string(status_port);
      ready[i] = k == SockKind::stream ? (is_status ? w.status : queued > 0) : w.udp;
      n += ready[i];
    }
    return n;
  }
  Socket net_accept(Socket listener) noexcept override {
    if (bound[listener.value] != "tcp 127.0.0.1:" + std::to_string(status_port)) {
      if (queued > 0) --queued;
      if (!accepts_by_wake.empty()) ++accepts_by_wake.back();
    }
    if (fail_accept) return Socket{};
    Socket s{next_++};
    open[s.value] = true;
    return s;
  }
  long net_recvfrom(Socket, void* buf, std::size_t cap, PeerAddr& from) noexcept override {
    recv_caps.push_back(cap);
    std::memcpy(from.bytes, "peer", 4);
    std::memcpy(buf, datagram.data(), std::min(cap, datagram.size()));
    return datagram.size() > cap ? -1 : static_cast<long>(datagram.size());
  }
  void net_sendto(Socket, const void* buf, std::size_t n, const PeerAddr& to) noexcept override {
    replies.emplace_back(static_cast<const char*>(buf), n);
    reply_to.emplace_back(reinterpret_cast<const char*>(to.bytes), 4);
  }
  void net_set_timeouts(Socket, int) noexcept override {}
  std::optional<std::string> net_peer_ip(Socket) noexcept override { return std::nullopt; }
  long net_recv(Socket, void*, std::size_t, bool) noexcept override { return -1; }
  long net_send(Socket, const void*, std::size_t) noexcept override { return -1; }
  int net_local_port(Socket) noexcept override { return -1; }
  void net_shutdown_send(Socket) noexcept override {}
  void net_close(Socket s) noexcept override {
    EXPECT_TRUE(open[s.value]) << "socket " << s.value << " closed twice or never opened";
    open[s.value] = false;
    bound.erase(s.value);
  }

  int open_count() const {
    int n = 0;
    for (const auto& [s, o] : open) n += o;
    return n;
  }

  std::uint64_t* now = nullptr;
  std::function<void()> out_of_wakes;  // the script is over: the fixture stops its server
  std::vector<std::string> calls;
  std::map<std::intptr_t, SockKind> kinds;
  std::map<std::intptr_t, bool> open;
  std::map<std::intptr_t, std::string> bound;  // what each open socket is bound to
  std::deque<Wake> wakes;
  std::vector<int> waited_with;      // the number of sockets of each wait
  std::vector<int> accepts_by_wake;  // phones' connections accepted after each wait
  int queued = 0;                    // connections in the phones' listening queue
  int looks = 0;                     // waits of 0 ms
  std::string datagram;
  std::vector<std::size_t> recv_caps;
  std::vector<std::string> replies, reply_to;
  bool fail_socket = false, fail_listen = false, fail_accept = false;
  int busy_tcp_port = -1;
  int status_port = -1;  // a stream socket bound to 127.0.0.1 on it answers to Wake::status

 private:
  std::intptr_t next_ = 100;
};

// Virtual time; worker threads are only counted, never run.
class ScriptedSys : public ForwardingSys {
 public:
  ScriptedSys() : ForwardingSys(*os_platform().sys) {}
  std::uint64_t sys_tick_ms() noexcept override { return now; }
  void sys_sleep_ms(int ms) noexcept override {
    sleeps.push_back(ms);
    now += ms;
    if (!after_sleep.empty()) {
      auto action = after_sleep.front();
      after_sleep.pop_front();
      action();
    }
  }
  bool sys_start_thread(std::function<void()>) noexcept override {
    if (fail_threads) return false;
    ++threads;
    return true;
  }
  // "<id> <level> <text>" of each entry meant for the system's log.
  void sys_report_event(EventLevel level, std::uint32_t id,
                        std::string_view text) noexcept override {
    events.push_back(std::to_string(id) + (level == EventLevel::error ? " error " : " info ") +
                     std::string(text));
  }

  std::uint64_t now = 5'000'000;
  std::vector<int> sleeps;
  std::deque<std::function<void()>> after_sleep;
  int threads = 0;
  bool fail_threads = false;
  std::vector<std::string> events;
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.now = &sys_.now;
    Platform p = os_platform();
    p.net = &net_;
    p.sys = &sys_;
    p.svc = fault_.platform().svc;  // the service manager's reports are read back from it
    scoped_.emplace(p);
    HostDirs d;
    d.data_dir = dir_.path();
    d.config_path = dir_.join("quill_nest.cfg");
    set_host_dirs(d);
    server_.emplace();
    net_.out_of_wakes = [this] { server_->request_stop(); };
  }
  void TearDown() override {
    server_.reset();
    scoped_.reset();
  }

  // The server's live sessions, which a script changes by hand for workers that never run.
  std::atomic<std::int32_t>& sessions() { return server_->admission()->counter(); }

  // The status page stays off unless a test asks for it, so the phone listener's own
  // sockets are all there is to see.
  void write_cfg(const std::string& text) {
    ASSERT_TRUE(test::write_file(host_dirs().config_path, cfg_prefix_ + text));
  }
  void remove_cfg() { std::filesystem::remove(test::to_fs_path(host_dirs().config_path)); }

  // The log's messages without time stamps.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    std::string text = test::read_file(dir_.join("quill_nest.log")).value_or("");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      out.push_back(text.substr(at + 21, end - at - 21));
      at = end + 2;
    }
    return out;
  }
  int count_calls(const std::string& c) {
    return static_cast<int>(std::count(net_.calls.begin(), net_.calls.end(), c));
  }

  std::string cfg_prefix_ = "status_port = 0\n";
  TempDir dir_;
  ScriptedNet net_;
  ScriptedSys sys_;
  test::FaultPlatform fault_;
  std::optional<ScopedPlatform> scoped_;
  std::optional<Server> server_;  // each test's own, after the platform it runs on
};

}  // namespace qn
