// Socket promises every platform layer keeps, over 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/contract.h"
#include "platform/platform.h"

namespace qn::test {
namespace {

// Exercises the Net of the platform layer under test with real sockets, mostly over loopback,
// running each test once per value in kLayers. The fixture's helpers open sockets and record them
// in one shared list, which the teardown walks to close them. Tests bind to port 0 and read the
// chosen port back with net_local_port, so no fixed port has to be free. A listener therefore has
// to be bound before a client can be pointed at it.
Net& net() { return *platform().net; }

// Closes the sockets a test opened, whatever way it ends.
class NetContract : public LayerTest {
 protected:
  void SetUp() override { net().net_startup(); }
  void TearDown() override {
    for (Socket s : open_) net().net_close(s);
  }

  // Invalid sockets pass through unrecorded, so a call can be wrapped directly and its result
  // checked afterwards.
  Socket track(Socket s) {
    if (s.valid()) open_.push_back(s);
    return s;
  }

  // A socket with the listening policy bound to 127.0.0.1:port (stream ones listening).
  Socket bound(SockKind kind, int port, Status* bind_status = nullptr) {
    // Tracked before bind and listen, so the socket is still closed at teardown when a later step
    // fails and the caller gets only an empty Socket.
    Socket s = track(net().net_socket(kind));
    if (!s.valid()) return s;
    // Options that govern address sharing take effect at bind, so they have to be set first.
    net().net_set_listen_options(s, kind);
    Status st = net().net_bind(s, "127.0.0.1", port);
    // Written only once a socket exists, and it covers the bind alone: a failed listen returns an
    // invalid Socket while this status is ok.
    if (bind_status) *bind_status = st;
    if (!st.ok()) return Socket{};
    if (kind == SockKind::stream && !net().net_listen(s, 8).ok()) return Socket{};
    return s;
  }

  // For a datagram socket, connecting sends nothing; it fixes the peer, so net_send needs no
  // address and only that peer's datagrams are received.
  Socket connected(SockKind kind, int port) {
    Socket s = track(net().net_socket(kind));
    if (s.valid() && !net().net_connect(s, "127.0.0.1", port).ok()) return Socket{};
    return s;
  }

  // Blocks until s is readable (no deadline of our own: ctest's time-out guards a hang).
  static bool wait_readable(Socket s) {
    bool ready[1] = {false};
    return net().net_wait_readable({&s, 1}, -1, ready) == 1 && ready[0];
  }

  // TCP keeps no message boundaries, so one send may arrive in pieces and the loop gathers them.
  // End of stream or an error returns the bytes so far, and the caller's comparison then shows the
  // short text.
  static std::string recv_exactly(Socket s, std::size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      // The cap keeps bytes beyond n queued for the next read: with n = 300 the first call asks
      // for 256 and, if filled, the second for 44.
      long r = net().net_recv(s, buf, std::min(sizeof buf, n - out.size()), false);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }

  // A send may accept only part of the text, so it resumes at done. A result of 0 counts as
  // failure, which also keeps the loop from spinning.
  static bool send_all(Socket s, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      long r = net().net_send(s, text.data() + done, text.size() - done);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  // Holds copies of the handles, so a test must not close a tracked socket itself: teardown would
  // close the same handle again.
  std::vector<Socket> open_;
};

TEST_P(NetContract, TcpConversationPeekAndOrderlyClose) {
  Socket listener = bound(SockKind::stream, 0);
  ASSERT_TRUE(listener.valid());
  int port = net().net_local_port(listener);
  ASSERT_GT(port, 0);

  Socket client = connected(SockKind::stream, port);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(wait_readable(listener)) << "a pending connection makes the listener readable";
  Socket server = track(net().net_accept(listener));
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(net().net_peer_ip(server), "127.0.0.1");

  ASSERT_TRUE(send_all(client, "GET / HTTP/1.0\r\n"));
  char first[4] = {};
  long peeked = net().net_recv(server, first, sizeof first, true);
  // A peek may return fewer than four bytes, so only the first one is compared.
  ASSERT_GT(peeked, 0);
  EXPECT_EQ(first[0], 'G');
  // The request is 16 bytes long. Had the peek consumed four, only 12 would be left and this read
  // would wait for more.
  EXPECT_EQ(recv_exactly(server, 16), "GET / HTTP/1.0\r\n") << "the peeked bytes stay queued";

  ASSERT_TRUE(send_all(server, "OK 1\n"));
  EXPECT_EQ(recv_exactly(client, 5), "OK 1\n");

  // Only the client's sending direction ends; the server must see 0, which is distinct from the -1
  // of an error.
  net().net_shutdown_send(client);
  char c;
  EXPECT_EQ(net().net_recv(server, &c, 1, false), 0)
      << "the peer's shutdown reads as end of stream";
}

TEST_P(NetContract, WaitReadableReturnsZeroWhenNothingArrives) {
  Socket listener = bound(SockKind::stream, 0);
  Socket udp = bound(SockKind::datagram, 0);
  ASSERT_TRUE(listener.valid());
  ASSERT_TRUE(udp.valid());
  const Socket socks[] = {listener, udp};
  // Both start as true, so the call has to clear them itself for the checks below to pass.
  bool ready[] = {true, true};
  EXPECT_EQ(net().net_wait_readable(socks, 50, ready), 0);
  EXPECT_FALSE(ready[0]);
  EXPECT_FALSE(ready[1]);
}

// More sockets than select's usual 64: those that became readable, and only they, are
// reported wherever they sit, a datagram, a pending connection and a peer's close alike.
TEST_P(NetContract, WaitReadableTakesAnyNumberOfSockets) {
  constexpr std::size_t kDatagrams = 70;
  std::vector<Socket> socks;
  for (std::size_t i = 0; i < kDatagrams; ++i) {
    socks.push_back(bound(SockKind::datagram, 0));
    ASSERT_TRUE(socks.back().valid()) << i;
  }
  Socket listener = bound(SockKind::stream, 0);
  ASSERT_TRUE(listener.valid());
  const int port = net().net_local_port(listener);
  Socket client = connected(SockKind::stream, port);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(wait_readable(listener));
  Socket server = track(net().net_accept(listener));
  ASSERT_TRUE(server.valid());
  socks.push_back(server);
  socks.push_back(listener);

  std::vector<bool> want(socks.size(), false);
  for (std::size_t i : {std::size_t{0}, std::size_t{64}, kDatagrams - 1}) {
    Socket to = connected(SockKind::datagram, net().net_local_port(socks[i]));
    ASSERT_TRUE(to.valid());
    ASSERT_TRUE(send_all(to, "x"));
    want[i] = true;
  }
  net().net_shutdown_send(client);
  want[kDatagrams] = true;  // the accepted socket sees its peer's close
  Socket second = connected(SockKind::stream, port);
  ASSERT_TRUE(second.valid());
  want.back() = true;  // the listener holds a new connection

  // Loopback delivers at once, but a system may take a moment: wait until all are seen.
  const int expected = static_cast<int>(std::count(want.begin(), want.end(), true));
  std::unique_ptr<bool[]> ready(new bool[socks.size()]);
  int n = 0;
  for (int tries = 0; tries < 50 && n < expected; ++tries) {
    std::fill(ready.get(), ready.get() + socks.size(), true);
    n = net().net_wait_readable(socks, 5000, {ready.get(), socks.size()});
  }
  ASSERT_EQ(n, expected);
  for (std::size_t i = 0; i < socks.size(); ++i) EXPECT_EQ(ready[i], want[i]) << "socket " << i;
}

// A wake-up ends another thread's wait at once and stays readable until cleared, however
// often it was woken; cleared, it lets a wait run to its time-out again.
TEST_P(NetContract, WakeUpEndsAWaitFromAnotherThread) {
  Socket wake = track(net().net_wake_open());
  ASSERT_TRUE(wake.valid());
  std::vector<Socket> socks;
  for (int i = 0; i < 66; ++i) socks.push_back(bound(SockKind::datagram, 0));
  socks.push_back(wake);
  std::unique_ptr<bool[]> ready(new bool[socks.size()]);
  const std::span<bool> ready_span(ready.get(), socks.size());

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely mid-wait
    net().net_wake(wake);
  });
  // Without end: only the wake-up can end this wait (ctest's time-out guards a hang).
  EXPECT_EQ(net().net_wait_readable(socks, -1, ready_span), 1);
  waker.join();
  EXPECT_TRUE(ready[socks.size() - 1]);
  EXPECT_EQ(std::count(ready.get(), ready.get() + socks.size(), true), 1);

  net().net_wake(wake);
  net().net_wake(wake);
  EXPECT_EQ(net().net_wait_readable(socks, 0, ready_span), 1) << "stays readable";
  net().net_wake_clear(wake);
  EXPECT_EQ(net().net_wait_readable(socks, 50, ready_span), 0) << "one clear takes every wake";
  EXPECT_FALSE(ready[socks.size() - 1]);

  net().net_wake(wake);
  EXPECT_EQ(net().net_wait_readable(socks, 5000, ready_span), 1) << "woken again after a clear";
}

TEST_P(NetContract, ReceiveTimeOutGivesMinusOne) {
  Socket listener = bound(SockKind::stream, 0);
  ASSERT_TRUE(listener.valid());
  Socket client = connected(SockKind::stream, net().net_local_port(listener));
  ASSERT_TRUE(client.valid());
  Socket server = track(net().net_accept(listener));
  ASSERT_TRUE(server.valid());
  net().net_set_timeouts(server, 100);
  char c;
  // The client stays open but silent, so -1 can only come from the time-out; a closed peer would
  // give 0. Peeking must obey the same limit.
  EXPECT_EQ(net().net_recv(server, &c, 1, false), -1);
  EXPECT_EQ(net().net_recv(server, &c, 1, true), -1);
}

// A peer that reads nothing: with the send buffer set, the sends take a few hundred KiB
// before one waits out its time-out (left alone, Linux grows the buffer to 4 MiB); what
// they took still arrives whole.
TEST_P(NetContract, ASetSendBufferHoldsLittleForAPeerThatReadsNothing) {
  Socket listener = bound(SockKind::stream, 0);
  ASSERT_TRUE(listener.valid());
  Socket client = connected(SockKind::stream, net().net_local_port(listener));
  ASSERT_TRUE(client.valid());
  Socket server = track(net().net_accept(listener));
  ASSERT_TRUE(server.valid());
  net().net_set_send_buffer(server, 64 * 1024);
  net().net_set_timeouts(server, 300);
  const std::string piece(16 * 1024, 'x');
  std::size_t taken = 0;
  for (;;) {
    const long r = net().net_send(server, piece.data(), piece.size());
    if (r <= 0) break;
    taken += static_cast<std::size_t>(r);
    ASSERT_LT(taken, std::size_t{1} << 20) << "the buffer is not what was set";
  }
  EXPECT_GT(taken, 0u);
  net().net_set_timeouts(client, 5000);
  std::size_t got = 0;
  std::vector<char> buf(64 * 1024);
  while (got < taken) {
    const long r = net().net_recv(client, buf.data(), buf.size(), false);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(got, taken);
}

TEST_P(NetContract, OversizedDatagramIsAnErrorAndRepliesReachTheSender) {
  Socket receiver = bound(SockKind::datagram, 0);
  ASSERT_TRUE(receiver.valid());
  Socket sender = connected(SockKind::datagram, net().net_local_port(receiver));
  ASSERT_TRUE(sender.valid());

  const std::string big(100, 'Q');
  ASSERT_EQ(net().net_send(sender, big.data(), big.size()), 100);
  ASSERT_TRUE(wait_readable(receiver));
  char buf[64];
  PeerAddr from;
  // 100 bytes do not fit the 64-byte buffer; a cut-off datagram must give -1, not 64 bytes that
  // look complete.
  EXPECT_EQ(net().net_recvfrom(receiver, buf, sizeof buf, from), -1);

  // The oversized datagram is gone; the next one arrives whole.
  ASSERT_EQ(net().net_send(sender, "QUILL_NEST?", 11), 11);
  ASSERT_TRUE(wait_readable(receiver));
  ASSERT_EQ(net().net_recvfrom(receiver, buf, sizeof buf, from), 11);
  EXPECT_EQ(std::string(buf, 11), "QUILL_NEST?");

  // The sender is connected to the receiver's port, so the reply arrives only if it leaves from
  // that same socket's address.
  net().net_sendto(receiver, "QUILL_NEST!", 11, from);
  ASSERT_TRUE(wait_readable(sender));
  EXPECT_EQ(net().net_recv(sender, buf, sizeof buf, false), 11);
  EXPECT_EQ(std::string(buf, 11), "QUILL_NEST!");
}

TEST_P(NetContract, MadeAddressesReachTheirPortAndRepliesNameTheirSender) {
  Socket receiver = bound(SockKind::datagram, 0);
  ASSERT_TRUE(receiver.valid());
  const int port = net().net_local_port(receiver);
  Socket sender = track(net().net_socket(SockKind::datagram));
  ASSERT_TRUE(sender.valid());
  // Allowed on any datagram socket; the probe's socket sets it before it broadcasts.
  EXPECT_TRUE(net().net_set_broadcast(sender).ok());

  std::optional<PeerAddr> to = net().net_make_addr("127.0.0.1", port);
  ASSERT_TRUE(to.has_value());
  EXPECT_EQ(net().net_addr_ip(*to), "127.0.0.1");
  EXPECT_EQ(net().net_addr_port(*to), port);
  // The sender was never bound; this first send gives it a local port, which the receiver learns
  // through from.
  net().net_sendto(sender, "QUILL_NEST?", 11, *to);
  ASSERT_TRUE(wait_readable(receiver));
  char buf[64];
  PeerAddr from;
  ASSERT_EQ(net().net_recvfrom(receiver, buf, sizeof buf, from), 11);
  net().net_sendto(receiver, "QUILL_NEST!", 11, from);

  ASSERT_TRUE(wait_readable(sender));
  PeerAddr pc;
  ASSERT_EQ(net().net_recvfrom(sender, buf, sizeof buf, pc), 11);
  EXPECT_EQ(net().net_addr_ip(pc), "127.0.0.1");
  EXPECT_EQ(net().net_addr_port(pc), port) << "the reply's source port is the receiver's";

  for (const char* bad : {"localhost", "", "1.2.3", "::1", "256.1.1.1"})
    EXPECT_FALSE(net().net_make_addr(bad, port).has_value()) << bad;
}

TEST_P(NetContract, ResolveGivesDottedAddresses) {
  EXPECT_EQ(net().net_resolve("127.0.0.1"), "127.0.0.1");
  std::optional<std::string> local = net().net_resolve("localhost");
  ASSERT_TRUE(local.has_value());
  // Searching backwards from position 0 is a prefix test; any 127.x.x.x address is accepted, since
  // hosts may map the name differently.
  EXPECT_EQ(local->rfind("127.", 0), 0u) << *local;
  EXPECT_FALSE(net().net_resolve("no-such-host.invalid").has_value());
}

TEST_P(NetContract, LocalAddressesAreDottedDistinctAndNotLoopback) {
  // The list may be empty on a machine with only loopback, and the test then passes without
  // checking anything.
  const std::vector<std::string> got = net().net_local_ipv4_addresses();
  for (const std::string& ip : got) {
    EXPECT_TRUE(net().net_make_addr(ip, 1).has_value()) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    EXPECT_EQ(std::count(got.begin(), got.end(), ip), 1) << ip;
    // It is this machine's own: a socket binds to it (an address of another host is
    // refused), so a listener on all addresses is reached there.
    Socket l = track(net().net_socket(SockKind::stream));
    ASSERT_TRUE(l.valid());
    EXPECT_TRUE(net().net_bind(l, ip, 0).ok()) << ip;
  }
}

TEST_P(NetContract, NetworkCategoriesAreNamedOnceAndTwoAsksAgree) {
  const std::vector<NetworkCategory> first = net().net_network_categories();
  for (const NetworkCategory& n : first) {
    // A network the system cannot name is one it says nothing of: left out.
    EXPECT_FALSE(n.name.empty());
    const auto same = std::count_if(first.begin(), first.end(),
                                    [&](const NetworkCategory& o) { return o.name == n.name; });
    EXPECT_EQ(same, 1) << n.name;
  }
  // Nothing changes between two asks on a test machine, and an ask leaves nothing behind
  // (a COM apartment kept open would be seen by the next one only as a changed answer).
  EXPECT_EQ(net().net_network_categories(), first);
}

TEST_P(NetContract, ASecondSocketOnAListeningPortIsRefused) {
  for (SockKind kind : {SockKind::stream, SockKind::datagram}) {
    SCOPED_TRACE(kind == SockKind::stream ? "stream" : "datagram");
    Socket first = bound(kind, 0);
    ASSERT_TRUE(first.valid());
    int port = net().net_local_port(first);
    Status st;
    Socket second = bound(kind, port, &st);
    EXPECT_FALSE(second.valid());
    // Pins the refusal on bind; an invalid socket alone could also mean that listen failed.
    EXPECT_FALSE(st.ok());
  }
}

TEST_P(NetContract, BindTakesOnlyDottedDecimalAddresses) {
  const char* bad[] = {"localhost", "::1", "", "127.0.0.1 ", "256.0.0.1", "127.0.0.1:80"};
  for (const char* text : bad) {
    // A fresh socket for each text, so an earlier bind that wrongly succeeded cannot make a later
    // one fail.
    Socket s = track(net().net_socket(SockKind::stream));
    ASSERT_TRUE(s.valid());
    EXPECT_EQ(net().net_bind(s, text, 0).err, Err::other) << '"' << text << '"';
  }
  // The port is used by its low 16 bits.
  Socket s = track(net().net_socket(SockKind::datagram));
  ASSERT_TRUE(net().net_bind(s, "127.0.0.1", 65536).ok());
  EXPECT_GT(net().net_local_port(s), 0) << "65536 is port 0: the system picks one";
}

// A connection with a deadline: made at once when someone listens, refused at once when no
// one does, and given up on when the listener's queue is full and the request is dropped.
TEST_P(NetContract, ConnectWithinADeadline) {
  constexpr int kGenerousMs = 10000;
  Socket listener = bound(SockKind::stream, 0);
  ASSERT_TRUE(listener.valid());
  const int port = net().net_local_port(listener);
  Socket c = track(net().net_socket(SockKind::stream));
  ASSERT_TRUE(net().net_connect_within(c, "127.0.0.1", port, kGenerousMs).ok());
  Socket a = track(net().net_accept(listener));
  ASSERT_TRUE(a.valid());
  // Blocking again: a receive waits for the bytes instead of failing at once.
  ASSERT_TRUE(send_all(a, "late"));
  EXPECT_EQ(recv_exactly(c, 4), "late");

  // Keeping the port bound stops another program from listening there while the refusal is tested.
  Socket free_port = track(net().net_socket(SockKind::stream));
  ASSERT_TRUE(net().net_bind(free_port, "127.0.0.1", 0).ok());
  const int unused = net().net_local_port(free_port);  // bound, never listening
  Socket refused = track(net().net_socket(SockKind::stream));
  Status st = net().net_connect_within(refused, "127.0.0.1", unused, kGenerousMs);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.err, Err::timed_out);
  EXPECT_NE(st.code, 0u);

  Socket full = track(net().net_socket(SockKind::stream));
  ASSERT_TRUE(net().net_bind(full, "127.0.0.1", 0).ok());
  ASSERT_TRUE(net().net_listen(full, 0).ok());
  const int full_port = net().net_local_port(full);
  // Never accepted: the queue fills after a connection or two and the next are dropped.
  bool dropped = false;
  for (int i = 0; i < 8 && !dropped; ++i) {
    // Each attempt stays open until teardown, so those already connected keep their places in the
    // queue. Anything but success or a time-out ends the test.
    Socket q = track(net().net_socket(SockKind::stream));
    st = net().net_connect_within(q, "127.0.0.1", full_port, 300);
    dropped = st.err == Err::timed_out;
    if (!dropped) {
      ASSERT_TRUE(st.ok()) << static_cast<int>(st.err);
    }
  }
  EXPECT_TRUE(dropped) << "a listener that never accepts took every connection";
  // The loop stops at the first time-out, so st still describes that attempt and must carry a
  // system code.
  EXPECT_NE(st.code, 0u);
  Socket named = track(net().net_socket(SockKind::stream));
  // The first listener is still open on this port, so resolving the name could have led to a
  // connection; Err::other shows the text itself was refused.
  EXPECT_EQ(net().net_connect_within(named, "localhost", port, kGenerousMs).err, Err::other)
      << "dotted-decimal only";
}

INSTANTIATE_TEST_SUITE_P(Layers, NetContract, ::testing::ValuesIn(kLayers), layer_name);

}  // namespace
}  // namespace qn::test
