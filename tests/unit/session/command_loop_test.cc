#include "session/command_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/dirs.h"
#include "board/board.h"
#include "intake/received_list.h"
#include "session/admission.h"
#include "session/session.h"
#include "support/fault_platform.h"
#include "support/socket_pair.h"
#include "support/temp_dir.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn {
namespace {

// The fields are size, mtime and name_hex, so a command matches with 7, 100 and 6869. They compare
// as text: a size of 0007 does not match.
constexpr char kListed[] = "7 100 6869";  // a file key already in the phone's list

class CommandLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform().crypto->crypto_open_provider();
    set_host_dirs({dir_.path(), dir_.join("quill_nest.cfg"), dir_.path()});
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    phone_ = PhoneEntry{"pixel", "p1", "k"};
    std::string list = received_list_path(phone_.name);
    ASSERT_TRUE(test::make_dirs_for_test(dir_.join("state")));
    ASSERT_TRUE(test::write_file(list, std::string(kListed) + "\n"));
  }

  std::string sign(const std::string& text) const {
    return hmac_hex(key_.data(), key_.size(), text);
  }
  std::string have(const std::string& request) const {
    return "HAVE " + sign("have|" + request) + "\n";
  }
  // A command line with its correct signature.
  std::string command(const std::string& verb, const std::string& request, const std::string& size,
                      const std::string& mtime, const std::string& name_hex) const {
    // The line separates its fields with blanks, but the signed text joins them with bars. The
    // verb is not part of it: HAS and FILE are both signed as "file|...".
    return verb + " " + request + " " + size + " " + mtime + " " + name_hex + " " +
           sign("file|" + request + "|" + size + "|" + mtime + "|" + name_hex) + "\n";
  }

  // A session on sock as the handshake leaves it for the command loop.
  void authenticated(Session& s, Socket sock, LineReader& in, std::shared_ptr<Slot> slot) {
    s.sock = sock;
    s.in = &in;
    s.cfg = std::make_unique<ServerConfig>();
    s.phone = &phone_;
    s.key = key_;
    s.received = load_received_list(phone_.name);
    s.slot = std::move(slot);
    s.gate = &gate_;
    s.board = board_;
    s.placement = placement_;
  }

  // Runs the loop on everything in wire, sent at once, and returns every byte it replied.
  std::string converse(const std::string& wire, std::shared_ptr<Slot> slot = nullptr) {
    test::SocketPair p = test::make_socket_pair();
    EXPECT_TRUE(p.server.valid());
    if (!p.server.valid()) return {};
    std::future<std::string> replies = std::async(std::launch::async, test::read_to_end, p.client);
    std::string out;
    {
      std::jthread phone(test::send_and_close, p.client, wire);
      LineReader in(p.server);
      Session s;
      authenticated(s, p.server, in, std::move(slot));
      run_command_loop(s);
      platform().net->net_shutdown_send(p.server);
      out = replies.get();
    }
    test::close_pair(p);
    return out;
  }

  std::string log_text() const { return test::read_file(dir_.join("quill_nest.log")).value_or(""); }

  test::TempDir dir_;
  Digest key_{};
  PhoneEntry phone_;
  Admission gate_;  // the table a session with a slot leaves it in
  // The server's share, as session_main hands it on.
  std::shared_ptr<Board> board_ = std::make_shared<Board>();
  std::shared_ptr<std::mutex> placement_ = std::make_shared<std::mutex>();
};

TEST_F(CommandLoopTest, OneCommandThenAWellFormedOne) {
  const std::string sig_over_split =
      sign("file|1|123456789012345678|9|6869");  // how the scan splits a 19-digit size
  const std::string good = command("HAS", "2", "8", "9", "6869");
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
    bool goes_on;
  };
  const Case cases[] = {
      // clang-format off
      {"HAS, not listed", command("HAS", "1", "5", "6", "6869"), "MISSING\n", true},
      {"HAS, listed", command("HAS", "41", "7", "100", "6869"), have("41"), true},
      {"FILE, listed: no upload", command("FILE", "42", "7", "100", "6869"), have("42"), true},
      {"FILE, not listed, no folder", command("FILE", "43", "5", "6", "6869"),
       "ERR no folder set in quill_nest.cfg\n", true},
      {"size 0007 is another file key", command("HAS", "3", "0007", "100", "6869"), "MISSING\n", true},
      {"20-digit request number", command("HAS", "12345678901234567890", "7", "100", "6869"),
       have("12345678901234567890"), true},
      {"odd-length name_hex", command("HAS", "4", "5", "6", "686"), "ERR bad file name\n", true},
      {"runs of blanks and tabs between fields",
       "HAS  1\t5 \t 6   6869 " + sign("file|1|5|6|6869") + "\n", "MISSING\n", true},
      {"text after the signature is ignored",
       "HAS 1 5 6 6869 " + sign("file|1|5|6|6869") + " trailing words\n", "MISSING\n", true},
      {"signature longer than 64: the first 64 count",
       "HAS 1 5 6 6869 " + sign("file|1|5|6|6869") + "ff\n", "MISSING\n", true},
      {"a field over its width runs into the next",
       "HAS 1 1234567890123456789 6869 " + sig_over_split + "\n", "MISSING\n", true},
      {"lower-case verb", "has 1 5 6 6869 " + sign("file|1|5|6|6869") + "\n", "", false},
      {"tab after the verb", "FILE\t1 5 6 6869 " + sign("file|1|5|6|6869") + "\n", "", false},
      {"verb run into the first field", "HAS1 5 6 6869 " + sign("file|1|5|6|6869") + "\n", "", false},
      {"four fields, no signature", "HAS 1 5 6 6869\n", "", false},
      {"upper-case hex in name_hex", "HAS 1 5 6 6A69 " + sign("file|1|5|6|6A69") + "\n", "", false},
      {"wrong signature", "HAS 1 5 6 6869 " + sign("file|1|5|6|686a") + "\n", "", false},
      {"upper-case signature", [&] {
         std::string sig = sign("file|1|5|6|6869");
         for (char& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return "HAS 1 5 6 6869 " + sig + "\n";
       }(),
       "", false},
      {"empty line", "\n", "", false},
  };
  // clang-format on
  for (const Case& c : cases) {
    board_ = std::make_shared<Board>();  // each case on a server of its own
    EXPECT_EQ(converse(c.line + good), c.reply + (c.goes_on ? "MISSING\n" : "")) << c.name;
    // A phone that breaks off is shown by its name among the refusals, never by its id.
    const std::vector<StatusEvent> refused = status_snapshot(*board_).refusals;
    ASSERT_EQ(refused.size(), c.goes_on ? 0u : 1u) << c.name;
    if (!c.goes_on) {
      EXPECT_EQ(refused[0].phone, "pixel") << c.name;
    }
  }
}

TEST_F(CommandLoopTest, BadSignatureIsLoggedAfterEarlierRepliesWent) {
  // The third command is signed correctly, yet it must get no reply, because the second one ends
  // the conversation.
  const std::string wire = command("HAS", "1", "7", "100", "6869") + "HAS 2 5 6 6869 " +
                           std::string(64, '0') + "\n" + command("HAS", "3", "5", "6", "6869");
  EXPECT_EQ(converse(wire), have("1"));
  EXPECT_NE(log_text().find("pixel: bad signature, connection closed"), std::string::npos)
      << log_text();
}

// A pipelining phone: thousands of commands sent at once, answered in order and byte for
// byte as if each reply had been sent on its own, across buffer fills and replies that go
// out in batches, with commands in between whose replies other code sends.
TEST_F(CommandLoopTest, PipelinedCommandsAreAnsweredInOrder) {
  std::string wire, want;
  for (int i = 0; i < 1000; ++i) {
    wire += command("HAS", std::to_string(100000 + i), "7", "100", "6869");
    want += have(std::to_string(100000 + i));
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string r = std::to_string(i);
    switch (i % 5) {
      case 0:
      case 1:
        wire += command("HAS", r, "7", "100", "6869");
        want += have(r);
        break;
      case 2:
        wire += command("FILE", r, "5", "1", "6869");
        want += "ERR no folder set in quill_nest.cfg\n";
        break;
      case 3:
        wire += command("HAS", r, std::to_string(i), "1", "6869");
        want += "MISSING\n";
        break;
      case 4:
        wire += command(i % 2 ? "HAS" : "FILE", r, "5", "1", i % 2 ? "c3" : "00");
        want += "ERR bad file name\n";
        break;
    }
  }
  wire += "HAS 9 5 6 6869 " + std::string(64, 'f') + "\n" + command("HAS", "10", "5", "6", "6869");
  EXPECT_EQ(converse(wire), want);
  EXPECT_NE(log_text().find("pixel: bad signature, connection closed"), std::string::npos);
  // The same with a slot, whose guard is asked before every wait for a command.
  auto slot = std::make_shared<Slot>();
  EXPECT_EQ(converse(wire, slot), want);
  EXPECT_GT(slot->phase_ms, 0u) << "it was marked waiting for the commands that followed";
}

// The listener takes the slot of a session that waits for a command: the session notices
// within a poll and ends; nothing more is answered.
TEST_F(CommandLoopTest, ASessionAskedToGiveWayWhileItWaitsEnds) {
  test::SocketPair p = test::make_socket_pair();
  ASSERT_TRUE(p.server.valid());
  auto slot = std::make_shared<Slot>();
  LineReader in(p.server);
  Session s;
  authenticated(s, p.server, in, slot);
  std::future<void> loop = std::async(std::launch::async, [&] { run_command_loop(s); });
  const std::string first = command("HAS", "1", "7", "100", "6869");
  ASSERT_TRUE(send_all(p.client, first.data(), first.size()));
  LineReader phone(p.client);
  std::string line;
  ASSERT_TRUE(recv_line(phone, line, kLineCapacity));
  EXPECT_EQ(line + "\n", have("1"));
  EXPECT_EQ(loop.wait_for(std::chrono::milliseconds(3 * kGiveWayPollMs)),
            std::future_status::timeout)
      << "a session that waits is not ended by its guard alone";
  slot->evicted.store(true);
  const bool ended = loop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended) platform().net->net_shutdown_send(p.client);
  loop.get();
  // A command sent now finds the session gone.
  const std::string second = command("HAS", "2", "7", "100", "6869");
  send_all(p.client, second.data(), second.size());
  platform().net->net_shutdown_send(p.server);
  EXPECT_EQ(test::read_to_end(p.client), "");
  test::close_pair(p);
}

// Once a reply cannot be sent the loop is over: a later wrongly signed command, already
// received, must not be judged or logged.
TEST_F(CommandLoopTest, FailedReplyEndsTheLoopBeforeTheNextCommand) {
  test::FaultPlatform fp;
  ScopedPlatform use(fp.platform());
  test::Fault every_send;
  every_send.persistent = true;
  fp.arm(test::Op::net_send, every_send);
  const std::string wire = command("HAS", "1", "7", "100", "6869") +
                           command("HAS", "2", "5", "6", "6869") + "HAS 3 5 6 6869 " +
                           std::string(64, '0') + "\n";
  EXPECT_EQ(converse(wire), "");
  // The empty reply above would also result if the loop had carried on, since every send fails.
  // Only the log can show that the third command was never judged.
  EXPECT_EQ(log_text().find("bad signature"), std::string::npos) << log_text();
}

// A bad name's ERR goes out after the reply queued before it; when it cannot be sent, the
// loop ends there and reads no further command.
TEST_F(CommandLoopTest, ABadNamesReplyFollowsTheQueueAndItsFailureEndsTheLoop) {
  const std::string wire = command("HAS", "1", "7", "100", "6869") +
                           command("FILE", "2", "5", "6", "c0af") + "HAS 3 5 6 6869 " +
                           std::string(64, '0') + "\n";
  {
    test::FaultPlatform fp;
    ScopedPlatform use(fp.platform());
    test::Fault from_the_second_send;
    from_the_second_send.nth = 2;
    from_the_second_send.persistent = true;
    fp.arm(test::Op::net_send, from_the_second_send);
    EXPECT_EQ(converse(wire), have("1"));
    EXPECT_EQ(log_text().find("bad signature"), std::string::npos) << log_text();
  }
  EXPECT_EQ(converse(wire), have("1") + "ERR bad file name\n");
}

}  // namespace
}  // namespace qn
