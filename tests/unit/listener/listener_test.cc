#include "listener/listener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/system_events.h"
#include "board/board.h"
#include "listener/discovery.h"
#include "session/handshake.h"
#include "unit/listener/scripted_platform.h"

namespace qn {
namespace {

using test::TempDir;

TEST_F(Listener, DiscoveryAnswersOnlyTheExactProbe) {
  struct Row {
    std::string datagram;
    bool answered;
  } rows[] = {
      // clang-format off
      {"QUILL_NEST?", true},
      {"QUILL_NEST?\n", false},
      {"quill_nest?", false},
      {"QUILL_NEST", false},
      {"QUILL_NEST!", false},
      {"", false},
      {std::string("QUILL_NEST?\0", 12), false},
      {"QUILL_NEST?" + std::string(89, 'x'), false},  // over 64 bytes: reported as an error
  };
  // clang-format on
  Board board;
  std::uint64_t answered = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.datagram));
    net_.replies.clear();
    net_.reply_to.clear();
    net_.datagram = r.datagram;
    serve_discovery(Socket{7}, board);
    EXPECT_EQ(net_.recv_caps.back(), kDatagramBuffer);
    if (r.answered) {
      EXPECT_EQ(net_.replies, std::vector<std::string>{"QUILL_NEST!"});
      EXPECT_EQ(net_.reply_to, std::vector<std::string>{"peer"});
      ++answered;
    } else {
      EXPECT_TRUE(net_.replies.empty());
    }
    EXPECT_EQ(status_snapshot(board).probes, answered) << "the board counts answered probes";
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
      // clang-format off
      {"stream", SockKind::stream, "127.0.0.1", false, false, true, 1},
      {"datagram never listens", SockKind::datagram, "0.0.0.0", false, false, true, 0},
      {"no socket", SockKind::stream, "127.0.0.1", true, false, false, 0},
      {"host name", SockKind::stream, "localhost", false, false, false, 0},
      {"listen fails", SockKind::stream, "127.0.0.1", false, true, false, 1},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    net_ = ScriptedNet{};
    net_.fail_socket = r.fail_socket;
    net_.fail_listen = r.fail_listen;
    Socket s = open_listener(r.kind, r.ip, 8737);
    EXPECT_EQ(s.valid(), r.ok);
    EXPECT_EQ(net_.open_count(), r.ok ? 1 : 0);
    EXPECT_EQ(count_calls("listen " + std::to_string(kListenBacklog)), r.listens);
  }
}

// The whole life of one server.
TEST_F(Listener, RunServerLifecycle) {
  auto good = [](int port) {
    return "listen_ip = 127.0.0.1\nport = " + std::to_string(port) +
           "\nfolder = /in\n[phone a]\nid = 1\nkey = k\n";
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
  net_.wakes.push_back({.advance_ms = 0, .tcp = true, .before = [&] { sessions().fetch_sub(1); }});
  net_.wakes.push_back({.advance_ms = 0, .tcp = true, .before = [&] {
                          sessions().fetch_sub(1);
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
                          EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9002"), 0)
                              << "reloaded at 3000 ms";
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
  // After the last scripted wake-up the next wait asks for a stop, which is logged.
  expected_log.push_back("quill_nest stopped");

  set_system_events(true);
  server_->run();
  set_system_events(false);

  EXPECT_TRUE(server_->stop_requested());
  EXPECT_FALSE(stop_requested()) << "the process's flag is not this server's";
  EXPECT_EQ(log(), expected_log);
  // The system's log: each run of failures once (the second address of the first run is
  // within its hour), and the bind that ends it.
  const std::string keeps_trying =
      " (is the port in use, or the address not this PC's?); phones cannot connect, and the "
      "service keeps trying";
  EXPECT_EQ(sys_.events, (std::vector<std::string>{
                             "3 error cannot listen on my-pc:9000" + keeps_trying,
                             "4 info listening again on 127.0.0.1:9000",
                             "3 error cannot listen on 127.0.0.1:9003" + keeps_trying,
                             "4 info listening again on 127.0.0.1:9004",
                         }));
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
  EXPECT_EQ(sessions().load(), 15);

  // Left open at the end: exactly the current TCP and UDP sockets and the 17 connections
  // handed to workers; refused ones and replaced listeners were closed.
  std::vector<std::string> bound;
  for (const auto& [s, what] : net_.bound) bound.push_back(what);
  EXPECT_EQ(bound, (std::vector<std::string>{"tcp 127.0.0.1:9004", "udp 0.0.0.0:9004"}));
  EXPECT_EQ(net_.open_count(), 2 + 17);

  // Waits include the UDP socket whenever it is open.
  for (int n : net_.waited_with) EXPECT_EQ(n, 2);
  EXPECT_EQ(count_calls("startup"), 1);

  // The service manager's line followed each state the loop went on in; the connections
  // changed nothing there, since their workers never ran.
  EXPECT_EQ(fault_.paths(test::Op::svc_report_status),
            (std::vector<std::string>{
                std::string("waiting for the configuration ").append(host_dirs().config_path),
                "cannot listen on my-pc:9000, retrying",
                "cannot listen on my-pc.lan:9001, retrying",
                "listening on 127.0.0.1:9000, 0 phones connected, 0 uploads",
                "listening on 127.0.0.1:9002, 0 phones connected, 0 uploads",
                "cannot listen on 127.0.0.1:9003, retrying",
                "listening on 127.0.0.1:9004, 0 phones connected, 0 uploads",
            }));
}

// A failure that goes on is reported at once, then once for each whole hour it lasts; a gap
// between failures never makes up for missed hours with a burst.
TEST(LastingFailure, ReportsAtOnceThenOnceAnHour) {
  constexpr std::uint64_t t0 = 10'000'000, h = kLastingFailureReportMs;
  struct Step {
    std::uint64_t at;
    std::optional<std::uint64_t> hours;  // what is reported, nothing: no entry
  } steps[] = {
      // clang-format off
      {t0, 0}, {t0 + 2000, std::nullopt}, {t0 + h - 1, std::nullopt}, {t0 + h, 1},
      {t0 + h + 2000, std::nullopt}, {t0 + 3 * h + 5, 3}, {t0 + 4 * h - 1, std::nullopt},
      {t0 + 4 * h, 4},
      // clang-format on
  };
  LastingFailure f;
  EXPECT_FALSE(f.ended()) << "nothing failed yet";
  for (const Step& s : steps) EXPECT_EQ(f.failed(s.at), s.hours) << "at " << s.at - t0;
  EXPECT_TRUE(f.ended());
  EXPECT_FALSE(f.ended());
  EXPECT_EQ(f.failed(t0 + 10 * h), std::optional<std::uint64_t>(0)) << "a new failure";
}

}  // namespace
}  // namespace qn
