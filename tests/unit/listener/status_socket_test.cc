// The status page's socket in the listener loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "listener/listener.h"
#include "status/server.h"
#include "unit/listener/scripted_platform.h"

namespace qn {
namespace {

TEST_F(Listener, StatusSocketLifecycle) {
  cfg_prefix_.clear();
  auto cfg = [](int port, const std::string& status) {
    return "listen_ip = 0.0.0.0\nport = " + std::to_string(port) + "\nfolder = /in\n" + status +
           "[phone a]\nid = 1\nkey = k\n";
  };

  // Start: the default port, phone port + 1, on the loopback address only, with no log line.
  write_cfg(cfg(9000, ""));
  net_.status_port = 9001;
  std::vector<std::string> expected_log = {
      "listening on 0.0.0.0:9000, folder /in, 1 phone(s) in cfg"};

  // Five page connections at once: four wait for the page thread, the fifth is closed.
  for (int i = 0; i < 5; ++i) net_.wakes.push_back({.advance_ms = 0, .status = true});
  net_.wakes.push_back({.advance_ms = 0, .before = [&] {
                          EXPECT_EQ(status_served_port(*server_->board()), 9001);
                          EXPECT_EQ(net_.open_count(), 3 + kStatusQueueMax);
                        }});

  // A taken status port: one line, no rebind of the phone listener, silent retries at the
  // following reloads, then a silent bind once the port is free.
  net_.wakes.push_back({.advance_ms = 3001, .before = [&] {
                          net_.busy_tcp_port = 9005;
                          net_.status_port = 9005;
                          write_cfg(cfg(9000, "status_port = 9005\n"));
                        }});
  expected_log.push_back("status page not available: 127.0.0.1:9005 is in use");
  net_.wakes.push_back({.advance_ms = 3001});
  net_.wakes.push_back({.advance_ms = 3001, .before = [&] {
                          EXPECT_EQ(status_served_port(*server_->board()), 0);
                          net_.busy_tcp_port = -1;
                        }});
  net_.wakes.push_back({.advance_ms = 0, .status = true, .before = [&] {
                          EXPECT_EQ(status_served_port(*server_->board()), 9005);
                        }});

  // 0 turns it off at the next reload.
  net_.wakes.push_back(
      {.advance_ms = 3001, .before = [&] { write_cfg(cfg(9000, "status_port = 0\n")); }});
  net_.wakes.push_back(
      {.advance_ms = 0, .before = [&] { EXPECT_EQ(status_served_port(*server_->board()), 0); }});

  // A new phone port rebinds everything; the status socket follows to its new default.
  net_.wakes.push_back({.advance_ms = 3001, .before = [&] {
                          net_.status_port = 9011;
                          write_cfg(cfg(9010, ""));
                        }});
  expected_log.push_back("listening on 0.0.0.0:9010, folder /in, 1 phone(s) in cfg");
  expected_log.push_back("quill_nest stopped");
  // Open at the loop's end: the two phone sockets, the status socket and the queued
  // connections.
  net_.wakes.push_back({.advance_ms = 0, .before = [&] {
                          EXPECT_EQ(status_served_port(*server_->board()), 9011);
                          EXPECT_EQ(net_.open_count(), 3 + kStatusQueueMax);
                        }});

  server_->run();

  EXPECT_EQ(log(), expected_log);
  EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9001"), 1);
  EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9005"), 3) << "failed, retried silently, bound";
  EXPECT_EQ(count_calls("bind tcp 127.0.0.1:9011"), 1);
  // The status socket is let go before the phone listener binds anew.
  const auto at = [&](const std::string& c) {
    return std::find(net_.calls.begin(), net_.calls.end(), c) - net_.calls.begin();
  };
  EXPECT_LT(at("bind tcp 0.0.0.0:9010"), at("bind tcp 127.0.0.1:9011"));

  // One page thread for the whole run, however often the socket was bound.
  EXPECT_EQ(sys_.threads, 1);
  // Once run has returned the page's queue is closed (its thread never ran here); the
  // listening sockets stay open until the server goes.
  std::vector<std::string> bound;
  for (const auto& [s, what] : net_.bound) bound.push_back(what);
  EXPECT_EQ(bound, (std::vector<std::string>{"tcp 0.0.0.0:9010", "udp 0.0.0.0:9010",
                                             "tcp 127.0.0.1:9011"}));
  EXPECT_EQ(net_.open_count(), 3);
  server_.reset();
  EXPECT_EQ(net_.open_count(), 0);
}

}  // namespace
}  // namespace qn
