#include "listener/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "listener/discovery.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "session/handshake.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::TempDir;

// One wake-up of the listener's wait, in virtual time.
struct Wake {
  int advance_ms = 1000;
  bool tcp = false;  // the listening socket is readable
  bool udp = false;  // the discovery socket is readable
  bool error = false;
  std::function<void()> before = nullptr;  // runs as the wait begins (edit the file, end a worker...)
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
    std::string what = std::string(kinds[s.value] == SockKind::stream ? "tcp " : "udp ") + ip + ":" +
                       std::to_string(port);
    calls.push_back("bind " + what);
    bool bad_ip = ip.empty() || ip.find_first_not_of("0123456789.") != std::string::npos;
    if (bad_ip || (kinds[s.value] == SockKind::stream && port == busy_tcp_port)) return {Err::other, 1};
    bound[s.value] = what;
    return {};
  }
  Status net_listen(Socket, int backlog) noexcept override {
    calls.push_back("listen " + std::to_string(backlog));
    return fail_listen ? Status{Err::other, 1} : Status{};
  }
  int net_wait_readable(std::span<const Socket> socks, int,
                        std::span<bool> ready) noexcept override {
    waited_with.push_back(static_cast<int>(socks.size()));
    if (wakes.empty()) {
      request_stop();
      return 0;
    }
    Wake w = wakes.front();
    wakes.pop_front();
    if (w.before) w.before();
    *now += w.advance_ms;
    if (w.error) return -1;
    int n = 0;
    for (std::size_t i = 0; i < socks.size(); ++i) {
      SockKind k = kinds[socks[i].value];
      ready[i] = k == SockKind::stream ? w.tcp : w.udp;
      n += ready[i];
    }
    return n;
  }
  Socket net_accept(Socket) noexcept override {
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
  std::vector<std::string> calls;
  std::map<std::intptr_t, SockKind> kinds;
  std::map<std::intptr_t, bool> open;
  std::map<std::intptr_t, std::string> bound;  // what each open socket is bound to
  std::deque<Wake> wakes;
  std::vector<int> waited_with;  // the number of sockets of each wait
  std::string datagram;
  std::vector<std::size_t> recv_caps;
  std::vector<std::string> replies, reply_to;
  bool fail_socket = false, fail_listen = false, fail_accept = false;
  int busy_tcp_port = -1;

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

  std::uint64_t now = 5'000'000;
  std::vector<int> sleeps;
  std::deque<std::function<void()>> after_sleep;
  int threads = 0;
  bool fail_threads = false;
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.now = &sys_.now;
    Platform p = os_platform();
    p.net = &net_;
    p.sys = &sys_;
    scoped_.emplace(p);
    HostDirs d;
    d.data_dir = dir_.path();
    d.config_path = dir_.join("quill_nest.cfg");
    set_host_dirs(d);
  }
  void TearDown() override { scoped_.reset(); }

  // The status page stays off unless a test asks for it, so the phone listener's own
  // sockets are all there is to see.
  void write_cfg(const std::string& text) {
    ASSERT_TRUE(test::write_file(host_dirs().config_path, cfg_prefix_ + text));
  }
  void remove_cfg() {
    std::filesystem::remove(test::to_fs_path(host_dirs().config_path));
  }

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
  int count_calls(const std::string& c) { return static_cast<int>(std::count(net_.calls.begin(), net_.calls.end(), c)); }

  std::string cfg_prefix_ = "status_port = 0\n";
  TempDir dir_;
  ScriptedNet net_;
  ScriptedSys sys_;
  std::optional<ScopedPlatform> scoped_;
};

TEST_F(Listener, DiscoveryAnswersOnlyTheExactProbe) {
  struct Row {
    std::string datagram;
    bool answered;
  } rows[] = {
      {"QUILL_NEST?", true},
      {"QUILL_NEST?\n", false},
      {"quill_nest?", false},
      {"QUILL_NEST", false},
      {"QUILL_NEST!", false},
      {"", false},
      {std::string("QUILL_NEST?\0", 12), false},
      {"QUILL_NEST?" + std::string(89, 'x'), false},  // over 64 bytes: reported as an error
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.datagram));
    net_.replies.clear();
    net_.reply_to.clear();
    net_.datagram = r.datagram;
    serve_discovery(Socket{7});
    EXPECT_EQ(net_.recv_caps.back(), kDatagramBuffer);
    if (r.answered) {
      EXPECT_EQ(net_.replies, std::vector<std::string>{"QUILL_NEST!"});
      EXPECT_EQ(net_.reply_to, std::vector<std::string>{"peer"});
    } else {
      EXPECT_TRUE(net_.replies.empty());
    }
  }
}

TEST_F(Listener, OpenListenerLeavesNothingOpenOnFailure) {
  struct Row {
    const char* name;
    SockKind kind;
    std::string ip;
    bool fail_socket, fail_listen, ok;
    int listens;
  } rows[] = {
      {"stream", SockKind::stream, "127.0.0.1", false, false, true, 1},
      {"datagram never listens", SockKind::datagram, "0.0.0.0", false, false, true, 0},
      {"no socket", SockKind::stream, "127.0.0.1", true, false, false, 0},
      {"host name", SockKind::stream, "localhost", false, false, false, 0},
      {"listen fails", SockKind::stream, "127.0.0.1", false, true, false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    net_ = ScriptedNet{};
    net_.fail_socket = r.fail_socket;
    net_.fail_listen = r.fail_listen;
    Socket s = open_listener(r.kind, r.ip, 8737);
    EXPECT_EQ(s.valid(), r.ok);
    EXPECT_EQ(net_.open_count(), r.ok ? 1 : 0);
    EXPECT_EQ(count_calls("listen 8"), r.listens);
  }
}

// The stop flag is set once per process, so the whole life of one run_server is one test.
TEST_F(Listener, RunServerLifecycle) {
  auto good = [](int port) {
    return "listen_ip = 127.0.0.1\nport = " + std::to_string(port) + "\nfolder = /in\n[phone a]\nid = 1\nkey = k\n";
  };

  // Waiting for a configuration, then two failed binds, then a bind that works.
  sys_.after_sleep.push_back([&] { write_cfg("listen_ip = my-pc\nport = 9000\n"); });
  sys_.after_sleep.push_back([&] { write_cfg("listen_ip = my-pc.lan\nport = 9001\n"); });
  sys_.after_sleep.push_back([&] { write_cfg(good(9000)); });

  std::vector<std::string> expected_log = {
      "cannot listen on my-pc:9000, will keep trying",
      "listening on 127.0.0.1:9000, folder /in, 1 phone(s) in cfg",
  };
  // Listening: a probe, 16 admitted connections, a 17th refused, one more once a worker
  // ended, and one whose thread cannot start.
  net_.datagram = "QUILL_NEST?";
  net_.wakes.push_back({.advance_ms = 0, .tcp = false, .udp = true});
  for (int i = 0; i < 17; ++i) net_.wakes.push_back({.advance_ms = 0, .tcp = true});
  net_.wakes.push_back({.advance_ms = 0, .tcp = true, .before = [] { session_counter().fetch_sub(1); }});
  net_.wakes.push_back({.advance_ms = 0, .tcp = true, .before = [&] {
                          session_counter().fetch_sub(1);
                          sys_.fail_threads = true;
                        }});
  net_.wakes.push_back({.advance_ms = 0, .tcp = true, .before = [&] { net_.fail_accept = true; }});

  // Reloads: a changed folder never rebinds; a changed port does, but only once strictly
  // more than 3000 ms have passed since the last load.
  net_.wakes.push_back({.advance_ms = 3001, .before = [&] {
                          sys_.fail_threads = false;
                          write_cfg("listen_ip = 127.0.0.1\nport = 9000\nfolder = /elsewhere\n");
                        }});
  net_.wakes.push_back({.advance_ms = 2999, .before = [&] { write_cfg(good(9002)); }});
  net_.wakes.push_back({.advance_ms = 1, .error = true});  // 3000 ms: no reload yet
  net_.wakes.push_back({.advance_ms = 1, .before = [&] {   // 3001 ms: reload and rebind
                          EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9002"), 0) << "reloaded at 3000 ms";
                        }});
  expected_log.push_back("listening on 127.0.0.1:9002, folder /in, 1 phone(s) in cfg");

  // A missing file at a reload, then the same file back: no rebind.
  net_.wakes.push_back({.advance_ms = 3001, .before = [&] { remove_cfg(); }});
  net_.wakes.push_back({.advance_ms = 3001, .before = [&] { write_cfg(good(9002)); }});

  // A rebind that fails is logged once more, since the earlier run of failures ended.
  net_.wakes.push_back({.advance_ms = 3001, .before = [&] {
                          net_.busy_tcp_port = 9003;
                          write_cfg(good(9003));
                        }});
  expected_log.push_back("cannot listen on 127.0.0.1:9003, will keep trying");
  sys_.after_sleep.push_back([&] { write_cfg(good(9004)); });
  expected_log.push_back("listening on 127.0.0.1:9004, folder /in, 1 phone(s) in cfg");
  // After the last scripted wake-up the next wait asks for a stop.

  run_server();

  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(log(), expected_log);
  EXPECT_EQ(sys_.sleeps, (std::vector<int>{2000, 2000, 2000, 2000}));

  // Every bind attempt tries both sockets, UDP on all addresses, even when TCP failed.
  EXPECT_EQ(count_calls("bind tcp my-pc:9000"), 1);
  EXPECT_EQ(count_calls("bind udp 0.0.0.0:9000"), 2);
  EXPECT_EQ(count_calls("bind udp 0.0.0.0:9001"), 1);
  EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9000"), 1);
  EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9002"), 1);
  EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9003"), 1);
  EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9004"), 1);

  // The probe was answered once; the limit admitted 16, then one more after a worker
  // ended; the failed thread start gave its count back (two workers were ended by hand).
  EXPECT_EQ(net_.replies, std::vector<std::string>{"QUILL_NEST!"});
  EXPECT_EQ(sys_.threads, 17);
  EXPECT_EQ(session_counter().load(), 15);

  // Left open at the end: exactly the current TCP and UDP sockets and the 17 connections
  // handed to workers; refused ones and replaced listeners were closed.
  std::vector<std::string> bound;
  for (const auto& [s, what] : net_.bound) bound.push_back(what);
  EXPECT_EQ(bound, (std::vector<std::string>{"tcp 127.0.0.1:9004", "udp 0.0.0.0:9004"}));
  EXPECT_EQ(net_.open_count(), 2 + 17);

  // Waits include the UDP socket whenever it is open.
  for (int n : net_.waited_with) EXPECT_EQ(n, 2);
  EXPECT_EQ(count_calls("startup"), 1);
}

}  // namespace
}  // namespace qn
