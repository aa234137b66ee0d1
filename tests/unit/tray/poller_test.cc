/*
 * Drives TrayPoller with queued status texts and a clock passed to poll, then HttpStatusSource
 * against a real socket on the loopback address. Each poll fetches once and gives back a
 * TrayUpdate: the state, whether the look changed, and the notices due. The model holds the latest
 * state and carries the switch for notices about files. Answers must be queued in the order of the
 * polls, since the fake source hands them out front first.
 */
#include "tray/poller.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace qn {
namespace {

// Hands out the answers a test queued, one per fetch; nothing (a page that does not answer)
// once they run out.
class FakeSource : public StatusSource {
 public:
  std::deque<std::optional<std::string>> answers;
  int fetches = 0;
  std::optional<std::string> fetch() noexcept override {
    // Counted even when the queue is empty, so a test can tell that a poll did ask and got
    // nothing.
    ++fetches;
    if (answers.empty()) return std::nullopt;
    std::optional<std::string> a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

// recent goes unchanged into the JSON array, so several saves must come already joined by commas,
// newest first.
std::string listening(const std::string& recent = "") {
  return R"({"service":{"listen_ip":"0.0.0.0","port":8737},"uploads":[],"recent":[)" + recent +
         "]}";
}

// The name is not escaped, so it must hold no quote or backslash.
std::string saved(const std::string& name, int size) {
  return R"({"time":"2026-12-20 10:00:00","phone":"Pixel-7","name":")" + name + R"(","size":)" +
         std::to_string(size) + R"(,"duplicate":false})";
}

TEST(TrayPoller, LooksAndNoticesOverAServiceLife) {
  FakeSource source;
  TrayModel model;
  TrayPoller poller(source, model);
  const std::string receiving =
      R"({"service":{"listen_ip":"0.0.0.0","port":8737},"uploads":[{"phone":"Pixel-7",)"
      R"("file":"b.jpg","received":50,"size":200}],"recent":[)" +
      saved("a.jpg", 100) + "]}";
  source.answers = {
      std::nullopt,                 // not started yet
      "HTTP error page, not JSON",  // something else on the port
      listening(),                  // up
      listening(),                  // the same
      receiving,                    // a.jpg saved, b.jpg on its way
      receiving,                    // the same percent
      listening(saved("b.jpg", 200) + "," + saved("a.jpg", 100)),
  };
  // One step for each queued answer, in the same order. The first expects no changed look because
  // not_running is also where the poller starts. The receiving steps show 50 of 200 bytes, thus
  // 25%.
  struct Step {
    ServiceMode mode;
    bool look_changed;
    std::string tooltip;
  } steps[] = {
      {ServiceMode::not_running, false, "quill_nest: not running"},
      {ServiceMode::not_running, false, "quill_nest: not running"},
      {ServiceMode::listening, true, "quill_nest: listening on 0.0.0.0:8737"},
      {ServiceMode::listening, false, "quill_nest: listening on 0.0.0.0:8737"},
      {ServiceMode::receiving, true, "quill_nest: receiving b.jpg from Pixel-7, 25%"},
      {ServiceMode::receiving, false, "quill_nest: receiving b.jpg from Pixel-7, 25%"},
      {ServiceMode::listening, true, "quill_nest: listening on 0.0.0.0:8737"},
  };
  std::uint64_t now = 5000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.tooltip);
    TrayUpdate u = poller.poll(now += kPollIntervalMs);
    EXPECT_EQ(u.status.mode, s.mode);
    EXPECT_EQ(u.look_changed, s.look_changed);
    EXPECT_EQ(tray_tooltip(u.status), s.tooltip);
    EXPECT_EQ(model.status(), u.status);
    EXPECT_TRUE(u.notices.empty()) << "the batch is not over yet";
  }
  // Both files came while the tray watched; the batch ends once the phone is quiet, even with
  // the page gone meanwhile.
  TrayUpdate u = poller.poll(now += NoticeBatcher::kQuietMs);
  EXPECT_EQ(u.status.mode, ServiceMode::not_running);
  EXPECT_TRUE(u.look_changed);
  ASSERT_EQ(u.notices.size(), 1u);
  // a.jpg stood in three of the lists but is counted once: 100 + 200 = 300 bytes.
  EXPECT_EQ(u.notices[0].text(), "2 photos from Pixel-7, 300 bytes");
  // Seven steps and the closing poll, which found the queue empty and so saw a page that does not
  // answer.
  EXPECT_EQ(source.fetches, 8);
}

// A Public network is said when it first shows, once, and again only after it was gone;
// the files' off switch does not silence it.
TEST(TrayPoller, APublicNetworkIsSaidOncePerAppearance) {
  FakeSource source;
  TrayModel model;
  model.set_notices(false);
  TrayPoller poller(source, model);
  // Builds a status with one public_network hint for each name; no names give an empty list.
  auto with_public = [](std::vector<std::string> names) {
    std::string hints;
    for (const std::string& n : names) {
      if (!hints.empty()) hints += ",";
      hints += R"({"cause":"public_network","text":"Public: )" + n + R"("})";
    }
    return R"({"service":{"port":8737,"reach_hints":[)" + hints + "]}}";
  };
  source.answers = {listening(),           with_public({"Home"}),
                    with_public({"Home"}), with_public({"Home", "Cafe"}),
                    listening(),           with_public({"Home"})};
  // One entry for each answer above. The fourth still has Home, so only Cafe is new; the fifth has
  // no hints, which makes Home new again in the sixth.
  const std::vector<std::vector<std::string>> want = {{}, {"Public: Home"}, {}, {"Public: Cafe"},
                                                      {}, {"Public: Home"}};
  std::uint64_t now = 5000;
  for (const auto& w : want) {
    EXPECT_EQ(poller.poll(now += kPollIntervalMs).public_notices, w);
  }
}

TEST(TrayPoller, TheOffSwitchReachesTheNotices) {
  FakeSource source;
  TrayModel model;
  TrayPoller poller(source, model);
  EXPECT_TRUE(model.notices());
  source.answers = {listening(), listening(saved("a.jpg", 1))};
  // This poll sees the empty list, so a.jpg in the next one counts as a new save and not as one
  // from before the tray started. Without it the test would pass whatever the switch did.
  poller.poll(1000);
  model.set_notices(false);
  EXPECT_FALSE(model.notices());
  poller.poll(2000);
  // The same list once more, now with the switch on and the full gap passed: a save seen while it
  // was off must not be announced late.
  source.answers = {listening(saved("a.jpg", 1))};
  model.set_notices(true);
  EXPECT_TRUE(poller.poll(2000 + NoticeBatcher::kPerPhoneGapMs).notices.empty());
}

// One connection on 127.0.0.1 answered with a fixed text (nothing: accepted and never
// answered), through the operating system's sockets.
class OnePage {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. Port 0 lets the system pick a free one, read back through
  // net_local_port.
  explicit OnePage(std::optional<std::string> answer) {
    Net& net = *platform().net;
    net.net_startup();
    listener_ = net.net_socket(SockKind::stream);
    EXPECT_TRUE(net.net_bind(listener_, "127.0.0.1", 0).ok());
    EXPECT_TRUE(net.net_listen(listener_, 4).ok());
    port_ = net.net_local_port(listener_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      Net& n = *platform().net;
      Socket c = n.net_accept(listener_);
      if (!c.valid()) return;
      n.net_set_timeouts(c, 2000);
      char buf[1024];
      // Reads up to the blank line that ends a request's head, which may come in several pieces; a
      // closed connection, an error or the time-out ends the loop too.
      for (;;) {
        const long got = n.net_recv(c, buf, sizeof buf, false);
        if (got <= 0) break;
        request_.append(buf, static_cast<std::size_t>(got));
        if (request_.find("\r\n\r\n") != std::string::npos) break;
      }
      if (answer) {
        n.net_send(c, answer->data(), answer->size());
        // Closing marks the end of an answer that has no Content-Length.
        n.net_close(c);
      } else {
        held_ = c;  // the client's time-out ends this one
      }
    });
  }
  ~OnePage() {
    // The thread must be over before its sockets are closed. It first waits in net_accept, so a
    // test has to connect once to each page for this join to return.
    thread_.join();
    if (held_.valid()) platform().net->net_close(held_);
    platform().net->net_close(listener_);
  }
  int port() const { return port_; }
  const std::string& request() {
    // request_ is written by the thread, so it may be read only after the join. The empty thread
    // put in its place gives the destructor something to join; joining a finished std::thread
    // object twice throws.
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  Socket listener_;
  Socket held_;
  int port_ = -1;
  std::string request_;
  std::thread thread_;
};

TEST(HttpStatusSource, FetchesTheStatusJson) {
  OnePage page(std::string("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"service\":1}"));
  HttpStatusSource source(page.port());
  // fetch hands back the body as it came: here service is a number, which read_status_json would
  // refuse.
  EXPECT_EQ(source.fetch(), std::optional<std::string>("{\"service\":1}"));
  EXPECT_EQ(page.request().substr(0, 26), "GET /status.json HTTP/1.1\r");
}

TEST(HttpStatusSource, NothingWithoutAGoodAnswer) {
  {
    OnePage page(std::string("HTTP/1.1 503 Busy\r\n\r\n{}"));
    EXPECT_EQ(HttpStatusSource(page.port()).fetch(), std::nullopt);
  }
  {
    OnePage page(std::nullopt);
    // The page reads the request and then keeps the connection open, so only the client's own
    // time-out, the second argument, can end this fetch.
    EXPECT_EQ(HttpStatusSource(page.port(), 200).fetch(), std::nullopt) << "a page that hangs";
  }
  // A port nothing listens on: one just closed.
  int closed_port;
  {
    OnePage page(std::string("HTTP/1.1 200 OK\r\n\r\n{}"));
    closed_port = page.port();
    // Shows that the port did answer a moment ago, and gives the page the one connection its
    // destructor waits for.
    EXPECT_TRUE(HttpStatusSource(closed_port).fetch());
  }
  EXPECT_EQ(HttpStatusSource(closed_port, 500).fetch(), std::nullopt);
}

}  // namespace
}  // namespace qn
