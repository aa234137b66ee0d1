// Whole servers in this process, on 127.0.0.1, with real sockets and sessions but a clock
// the test moves: the stranger's deadline, evictions, penalties, key-guess throttling,
// reloads and discovery, each a matter of milliseconds. Several servers come and go here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "board/board.h"
#include "listener/listener.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "wire/digest.h"
#include "wire/protocol.h"

namespace qn {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// Time moves only when the test says so. A wait on sockets returns within a couple of real
// milliseconds whatever it asked for, so every loop that waits for a deadline looks at the
// clock again at once; a sleep takes a real millisecond.
class FakeClockSys : public ForwardingSys {
 public:
  FakeClockSys() : ForwardingSys(*os_platform().sys) {}
  std::uint64_t sys_tick_ms() noexcept override { return now.load(); }
  void sys_sleep_ms(int) noexcept override { std::this_thread::sleep_for(1ms); }
  // Each test starts a day after the one before: the limits on lines about peers are the
  // process's, and a new day finds none of an earlier test's budget used.
  void next_day() { now += 24 * 3600'000ULL; }
  std::atomic<std::uint64_t> now{50'000'000};
};

class FakeClockNet : public ForwardingNet {
 public:
  FakeClockNet() : ForwardingNet(*os_platform().net) {}
  int net_wait_readable(std::span<const Socket> socks, int timeout_ms,
                        std::span<bool> ready) noexcept override {
    if (timeout_ms > kRealWaitMs || timeout_ms < 0) timeout_ms = kRealWaitMs;
    return target().net_wait_readable(socks, timeout_ms, ready);
  }
  static constexpr int kRealWaitMs = 2;
};

// Polls cond in real time; false when it never held within limit.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The test's side of one TCP connection, on the OS layer itself, with real time-outs.
class Client {
 public:
  // From source, one of the loopback addresses, to 127.0.0.1:port.
  Client(int port, const std::string& source = "127.0.0.1") {
    s_ = net().net_socket(SockKind::stream);
    if (!s_.valid()) return;
    if (!net().net_bind(s_, source, 0).ok() || !net().net_connect(s_, "127.0.0.1", port).ok()) {
      net().net_close(s_);
      s_ = Socket{};
      return;
    }
    net().net_set_timeouts(s_, 5000);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool valid() const { return s_.valid(); }
  void close() {
    if (s_.valid()) net().net_close(s_);
    s_ = Socket{};
  }
  bool send(std::string_view text) {
    return net().net_send(s_, text.data(), text.size()) == static_cast<long>(text.size());
  }
  // One line without its LF; nothing when the server closed first or sent none in time.
  std::optional<std::string> line() {
    std::string got;
    char c = 0;
    while (net().net_recv(s_, &c, 1, false) == 1) {
      if (c == '\n') return got;
      got += c;
    }
    return std::nullopt;
  }
  // True once the server has closed its side, within wait_ms of real time.
  bool closed_by_server(int wait_ms = 5000) {
    const Socket socks[1] = {s_};
    bool ready[1] = {false};
    if (net().net_wait_readable(socks, wait_ms, ready) <= 0) return false;
    char c = 0;
    return net().net_recv(s_, &c, 1, true) <= 0;
  }

  // HELLO, AUTH with the proof under key, and the OK checked; the session key on success.
  std::optional<Digest> login(const std::string& id, const std::string& key) {
    const std::string client_nonce(32, 'a');
    if (!send(hello_line(id, client_nonce))) return std::nullopt;
    const std::optional<std::string> nonce = line();
    if (!nonce || nonce->rfind("NONCE ", 0) != 0) return std::nullopt;
    const std::string server_nonce = nonce->substr(6);
    const HandshakeValues v{id, server_nonce, client_nonce};
    KeyedDigest phone_key(key.data(), key.size());
    SignedText text;
    char proof[65];
    phone_key.hex(text.client_proof(v), proof);
    if (!send(auth_line(std::string_view(proof, 64)))) return std::nullopt;
    const std::optional<std::string> ok = line();
    char server_proof[65];
    phone_key.hex(text.server_proof(v), server_proof);
    if (!ok || *ok != "OK " + std::string(server_proof, 64)) return std::nullopt;
    return phone_key.digest(text.session_key(v));
  }

  // A signed HAS, and the reply's first word.
  std::optional<std::string> has(const Digest& session, const std::string& name_hex) {
    KeyedDigest signer(session.data(), session.size());
    std::string out;
    append_command_line(out, "HAS", signer, "1", "5", "1700000000", name_hex);
    if (!send(out)) return std::nullopt;
    std::optional<std::string> reply = line();
    if (reply) reply = reply->substr(0, reply->find(' '));
    return reply;
  }

 private:
  static Net& net() { return *os_platform().net; }
  Socket s_;
};

// A port free on 127.0.0.1 for TCP and on every address for UDP, a moment ago.
int free_port() {
  Net& net = *os_platform().net;
  for (int attempt = 0; attempt < 20; ++attempt) {
    Socket t = net.net_socket(SockKind::stream);
    int port = -1;
    if (net.net_bind(t, "127.0.0.1", 0).ok()) port = net.net_local_port(t);
    Socket u = net.net_socket(SockKind::datagram);
    const bool udp_free = port > 0 && net.net_bind(u, "0.0.0.0", port).ok();
    net.net_close(t);
    net.net_close(u);
    if (udp_free) return port;
  }
  return -1;
}

// One probe to 127.0.0.1:port and the reply, if one came within wait_ms.
std::optional<std::string> probe(int port, int wait_ms = 2000) {
  Net& net = *os_platform().net;
  Socket u = net.net_socket(SockKind::datagram);
  std::optional<std::string> reply;
  if (net.net_bind(u, "127.0.0.1", 0).ok() && net.net_connect(u, "127.0.0.1", port).ok()) {
    net.net_send(u, kProbe.data(), kProbe.size());
    const Socket socks[1] = {u};
    bool ready[1] = {false};
    char buf[64];
    if (net.net_wait_readable(socks, wait_ms, ready) > 0) {
      const long n = net.net_recv(u, buf, sizeof buf, false);
      if (n >= 0) reply = std::string(buf, static_cast<std::size_t>(n));
    }
  }
  net.net_close(u);
  return reply;
}

// A server of the test's own on a thread, over the fake clock, with one phone configured.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.next_day();
    Platform p = os_platform();
    p.net = &net_;
    p.sys = &sys_;
    scoped_.emplace(p);
    HostDirs d;
    d.program_dir = dir_.path();
    d.data_dir = dir_.path();
    d.config_path = dir_.join("quill_nest.cfg");
    set_host_dirs(d);
    os_platform().net->net_startup();  // the clients' sockets come before the server's start
    port_ = free_port();
    ASSERT_GT(port_, 0);
    write_cfg(port_);
  }
  void TearDown() override {
    for (auto& [server, thread] : servers_) {
      if (server) server->request_stop();
      thread.join();
    }
    // Every worker has ended (the clients are closed by now) before the platform goes; its
    // last log line follows its leaving the table.
    for (auto& [server, thread] : servers_) {
      if (!server) continue;
      EXPECT_TRUE(eventually([&] { return server->admission()->counter().load() == 0; }))
          << "a session never ended";
    }
    std::this_thread::sleep_for(20ms);
    servers_.clear();
    scoped_.reset();
  }

  // Written beside and moved into place, so that a server reading it meanwhile (a retry
  // reads it every real millisecond here) finds the old text or the new, never half.
  void write_cfg(int port, const std::string& extra = "", const std::string& ip = "127.0.0.1") {
    write_whole(host_dirs().config_path, "listen_ip = " + ip + "\nport = " + std::to_string(port) +
                                             "\nstatus_port = 0\nfolder = " + dir_.join("rx") +
                                             "\n" + extra +
                                             "[phone alpha]\nid = alpha1\nkey = alphakey\n");
  }
  static void write_whole(const std::string& path, const std::string& text) {
    const std::string next = path + ".next";
    ASSERT_TRUE(test::write_file(next, text));
    std::error_code ec;
    // A reader holding the file open may keep the move from replacing it for a moment.
    ASSERT_TRUE(eventually([&] {
      std::filesystem::rename(test::to_fs_path(next), test::to_fs_path(path), ec);
      return !ec;
    })) << ec.message();
  }

  // Starts a server and, unless told not to, waits for its listening line.
  Server& start(ServerTiming timing = {}, bool listening = true) {
    auto server = std::make_unique<Server>(timing);
    Server& s = *server;
    servers_.emplace_back(std::move(server), std::thread([&s] { s.run(); }));
    if (listening) {
      EXPECT_TRUE(wait_log("listening on 127.0.0.1:" + std::to_string(port_)));
    }
    return s;
  }

  void advance(std::uint64_t ms) { sys_.now += ms; }

  std::string log_text() { return test::read_file(dir_.join("quill_nest.log")).value_or(""); }
  int log_count(const std::string& text) {
    const std::string log = log_text();
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool wait_log(const std::string& text, int count = 1) {
    return eventually([&] { return log_count(text) >= count; });
  }
  // Until the server's table holds n live sessions.
  static bool sessions_are(Server& s, int n) {
    return eventually([&] { return s.admission()->counter().load() == n; });
  }

  TempDir dir_;
  // For the process: a worker that a test's server left behind may read the clock (or wait)
  // a moment after the test, as the last act of its teardown.
  static inline FakeClockNet& net_ = *new FakeClockNet;
  static inline FakeClockSys& sys_ = *new FakeClockSys;
  std::optional<ScopedPlatform> scoped_;
  std::vector<std::pair<std::unique_ptr<Server>, std::thread>> servers_;
  int port_ = -1;
};

// A stranger is closed at its deadline however it trickles, and counted; a phone that
// takes its time within the deadline gets in and keeps its session past it.
TEST_F(InProcess, AStrangerHasTenSecondsAndASlowPhoneGetsIn) {
  Server& server = start();
  Client trickler(port_);
  Client slow(port_);
  ASSERT_TRUE(trickler.valid() && slow.valid());
  ASSERT_TRUE(sessions_are(server, 2));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(trickler.send("H"));
    advance(2000);
  }
  auto session = slow.login("alpha1", "alphakey");  // 8 s after its connect
  ASSERT_TRUE(session);
  advance(kStrangerDeadlineMs - 8000 - 1);
  EXPECT_FALSE(trickler.closed_by_server(50)) << "closed before its deadline";
  advance(1);
  EXPECT_TRUE(trickler.closed_by_server()) << "kept past its deadline";
  EXPECT_TRUE(wait_log("closed 127.0.0.1: no handshake within 10 s"));
  // Authenticated, the phone keeps the 60-s time-outs: past the deadline it goes on.
  advance(1500);
  EXPECT_EQ(slow.has(*session, "6c6174652e6a7067"), std::optional<std::string>("MISSING"));
  EXPECT_EQ(log_count("refused 127.0.0.1"), 0);
  EXPECT_EQ(log_count("alpha connected from 127.0.0.1"), 1);
}

// The timing is the server's: a shorter deadline is kept as exactly as the default.
TEST_F(InProcess, TheStrangersDeadlineIsAField) {
  ServerTiming timing;
  timing.admission.stranger_deadline_ms = 60'000;
  Server& server = start(timing);
  Client silent(port_);
  ASSERT_TRUE(sessions_are(server, 1));
  advance(59'999);
  EXPECT_FALSE(silent.closed_by_server(50));
  advance(1);
  EXPECT_TRUE(silent.closed_by_server());
}

// With all 16 held by strangers, a newcomer takes the slot of one that has had 3 s, not
// of a younger one; three strikes within a minute close the address's connections at
// accept for 60 s, and then it is let in again.
TEST_F(InProcess, EvictionsAndDeadlinesEarnAPenaltyThatEnds) {
  Server& server = start();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < kMaxSessions; ++i) {
    held.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    ASSERT_TRUE(held.back()->valid());
  }
  ASSERT_TRUE(sessions_are(server, kMaxSessions));
  advance(kEvictableAfterMs - 1);
  // None has had 3 s: a newcomer of the same address finds no slot.
  Client early(port_, "127.0.0.2");
  EXPECT_TRUE(early.closed_by_server()) << "admitted over the limit";
  EXPECT_EQ(log_count("slot given"), 0);
  advance(1);
  Client phone(port_);
  EXPECT_TRUE(phone.login("alpha1", "alphakey")) << "the phone found no slot";
  EXPECT_TRUE(held.front()->closed_by_server()) << "the oldest stranger kept its slot";
  EXPECT_TRUE(wait_log("closed 127.0.0.2: no handshake after 3 s, slot given to a new connection"));
  phone.close();

  // Two more strikes: the rest reach their deadline.
  advance(kStrangerDeadlineMs);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i]->closed_by_server()) << i;
  EXPECT_TRUE(
      wait_log("penalty for 127.0.0.2: 3 connections without a handshake within a "
               "minute, its connections are closed for 60 s"));
  held.clear();
  ASSERT_TRUE(sessions_are(server, 0));

  Client refused(port_, "127.0.0.2");
  EXPECT_TRUE(refused.closed_by_server()) << "admitted during its penalty";
  Client other(port_, "127.0.0.3");
  EXPECT_TRUE(other.login("alpha1", "alphakey")) << "another address shares the penalty";
  other.close();
  advance(kFirstPenaltyMs);
  Client after(port_, "127.0.0.2");
  EXPECT_TRUE(after.login("alpha1", "alphakey")) << "the penalty never ended";
  EXPECT_EQ(log_count("penalty for 127.0.0.2"), 1);
}

// Ten wrong proofs a minute from one address are answered, the rest get no answer, and the
// minute's end opens it again; a right proof from another address is never held up.
TEST_F(InProcess, KeyGuessesBeyondTenAMinuteGetNoAnswer) {
  start();
  int answered = 0, unanswered = 0;
  for (int i = 0; i < 20; ++i) {
    Client guess(port_, "127.0.0.3");
    ASSERT_TRUE(guess.send(hello_line("alpha1", std::string(32, 'b'))));
    const std::optional<std::string> nonce = guess.line();
    std::optional<std::string> reply;
    if (nonce && guess.send(auth_line(std::string(64, '0')))) reply = guess.line();
    if (reply) {
      EXPECT_EQ(*reply, "NO wrong key for this phone in quill_nest.cfg");
      ++answered;
    } else {
      ++unanswered;
    }
    Client good(port_);
    EXPECT_TRUE(good.login("alpha1", "alphakey")) << "held up by the guesses, at " << i;
  }
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(unanswered, 10);
  EXPECT_EQ(log_count("refused 127.0.0.3: wrong key for alpha (id alpha1)"), 10);
  EXPECT_LE(log_count("refused 127.0.0.3: more than 10 wrong keys"), 1);

  advance(kWrongProofWindowMs);
  Client later(port_, "127.0.0.3");
  ASSERT_TRUE(later.send(hello_line("alpha1", std::string(32, 'b'))));
  ASSERT_TRUE(later.line());
  ASSERT_TRUE(later.send(auth_line(std::string(64, '0'))));
  EXPECT_EQ(later.line(),
            std::optional<std::string>("NO wrong key for this phone in quill_nest.cfg"));
}

// A changed port is taken at the first wake-up after strictly more than 3000 ms, and
// discovery moves with it; a changed folder never rebinds.
TEST_F(InProcess, AReloadRebindsOnlyForANewAddressOrPort) {
  start();
  EXPECT_EQ(probe(port_), std::optional<std::string>("QUILL_NEST!"));
  const int moved = free_port();
  ASSERT_GT(moved, 0);
  write_whole(host_dirs().config_path, "listen_ip = 127.0.0.1\nport = " + std::to_string(moved) +
                                           "\nstatus_port = 0\nfolder = " + dir_.join("elsewhere") +
                                           "\n[phone alpha]\nid = alpha1\nkey = alphakey\n");
  advance(kReloadIntervalMs);
  std::this_thread::sleep_for(50ms);  // many wake-ups, none of them strictly past 3000 ms
  EXPECT_EQ(log_count("listening on"), 1) << "reloaded at 3000 ms";
  advance(1);
  EXPECT_TRUE(wait_log("listening on 127.0.0.1:" + std::to_string(moved)));
  EXPECT_EQ(probe(moved), std::optional<std::string>("QUILL_NEST!"));
  EXPECT_EQ(probe(port_, 200), std::nullopt) << "discovery stayed on the old port";

  // The folder alone: no rebind, however many reloads.
  write_cfg(moved, "");
  for (int i = 0; i < 3; ++i) {
    advance(kReloadIntervalMs + 1);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(log_count("listening on"), 2);
  Client phone(moved);
  EXPECT_TRUE(phone.login("alpha1", "alphakey"));
}

// Servers are values: one that goes lets go of its port, and a second one, retrying
// meanwhile, then listens there. The first one's worker outlives its server and still ends
// at its deadline, on the table it shares.
TEST_F(InProcess, AServerThatGoesLetsGoOfItsPortForTheNext) {
  Server& first = start();
  Client stranger(port_);
  ASSERT_TRUE(stranger.valid());
  ASSERT_TRUE(sessions_are(first, 1));

  auto next = std::make_unique<Server>();
  Server& second = *next;
  servers_.emplace_back(std::move(next), std::thread([&second] { second.run(); }));
  EXPECT_TRUE(
      wait_log("cannot listen on 127.0.0.1:" + std::to_string(port_) + ", will keep trying"));
  EXPECT_EQ(second.admission()->counter().load(), 0);

  // The first one's table, as its worker holds it, to see that worker leave.
  const std::shared_ptr<Admission> first_table = first.admission();
  first.request_stop();
  servers_.front().second.join();
  servers_.front().second = std::thread([] {});
  EXPECT_EQ(log_count("listening on"), 1) << "the port was free before the first server went";
  servers_.front().first.reset();
  EXPECT_TRUE(wait_log("listening on 127.0.0.1:" + std::to_string(port_), 2));
  Client phone(port_);
  EXPECT_TRUE(phone.login("alpha1", "alphakey"));
  EXPECT_TRUE(sessions_are(second, 1));
  EXPECT_EQ(probe(port_), std::optional<std::string>("QUILL_NEST!"));

  advance(kStrangerDeadlineMs);
  EXPECT_TRUE(stranger.closed_by_server()) << "the first server's worker was left hanging";
  EXPECT_TRUE(wait_log("closed 127.0.0.1: no handshake within 10 s"));
  EXPECT_TRUE(eventually([&] { return first_table->counter().load() == 0; }));
  EXPECT_EQ(second.admission()->counter().load(), 1) << "only the phone is the second's";
}

// Two servers at once publish on boards of their own: a phone's session on the first, a
// wrong key and a probe on the second; neither board, nor the page built from it, shows
// what the other saw.
TEST_F(InProcess, TwoServersAtOnceKeepTheirBoardsApart) {
  Server& first = start();
  const int other = free_port();
  ASSERT_GT(other, 0);
  // The first reads the file again only after a reload interval, which this clock never
  // reaches: it stays on port_ while the second takes other.
  write_cfg(other);
  auto next = std::make_unique<Server>();
  Server& second = *next;
  servers_.emplace_back(std::move(next), std::thread([&second] { second.run(); }));
  ASSERT_TRUE(wait_log("listening on 127.0.0.1:" + std::to_string(other)));

  Client phone(port_);
  const std::optional<Digest> session = phone.login("alpha1", "alphakey");
  ASSERT_TRUE(session);
  // Answered: the session holds its slot on the board by now.
  EXPECT_EQ(phone.has(*session, "6c6174652e6a7067"), std::optional<std::string>("MISSING"));
  Client guess(other, "127.0.0.4");
  EXPECT_FALSE(guess.login("alpha1", "notthekey"));
  EXPECT_EQ(probe(other), std::optional<std::string>("QUILL_NEST!"));
  Board& one = *first.board();
  Board& two = *second.board();
  ASSERT_TRUE(eventually([&] { return status_snapshot(two).probes == 1; }));

  const StatusSnapshot a = status_snapshot(one);
  const StatusSnapshot b = status_snapshot(two);
  EXPECT_EQ(a.port, port_);
  EXPECT_EQ(b.port, other);
  EXPECT_EQ(status_counts(one).phones, 1);
  EXPECT_EQ(status_counts(two).phones, 0) << "the first one's session";
  EXPECT_EQ(a.sessions, 1u);
  EXPECT_EQ(b.sessions, 0u);
  ASSERT_EQ(a.activity.size(), 1u);
  EXPECT_EQ(a.activity[0].name, "alpha");
  EXPECT_TRUE(b.activity.empty()) << "the first one's phone";
  EXPECT_TRUE(a.refusals.empty()) << "the second one's refusal";
  ASSERT_EQ(b.refusals.size(), 1u);
  EXPECT_EQ(b.refusals[0].reason, "wrong key");
  EXPECT_EQ(b.refusals[0].name, "127.0.0.4");
  EXPECT_EQ(a.probes, 0u) << "the second one's probe";
  // The page shows its own server's board only.
  EXPECT_EQ(status_json(build_status_view(one)).find("127.0.0.4"), std::string::npos);
  EXPECT_NE(status_json(build_status_view(two)).find("127.0.0.4"), std::string::npos);

  // Once the first has gone, its board stays with the session that still holds it.
  const std::shared_ptr<Board> kept = first.board();
  first.request_stop();
  servers_.front().second.join();
  servers_.front().second = std::thread([] {});
  servers_.front().first.reset();
  EXPECT_EQ(status_counts(*kept).phones, 1);
  EXPECT_EQ(phone.has(*session, "6c6174652e6a7067"), std::optional<std::string>("MISSING"));
  phone.close();
  EXPECT_TRUE(eventually([&] { return status_counts(*kept).phones == 0; }));
  EXPECT_EQ(status_counts(two).phones, 0);
}

// Without a file nothing is logged and nothing listens, however many loads fail; the
// listening line follows the file's arrival.
TEST_F(InProcess, AServerWaitsSilentlyForItsConfiguration) {
  std::filesystem::remove(test::to_fs_path(host_dirs().config_path));
  start({}, false);
  std::this_thread::sleep_for(50ms);  // dozens of loads on this clock
  EXPECT_EQ(log_text(), "");
  Client early(port_);
  EXPECT_FALSE(early.valid()) << "something listens";
  write_cfg(port_);
  EXPECT_TRUE(wait_log("listening on 127.0.0.1:" + std::to_string(port_) + ", folder " +
                       dir_.join("rx") + ", 1 phone(s) in cfg"));
  EXPECT_EQ(probe(port_), std::optional<std::string>("QUILL_NEST!"));
}

// A bind that fails is logged once for the run of failures, however often it is retried,
// and the corrected file is used at the next attempt.
TEST_F(InProcess, CannotListenIsLoggedOnceUntilCorrected) {
  struct Row {
    const char* name;
    bool host_name;  // else the port is held by another socket
  } rows[] = {{"host name", true}, {"port taken", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Socket held;
    if (r.host_name) {
      write_cfg(port_, "", "my-pc.lan");
    } else {
      Net& net = *os_platform().net;
      held = net.net_socket(SockKind::stream);
      ASSERT_TRUE(net.net_bind(held, "127.0.0.1", port_).ok());
      ASSERT_TRUE(net.net_listen(held, 1).ok());
    }
    const std::string ip = r.host_name ? "my-pc.lan" : "127.0.0.1";
    const std::string line =
        "cannot listen on " + ip + ":" + std::to_string(port_) + ", will keep trying";
    Server& server = start({}, false);
    EXPECT_TRUE(wait_log(line));
    std::this_thread::sleep_for(50ms);  // many more attempts
    EXPECT_EQ(log_count("cannot listen"), 1);
    if (r.host_name) {
      write_cfg(port_);
    } else {
      os_platform().net->net_close(held);
    }
    EXPECT_TRUE(wait_log("listening on 127.0.0.1:" + std::to_string(port_)));
    EXPECT_EQ(log_count("cannot listen"), 1);
    Client phone(port_);
    EXPECT_TRUE(phone.login("alpha1", "alphakey"));
    phone.close();
    server.request_stop();
    servers_.back().second.join();
    servers_.back().second = std::thread([] {});
    ASSERT_TRUE(sessions_are(server, 0));
    servers_.back().first.reset();  // its sockets go with it
    ASSERT_TRUE(test::write_file(dir_.join("quill_nest.log"), ""));
  }
}

// Connections that end without a handshake count against their address however they end:
// 30 within a minute start a penalty, while a few port checks and refused handshakes never
// do.
TEST_F(InProcess, ConnectionsWithoutAHandshakeCountAgainstTheirAddress) {
  Server& server = start();
  const std::string attacker = "127.0.0.4", checker = "127.0.0.5";
  for (int i = 0; i < kUnfinishedForPenalty; ++i) {
    // Each admitted, then closed by its own side, never near a deadline.
    Client c(port_, attacker);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(sessions_are(server, 1));
    c.close();
    ASSERT_TRUE(sessions_are(server, 0));
    advance(100);
  }
  EXPECT_TRUE(wait_log("penalty for " + attacker +
                       ": 30 connections without a handshake "
                       "within a minute, its connections are closed for 60 s"));
  Client refused(port_, attacker);
  EXPECT_TRUE(refused.closed_by_server());

  for (int i = 0; i < 10; ++i) {
    Client c(port_, checker);
    c.close();
  }
  for (int i = 0; i < 10; ++i) {
    Client c(port_, checker);
    ASSERT_TRUE(c.send(hello_line(i % 2 ? "alpha1" : "nobody1", std::string(32, 'c'))));
    ASSERT_TRUE(c.line());
    ASSERT_TRUE(c.send(auth_line(std::string(64, '0'))));
    const std::optional<std::string> reply = c.line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->substr(0, 3), "NO ");
  }
  EXPECT_TRUE(wait_log("refused " + checker + ":", 10));
  Client phone(port_, checker);
  EXPECT_TRUE(phone.login("alpha1", "alphakey"));
  EXPECT_EQ(log_count("penalty for " + checker), 0);
  EXPECT_EQ(log_count("penalty for 127.0.0.1"), 0);
}

// A browser whose request never ends gets its answer at the stranger's deadline, and not
// before (there is no package here: a 404).
TEST_F(InProcess, ABrowserThatTricklesGetsItsAnswerAtTheDeadline) {
  Server& server = start();
  Client browser(port_);
  ASSERT_TRUE(browser.send("GET / HTTP/1.0\r\n"));
  ASSERT_TRUE(sessions_are(server, 1));
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(browser.send("X"));  // a header line that never ends
    advance(1000);
  }
  EXPECT_FALSE(browser.closed_by_server(50)) << "answered before the deadline";
  advance(1000);
  std::string reply;
  for (std::optional<std::string> l = browser.line(); l; l = browser.line()) reply += *l + "\n";
  EXPECT_EQ(reply, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

// A file gone at a reload keeps the sockets as they are, and the same file back causes no
// rebind; a port above 65535 is used by its low 16 bits and logged as written.
TEST_F(InProcess, AMissingFileAtAReloadChangesNothing) {
  write_cfg(port_ + 65536);
  start({}, false);
  EXPECT_TRUE(wait_log("listening on 127.0.0.1:" + std::to_string(port_ + 65536) + ","));
  EXPECT_EQ(probe(port_), std::optional<std::string>("QUILL_NEST!"));
  std::filesystem::remove(test::to_fs_path(host_dirs().config_path));
  for (int i = 0; i < 3; ++i) {
    advance(kReloadIntervalMs + 1);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(probe(port_), std::optional<std::string>("QUILL_NEST!"));
  Client during(port_);
  ASSERT_TRUE(during.send(hello_line("alpha1", std::string(32, 'd'))));
  EXPECT_TRUE(during.line()) << "the listener let go while the file was missing";
  during.close();
  write_cfg(port_ + 65536);
  for (int i = 0; i < 3; ++i) {
    advance(kReloadIntervalMs + 1);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(log_count("listening on"), 1) << "the file's return caused a rebind";
  Client phone(port_);
  EXPECT_TRUE(phone.login("alpha1", "alphakey"));
}

}  // namespace
}  // namespace qn
