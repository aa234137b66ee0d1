// A run over sessions: a PC that lets every session die before it answers about a file
// costs a few deadlines, not one for every file, and a PC that takes no connection at all is
// one message for the run, not one for every file.
#include <gtest/gtest.h>

#include <string>

#include "fake_pc.h"
#include "platform/platform.h"
#include "sender/dispatch.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::FakePc;

TEST(SenderRun, SessionsLostWithoutAnAnswerStopTheRun) {
  constexpr int kTimeoutMs = 300;
  constexpr int kFiles = 5;
  enum class Pc { silent_at_every_file, answers_every_other_file, silent_in_handshake };
  const struct {
    const char* what;
    Pc pc;
    RunEnd end;
    int sessions;  // the connections the phone made
    int failed;    // the offers that got a result, every one failed
  } cases[] = {
      // The first session got its HAS answers; the three after it got nothing.
      {"a PC that never answers FILE", Pc::silent_at_every_file, RunEnd::stalled, 4, 4},
      // Every session gets one answer before it dies: the run goes on to the end.
      {"a PC that answers every other FILE", Pc::answers_every_other_file, RunEnd::done, 3, 5},
      {"a PC that never finishes the handshake", Pc::silent_in_handshake, RunEnd::stalled, 3, 0},
  };
  test::TempDir dir;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = dir.join("IMG_" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(test::write_file(path, "photo"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int files_asked = 0;
    FakePc pc(
        [&](FakePc& p) {
          if (c.pc == Pc::silent_in_handshake) {
            p.line();
            return;
          }
          p.handshake();
          if (p.sessions() == 1) {
            for (int i = 0; i < kFiles; ++i) p.line();
            for (int i = 0; i < kFiles; ++i) p.send("MISSING\n");
          }
          // Silence is the script's end: the PC waits for the phone to give up on it.
          for (;;) {
            if (p.line() == "<none>") return;
            if (c.pc == Pc::silent_at_every_file || files_asked++ % 2 == 1) return;
            p.send("ERR the PC cannot write to the folder\n");
          }
        },
        /*max_sessions=*/10);
    OfferFeed feed;
    for (int i = 0; i < kFiles; ++i)
      feed.add({dir.join("IMG_" + std::to_string(i) + ".jpg"), 5, 1, "494d47"});
    feed.finish();
    Reporter rep(std::nullopt, kFiles, 5 * kFiles);
    RunPlan plan{{"127.0.0.1", pc.port()}, "cam1", test::kKey, 1, false, kTimeoutMs};
    RunResult run = run_offers(plan, feed, rep);
    const Totals t = rep.finish(false);
    EXPECT_EQ(run.end, c.end) << run.message;
    EXPECT_EQ(pc.sessions(), c.sessions);
    EXPECT_EQ(t.failed, c.failed);
    EXPECT_EQ(t.sent + t.already_there, 0);
    if (c.end == RunEnd::stalled) {
      EXPECT_NE(run.message.find("answered nothing in 3 sessions in a row"), std::string::npos)
          << run.message;
      EXPECT_NE(run.message.find(" within 300 ms"), std::string::npos) << "the last reason";
      EXPECT_EQ(run.message.find('\n'), std::string::npos) << "one line";
    }
  }
}

TEST(SenderRun, APcThatTakesNoConnectionIsOneMessageForTheRun) {
  constexpr int kFiles = 19;
  const struct {
    const char* what;
    bool listener_drops;  // the connections are not taken in time (else refused)
    int jobs;
    int tries;  // connections the phone attempted
    const char* message_part;
  } cases[] = {
      {"nothing listens", false, 1, 1 + kReconnects, "cannot connect to 127.0.0.1:"},
      {"nothing listens, four jobs", false, 4, 1 + kReconnects, "cannot connect to 127.0.0.1:"},
      {"the requests are dropped", true, 1, 1, "did not take the connection within 250 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FaultPlatform fp;
    ScopedPlatform use(fp.platform());
    // A port bound and never listened on refuses every connection.
    Net& net = *platform().net;
    net.net_startup();
    Socket held = net.net_socket(SockKind::stream);
    ASSERT_TRUE(net.net_bind(held, "127.0.0.1", 0).ok());
    const int port = net.net_local_port(held);
    if (c.listener_drops)
      fp.arm(test::Op::net_connect_within, {.persistent = true, .status = {Err::timed_out, 110}});
    OfferFeed feed;
    for (int i = 0; i < kFiles; ++i)
      feed.add({std::string("IMG_").append(std::to_string(i)), 5, 1, "49"});
    feed.finish();
    Reporter rep(std::nullopt, kFiles, 5 * kFiles);
    RunPlan plan{{"127.0.0.1", port}, "cam1", test::kKey, c.jobs, false, 1000, 250};
    RunResult run = run_offers(plan, feed, rep);
    net.net_close(held);
    const Totals t = rep.finish(false);
    EXPECT_EQ(run.end, RunEnd::unreachable) << run.message;
    EXPECT_NE(run.message.find(c.message_part), std::string::npos) << run.message;
    EXPECT_EQ(run.message.find('\n'), std::string::npos) << "one line";
    EXPECT_EQ(t.failed + t.sent + t.already_there, 0) << "no file gets a line of its own";
    EXPECT_EQ(fp.calls(test::Op::net_connect_within), c.tries);
  }
}

}  // namespace
}  // namespace qn
