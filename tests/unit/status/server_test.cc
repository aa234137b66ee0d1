#include "status/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "board/board.h"
#include "config/check.h"
#include "platform/platform.h"
#include "status/json.h"
#include "support/fault_platform.h"
#include "support/socket_pair.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using Clock = std::chrono::steady_clock;

struct Exchange {
  std::string reply;
  double seconds = 0;
};

// Serves one connection on a real loopback pair while talk() plays the browser, and
// returns everything the server sent before it closed.
Exchange exchange(Board& board, const std::function<void(Socket)>& talk) {
  test::SocketPair p = test::make_socket_pair();
  EXPECT_TRUE(p.server.valid());
  const auto start = Clock::now();
  std::thread server([&] { serve_status_connection(board, p.server); });
  talk(p.client);
  Exchange e;
  e.reply = test::read_to_end(p.client);
  server.join();
  e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  os_platform().net->net_close(p.client);
  return e;
}

class StatusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    status_note_status_port(*board_, 8738);
    status_note_listening(*board_, "127.0.0.1", 8737);
  }

  std::shared_ptr<Board> board_ = std::make_shared<Board>();
};

TEST_F(StatusServer, AnswersEachPathOrDropsTheRequest) {
  struct Row {
    const char* name;
    std::string request;
    std::string reply_starts;  // empty: the connection is dropped without a reply
    std::string body_holds;
  } rows[] = {
      // clang-format off
      {"the data", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:8738\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "\"listen_ip\":\"127.0.0.1\",\"port\":8737"},
      {"the page", "GET / HTTP/1.1\r\nHost: localhost:8738\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", "\"status_port\":8738"},
      {"the icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content\r\n", ""},
      {"another path", "GET /sendling.apk HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", ""},
      {"another method", "DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", ""},
      {"a foreign host name", "GET /status.json HTTP/1.1\r\nHost: example.com:8738\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n", ""},
      {"not HTTP", "HELLO abc 00\n\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {"a head that never ends", "GET / HTTP/1.1\r\n" + std::string(1 << 20, 'a'), "", ""},
      {"closed before the blank line", "GET / HTTP/1.1\r\n", "", ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Exchange e = exchange(*board_, [&](Socket c) { test::send_and_close(c, r.request); });
    if (r.reply_starts.empty()) {
      EXPECT_EQ(e.reply, "");
    } else {
      EXPECT_EQ(e.reply.substr(0, r.reply_starts.size()), r.reply_starts);
      EXPECT_NE(e.reply.find("\r\nConnection: close\r\n"), std::string::npos);
      EXPECT_NE(e.reply.find(r.body_holds, e.reply.find("\r\n\r\n")), std::string::npos);
    }
  }
}

// What check-config says of a configuration reaches the page and the data escaped, and no
// key does: neither the weak one a finding is about nor the others of the file.
TEST_F(StatusServer, ConfigFindingsShowEscapedAndNoKey) {
  const std::string weak = "Kq7<b>w</b>";
  const std::string strong = "Zr4-strong-and-long-enough-key";
  const std::string text =
      "folder = /srv/photos\n<i>colour</i> = red\n[phone pixel]\nid = a1\nkey = " + weak +
      "\n[phone tab]\nid = b2\nkey = " + strong + "\nkey = " + strong + "x\n";
  std::vector<std::string> notes;
  for (const ConfigFinding& f : check_config(text)) {
    notes.push_back(f.line > 0 ? "line " + std::to_string(f.line) + ": " + f.text : f.text);
  }
  ASSERT_GE(notes.size(), 3u) << "an unknown setting, a weak key, a key set twice";
  status_note_config_findings(*board_, notes);
  struct Row {
    const char* name;
    std::string request;
  } rows[] = {
      {"the data", "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:8738\r\n\r\n"},
      {"the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8738\r\n\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Exchange e = exchange(*board_, [&](Socket c) { test::send_and_close(c, r.request); });
    ASSERT_EQ(e.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.reply.substr(0, 80);
    EXPECT_NE(e.reply.find(R"(line 2: unknown key \"\u003ci\u003ecolour\u003c/i\u003e\")"),
              std::string::npos);
    EXPECT_NE(e.reply.find("line 5: the key of phone pixel has 11 characters"), std::string::npos);
    EXPECT_EQ(e.reply.find("<i>colour"), std::string::npos) << "unescaped";
    for (const std::string& key : {weak, json_string(weak), std::string("Kq7"), strong}) {
      EXPECT_EQ(e.reply.find(key), std::string::npos) << key;
    }
  }
}

TEST_F(StatusServer, ASlowOrSilentClientGetsOnlyTheDeadline) {
  struct Row {
    const char* name;
    int byte_every_ms;  // 0: sends nothing at all
  } rows[] = {{"trickles a byte at a time", 200}, {"connects and says nothing", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Exchange e = exchange(*board_, [&](Socket c) {
      Net& net = *os_platform().net;
      const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
      if (r.byte_every_ms > 0) net.net_send(c, head.data(), head.size());
      // Keeps going for far longer than the deadline, until the server closes.
      const auto give_up = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < give_up) {
        Socket socks[1] = {c};
        bool ready[1] = {false};
        const int wait = r.byte_every_ms > 0 ? r.byte_every_ms : 200;
        if (net.net_wait_readable(socks, wait, ready) > 0) break;  // closed by the server
        if (r.byte_every_ms > 0 && net.net_send(c, "a", 1) <= 0) break;
      }
    });
    EXPECT_EQ(e.reply, "");
    EXPECT_LT(e.seconds, 12.0) << "held past its deadline of " << kStatusRequestMs << " ms";
  }
}

// A connection handed to the page threads as the listener hands one over; the client side
// gives up reading after a while, so a fault shows as a failure, not a hang.
Socket connect_to_page(PageServer& page) {
  test::SocketPair p = test::make_socket_pair();
  if (!p.server.valid()) return Socket{};
  os_platform().net->net_set_timeouts(p.client, 20000);
  page.take(p.server);
  return p.client;
}

bool closed_by_server(Socket c, int wait_ms) {
  Socket socks[1] = {c};
  bool ready[1] = {false};
  return os_platform().net->net_wait_readable(socks, wait_ms, ready) > 0;
}

// What a browser gets for /status.json through the page threads, and how long it took.
Exchange fetch_through_page(PageServer& page) {
  const auto start = Clock::now();
  Exchange e;
  Socket c = connect_to_page(page);
  EXPECT_TRUE(c.valid());
  if (!c.valid()) return e;
  test::send_and_close(c, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:8738\r\n\r\n");
  e.reply = test::read_to_end(c);
  e.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  os_platform().net->net_close(c);
  return e;
}

void expect_data(const Exchange& e) {
  EXPECT_EQ(e.reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(e.reply.find("\"listen_ip\":\"127.0.0.1\""), std::string::npos);
}

// Eight local clients that each hold the page as long as they can: trickling a byte now and
// then, saying nothing, or giving up early, and coming back the moment they are closed.
// A browser asking all along is answered every time, and never has to wait out their
// deadlines (which were all it got when one thread read one request at a time).
TEST_F(StatusServer, TricklingClientsDoNotKeepABrowserOut) {
  PageServer page(board_);
  ASSERT_TRUE(page.start());
  enum class Kind { trickles, silent, gives_up };
  const Kind kinds[] = {Kind::trickles, Kind::silent, Kind::trickles, Kind::gives_up,
                        Kind::trickles, Kind::silent, Kind::trickles, Kind::gives_up};
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      Net& net = *os_platform().net;
      // Started apart, so their deadlines do not all fall at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(120 * i));
      while (!stop) {
        Socket c = connect_to_page(page);
        if (!c.valid()) continue;
        ++connections;
        const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
        if (kinds[i] != Kind::silent) net.net_send(c, head.data(), head.size());
        const auto give_up = Clock::now() + std::chrono::milliseconds(1500);
        while (!stop && !closed_by_server(c, 300)) {
          if (kinds[i] == Kind::gives_up && Clock::now() > give_up) break;
          if (kinds[i] == Kind::trickles && net.net_send(c, "a", 1) <= 0) break;
        }
        net.net_close(c);
      }
    });
  }
  while (connections < 8) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Long enough that every client was closed at its deadline and came back at least once.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("fetch " + std::to_string(i));
    const Exchange e = fetch_through_page(page);
    expect_data(e);
    EXPECT_LT(e.seconds, kStatusRequestMs / 1000.0) << "waited for a slow client's deadline";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_GT(connections, 8) << "the slow clients were never closed and never came back";
}

// When the page reads as many heads as it takes, a newcomer closes the oldest of them: the
// clients that came before cannot shut the page for the one that comes after.
TEST_F(StatusServer, AFullPageClosesItsOldestConnectionForTheNewcomer) {
  PageServer page(board_);
  ASSERT_TRUE(page.start());
  std::vector<Socket> silent;
  for (int i = 0; i < kStatusOpenMax; ++i) {
    silent.push_back(connect_to_page(page));
    ASSERT_TRUE(silent.back().valid());
    // The page thread takes each up before the next comes, so none is closed for a full
    // handoff queue however slowly the page thread runs here.
    for (int waited = 0; page.waiting() > 0 && waited < 2000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  expect_data(fetch_through_page(page));
  EXPECT_TRUE(closed_by_server(silent.front(), 1000)) << "the oldest is closed";
  for (std::size_t i = 1; i < silent.size(); ++i) {
    EXPECT_FALSE(closed_by_server(silent[i], 0)) << "connection " << i << " is not the oldest";
  }
  for (Socket c : silent) os_platform().net->net_close(c);
}

// A connection that says nothing is waited on until its deadline in one wait, not looked at
// over and over; a newcomer still ends that wait at once and is answered.
TEST_F(StatusServer, AHeldConnectionIsWaitedOnNotPolledAndANewcomerWakesThePage) {
  // The page is stopped and joined before the double it runs on goes.
  test::FaultPlatform counted;
  ScopedPlatform use(counted.platform());
  PageServer page(board_);
  ASSERT_TRUE(page.start());
  Socket silent = connect_to_page(page);
  ASSERT_TRUE(silent.valid());
  const int before = counted.calls(test::Op::net_wait_readable);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int waits = counted.calls(test::Op::net_wait_readable) - before;
  const Exchange e = fetch_through_page(page);
  expect_data(e);
  EXPECT_LT(e.seconds, kStatusRequestMs / 2000.0) << "the newcomer waited for the silent one";
  EXPECT_FALSE(closed_by_server(silent, 0)) << "closed before its deadline";
  EXPECT_TRUE(closed_by_server(silent, 2 * kStatusRequestMs)) << "kept past its deadline";
  os_platform().net->net_close(silent);
  EXPECT_GT(counted.calls(test::Op::net_wait_readable), 0) << "the page ran on the double";
  EXPECT_LE(waits, 3) << "the held connection was polled";
}

// A stop wakes the page thread out of its wait on a held connection, waits until it and
// the answer threads have gone (the double counts their last wait before the stop
// returns), closes what they held, and is for good.
TEST_F(StatusServer, AStopEndsAndJoinsThePageThreads) {
  test::FaultPlatform counted;
  ScopedPlatform use(counted.platform());
  PageServer page(board_);
  ASSERT_TRUE(page.start());
  Socket silent = connect_to_page(page);
  ASSERT_TRUE(silent.valid());
  expect_data(fetch_through_page(page));  // the page thread runs and waits on the silent one
  const auto start = Clock::now();
  page.stop();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(took, kStatusRequestMs / 2000.0) << "the stop waited out a request's deadline";
  const int waits = counted.calls(test::Op::net_wait_readable);
  EXPECT_TRUE(closed_by_server(silent, 0)) << "the held connection was left open";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(counted.calls(test::Op::net_wait_readable), waits) << "a page thread goes on";
  EXPECT_FALSE(page.start());
  Socket late = connect_to_page(page);
  EXPECT_TRUE(closed_by_server(late, 1000)) << "taken after the stop";
  os_platform().net->net_close(late);
  os_platform().net->net_close(silent);
}

// A system that gives no wake-up leaves the page slower to see a newcomer, never deaf to
// one: a browser behind a silent connection is still answered well before its deadline.
TEST_F(StatusServer, WithoutAWakeUpANewcomerIsStillAnswered) {
  test::FaultPlatform unwakeable;
  unwakeable.arm(test::Op::net_wake_open, test::Fault{});
  ScopedPlatform use(unwakeable.platform());
  PageServer page(board_);
  ASSERT_TRUE(page.start());
  Socket silent = connect_to_page(page);
  ASSERT_TRUE(silent.valid());
  const Exchange e = fetch_through_page(page);
  expect_data(e);
  EXPECT_LT(e.seconds, kStatusRequestMs / 2000.0) << "the newcomer waited for the silent one";
  os_platform().net->net_close(silent);
  EXPECT_EQ(unwakeable.hits(test::Op::net_wake_open), 1) << "the page ran on the double";
}

TEST_F(StatusServer, ViewCountsListLinesAndPartialFiles) {
  test::TempDir dir;
  HostDirs d;
  d.data_dir = dir.path();
  d.config_path = dir.join("quill_nest.cfg");
  set_host_dirs(d);
  const std::string folder = dir.join("rx");
  ASSERT_TRUE(test::make_dirs_for_test(test::join_path(folder, "a/.partial/sub")));
  ASSERT_TRUE(test::write_file(test::join_path(folder, "a/.partial/p1"), std::string(10, 'x')));
  ASSERT_TRUE(test::write_file(test::join_path(folder, "a/.partial/p2"), std::string(20, 'x')));
  const std::string list = dir.join("state/a.txt");
  ASSERT_TRUE(test::make_dirs_for_test(dir.join("state")));
  ASSERT_TRUE(test::write_file(list, "1 1 aa\n2 2 bb\n3 3 cc\n"));
  // Two sections of one name share a folder and a list: one row.
  status_note_config(*board_, folder, {"a", "b", "a"});
  status_note_saved(*board_, "a", "x.jpg", 5, false);

  auto phone = [](const StatusView& v, const std::string& name) {
    for (const StatusPhoneView& p : v.phones) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no row for " << name;
    return StatusPhoneView{};
  };

  StatusView v = build_status_view(*board_);
  ASSERT_EQ(v.phones.size(), 2u);
  EXPECT_EQ(v.folder, folder);
  EXPECT_TRUE(v.free_bytes.has_value());
  EXPECT_EQ(phone(v, "a").received_total, 3);
  EXPECT_EQ(phone(v, "a").received_24h, 1);
  EXPECT_EQ(phone(v, "a").partial_files, 2) << "the folder inside is not a partial file";
  EXPECT_EQ(phone(v, "a").partial_bytes, 30);
  EXPECT_EQ(phone(v, "b").received_total, 0) << "no list yet";
  EXPECT_EQ(phone(v, "b").partial_files, 0);

  // Appended lines are counted on top; a list that shrank is counted afresh.
  ASSERT_TRUE(test::write_file(list, "1 1 aa\n2 2 bb\n3 3 cc\n4 4 dd\n5 5 ee"));
  EXPECT_EQ(phone(build_status_view(*board_), "a").received_total, 4)
      << "an unended line is not counted";
  ASSERT_TRUE(test::write_file(list, "9 9 zz\n"));
  EXPECT_EQ(phone(build_status_view(*board_), "a").received_total, 1);
}

// What the listener and discovery noted reaches the view's hints and networks: the latest
// probe's sender names the loopback listen_ip as the cause, a Public network stands first,
// and the page's one text holds every hint as a sentence.
TEST_F(StatusServer, ViewNamesTheCauseFromWhatTheBoardHolds) {
  status_note_listening(*board_, "127.0.0.1", 8737);
  status_note_config(*board_, "", {"a"});
  status_note_probe(*board_, "10.0.0.5");
  StatusView v = build_status_view(*board_);
  ASSERT_EQ(v.reach_hints.size(), 1u);
  EXPECT_EQ(v.reach_hints[0].cause, ReachCause::listen_loopback);
  EXPECT_NE(v.reach_hint.find("a discovery probe came from 10.0.0.5"), std::string::npos)
      << v.reach_hint;

  status_note_networks(
      *board_, {{"Home", NetCategory::public_net}, {"Lab", NetCategory::private_net}}, false);
  v = build_status_view(*board_);
  ASSERT_EQ(v.reach_hints.size(), 2u);
  EXPECT_EQ(v.reach_hints[0].cause, ReachCause::public_network);
  EXPECT_EQ(v.reach_hint, v.reach_hints[0].text + ". " + v.reach_hints[1].text);
  EXPECT_EQ(v.networks.size(), 2u);
  const std::string json = status_json(v);
  EXPECT_NE(json.find(R"({"name":"Home","category":"public"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("cause":"public_network")"), std::string::npos) << json;

  // Allowed there: the network is still listed, the hint goes.
  status_note_networks(*board_, {{"Home", NetCategory::public_net}}, true);
  v = build_status_view(*board_);
  ASSERT_EQ(v.reach_hints.size(), 1u);
  EXPECT_EQ(v.reach_hints[0].cause, ReachCause::listen_loopback);
}

}  // namespace
}  // namespace qn
