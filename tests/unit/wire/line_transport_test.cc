/*
 * Checks line reads, raw reads and formatted sends over a connected socket pair. In the reading
 * tests a peer thread sends fixed bytes and closes, while one LineReader on the server end serves
 * both recv_line and read_some, which shows what each call takes and leaves. The table of sends
 * swaps in a network layer that shortens or refuses them, then compares the result with what the
 * other end received.
 */
#include "wire/line_transport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/socket_pair.h"

namespace qn {
namespace {

using test::SocketPair;

// The number of entries in lines is the number of recv_line calls made. An entry after a nullopt
// shows where a failure leaves the reader: 2048 x's and TAIL give nullopt, then TAIL.
struct LineCase {
  const char* name;
  std::string wire;  // everything the peer sends before it ends its side
  int capacity;
  std::vector<std::optional<std::string>> lines;  // each recv_line result; nullopt = false
  std::string rest;                               // then left for raw reads
};

std::string run(char c, std::size_t n) { return std::string(n, c); }

// A CR is dropped while the line has room but fails a full one: 2047 characters and CR LF give
// false, and the LF left behind reads as an empty line. After 2046 characters two CRs vanish and y
// still fits as the 2047th.
std::vector<LineCase> line_cases() {
  std::vector<LineCase> cases = {
      // clang-format off
      {"CR LF", "abc\r\n", kLineCapacity, {"abc"}, ""},
      {"inner CR", "A\rB\n", kLineCapacity, {"AB"}, ""},
      {"bare LF and CR LF are empty lines", "\n\r\n", kLineCapacity, {"", ""}, ""},
      {"NUL and high bytes kept", std::string("a\0\xff" "b\n", 5), kLineCapacity,
       {std::string("a\0\xff" "b", 4)}, ""},
      {"2047 characters", run('x', 2047) + "\n", kLineCapacity, {run('x', 2047)}, ""},
      {"2048 characters: only the byte over the limit is taken", run('x', 2048) + "TAIL\n",
       kLineCapacity, {std::nullopt, "TAIL"}, ""},
      {"CR at the limit", run('x', 2047) + "\r\n", kLineCapacity, {std::nullopt, ""}, ""},
      {"127 at capacity 128", run('y', 127) + "\n", kDigestLineCapacity, {run('y', 127)}, ""},
      {"127 and CR LF at capacity 128", run('y', 127) + "\r\n", kDigestLineCapacity,
       {std::nullopt, ""}, ""},
      {"126 and CR LF at capacity 128", run('y', 126) + "\r\n", kDigestLineCapacity,
       {run('y', 126)}, ""},
      {"128 at capacity 128", run('y', 128) + "\n", kDigestLineCapacity, {std::nullopt, ""}, ""},
      {"any other capacity allows 2047", run('z', 2047) + "\n", 129, {run('z', 2047)}, ""},
      {"CRs do not count toward the limit",
       run('\r', 3000) + run('x', 2046) + "\r\ry\n", kLineCapacity, {run('x', 2046) + "y"}, ""},
      {"peer closes mid-line", "abc", kLineCapacity, {std::nullopt}, ""},
      {"nothing at all", "", kLineCapacity, {std::nullopt}, ""},
      {"two lines in one segment, then raw bytes", std::string("L1\nL2\r\nRAW\r\n\0end", 15),
       kLineCapacity, {"L1", "L2"}, std::string("RAW\r\n\0end", 8)},
  };
  // clang-format on
  // More than one buffer fill, with lines cut at the fill boundaries.
  LineCase many{"lines across buffer fills", "", kLineCapacity, {}, "raw tail"};
  for (int i = 0; i < 100; ++i) {
    // At 1501 or 1502 characters each line stays within the limit of 2047.
    std::string line = std::to_string(i) + run(static_cast<char>('a' + i % 26), 1500);
    many.wire += line + (i % 2 ? "\r\n" : "\n");
    many.lines.push_back(line);
  }
  many.wire += many.rest;
  cases.push_back(many);
  return cases;
}

std::string drain(LineReader& in) {
  std::string out;
  char buf[7];  // small on purpose: raw reads must never hand over more than asked
  for (;;) {
    // Zero and negative results both end the loop, so a read error looks like the peer's close
    // here.
    long n = in.read_some(buf, sizeof buf);
    if (n <= 0) return out;
    EXPECT_LE(n, static_cast<long>(sizeof buf));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(RecvLine, Table) {
  for (const LineCase& c : line_cases()) {
    SocketPair p = test::make_socket_pair();
    ASSERT_TRUE(p.server.valid()) << "no socket pair";
    // Sending needs its own thread: the longest case, about 150 KB, could fill the socket's
    // buffers and block until someone reads.
    std::jthread peer(test::send_and_close, p.client, c.wire);
    LineReader in(p.server);
    std::string line;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      bool ok = recv_line(in, line, c.capacity);
      EXPECT_EQ(ok, c.lines[i].has_value()) << c.name << ", line " << i;
      // After a mismatch the later entries no longer line up with the stream.
      if (ok != c.lines[i].has_value()) break;
      if (ok) {
        EXPECT_EQ(line, *c.lines[i]) << c.name << ", line " << i;
      }
    }
    EXPECT_EQ(drain(in), c.rest) << c.name;
    test::close_pair(p);
  }
}

// The upload's pattern: a line, an exact count of raw bytes, then the digest line.
TEST(LineReader, RawReadsBetweenLinesTakeExactlyWhatIsAsked) {
  SocketPair p = test::make_socket_pair();
  ASSERT_TRUE(p.server.valid());
  const std::string body = run('b', 100000) + "\n\r";  // raw bytes may hold LF and CR
  std::jthread peer(test::send_and_close, p.client, "SEND 0\n" + body + "digest\r\nafter");
  LineReader in(p.server);
  std::string line;
  ASSERT_TRUE(recv_line(in, line, kLineCapacity));
  EXPECT_EQ(line, "SEND 0");
  std::string got;
  std::vector<char> buf(262144);
  while (got.size() < body.size()) {
    // Capping the request at the rest of the body keeps the digest line for recv_line: if 60000 of
    // the 100002 bytes came first, the next call asks for 40002.
    std::size_t want = std::min(buf.size(), body.size() - got.size());
    long n = in.read_some(buf.data(), want);
    ASSERT_GT(n, 0);
    ASSERT_LE(static_cast<std::size_t>(n), want);
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, body);
  ASSERT_TRUE(recv_line(in, line, kDigestLineCapacity));
  EXPECT_EQ(line, "digest");
  EXPECT_EQ(drain(in), "after");
  peer.join();
  test::close_pair(p);
}

struct SendCase {
  const char* name;
  std::size_t max_send;  // bytes the socket takes per send
  int sends_left;        // sends that succeed; negative: all
  std::string text;
  bool ok;
  std::string received;
};

TEST(SendFmt, Table) {
  const std::string reply = "HAVE " + run('c', 64) + "\n";
  // At 3 bytes a send the 70-character reply takes 24 sends; at 4 bytes and two sends, 8 bytes
  // arrive before the failure. Empty text succeeds with no sends allowed, and cut text still
  // counts as success.
  const SendCase cases[] = {
      // clang-format off
      {"whole text", static_cast<std::size_t>(-1), -1, reply, true, reply},
      {"empty text sends nothing", static_cast<std::size_t>(-1), 0, "", true, ""},
      {"short sends are continued", 3, -1, reply, true, reply},
      {"failed send", static_cast<std::size_t>(-1), 0, reply, false, ""},
      {"failure after part was sent", 4, 2, reply, false, reply.substr(0, 8)},
      {"cut to 511 characters", static_cast<std::size_t>(-1), -1, run('z', 600), true, run('z', 511)},
  };
  // clang-format on
  for (const SendCase& c : cases) {
    SocketPair p = test::make_socket_pair();
    ASSERT_TRUE(p.server.valid());
    test::LimitedSendNet net(*platform().net);
    net.max_send = c.max_send;
    net.sends_left = c.sends_left;
    Platform with_limits = platform();
    with_limits.net = &net;
    {
      ScopedPlatform scoped(with_limits);
      EXPECT_EQ(send_fmt(p.server, "%s", c.text.c_str()), c.ok) << c.name;
    }
    // Without this end of sending, read_to_end would wait for more bytes, since the server socket
    // is still open.
    platform().net->net_shutdown_send(p.server);
    EXPECT_EQ(test::read_to_end(p.client), c.received) << c.name;
    test::close_pair(p);
  }
}

TEST(SendFmt, ResetConnectionFails) {
  SocketPair p = test::make_socket_pair();
  ASSERT_TRUE(p.server.valid());
  platform().net->net_close(p.client);
  // The handle is already closed, so close_pair must not be given it again.
  p.client = Socket{};
  // The first sends may still be taken before the reset comes back.
  bool ok = true;
  for (int i = 0; i < 1000 && ok; ++i) {
    ok = send_fmt(p.server, "MISSING\n");
    // The pause gives the reset time to arrive; the loop stops at the first failed send or after
    // 1000 tries.
    platform().sys->sys_sleep_ms(1);
  }
  EXPECT_FALSE(ok);
  test::close_pair(p);
}

}  // namespace
}  // namespace qn
