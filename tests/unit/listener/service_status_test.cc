// The service manager's one-line status: what it says for each state and count, that it
// follows the board's sessions and uploads, and that a busy listener looks at most once a
// second and sends only a changed line. Reports are read back through the fault double.
#include "listener/service_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/platform.h"
#include "support/fault_platform.h"

namespace qn {
namespace {

using test::Op;

TEST(ServiceStatusText, SaysWhatTheListenerDoes) {
  struct Row {
    std::string text, want;
  } rows[] = {
      {listening_status("0.0.0.0", 8737, {0, 0}),
       "listening on 0.0.0.0:8737, 0 phones connected, 0 uploads"},
      {listening_status("0.0.0.0", 8737, {1, 1}),
       "listening on 0.0.0.0:8737, 1 phone connected, 1 upload"},
      {listening_status("192.168.1.20", 9000, {2, 1}),
       "listening on 192.168.1.20:9000, 2 phones connected, 1 upload"},
      {listening_status("127.0.0.1", 1, {16, 16}),
       "listening on 127.0.0.1:1, 16 phones connected, 16 uploads"},
      {retrying_status("10.0.0.5", 8737), "cannot listen on 10.0.0.5:8737, retrying"},
      {waiting_status("/etc/quill_nest/quill_nest.cfg"),
       "waiting for the configuration /etc/quill_nest/quill_nest.cfg"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, r.want);
}

// A listener's looks: at each instant it asks whether a look is due and, if so, offers the
// text it would send now.
struct Offer {
  std::uint64_t at_ms;
  std::string text;
};

TEST(ServiceStatus, SendsAChangedLineAtMostOnceASecond) {
  struct Row {
    const char* what;
    std::vector<Offer> offers;
    std::vector<std::string> sent;
  } rows[] = {
      {"the first look sends at once", {{5000, "a"}}, {"a"}},
      {"an unchanged line is not sent again", {{0, "a"}, {1000, "a"}, {2000, "a"}}, {"a"}},
      {"a change within the second waits for the next look",
       {{0, "a"}, {10, "b"}, {999, "c"}, {1000, "c"}},
       {"a", "c"}},
      {"a change that goes back within the second is never seen",
       {{0, "a"}, {400, "b"}, {1200, "a"}},
       {"a"}},
      {"a busy loop: a look every 100 ms, a new line at each",
       {{0, "0"},
        {100, "1"},
        {200, "2"},
        {900, "9"},
        {1000, "10"},
        {1100, "11"},
        {2050, "20"},
        {2100, "21"}},
       {"0", "10", "20"}},
      {"a quiet second does not delay the next change", {{0, "a"}, {7000, "b"}}, {"a", "b"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::FaultPlatform fp;
    ScopedPlatform use(fp.platform());
    ServiceStatus status;
    for (const Offer& o : r.offers) {
      if (status.due(o.at_ms)) status.look(o.text, o.at_ms);
    }
    EXPECT_EQ(fp.paths(Op::svc_report_status), r.sent);
  }
}

TEST(ServiceStatus, FollowsTheBoardsPhonesAndUploads) {
  test::FaultPlatform fp;
  ScopedPlatform use(fp.platform());
  Board board;
  ServiceStatus status;
  std::uint64_t now = 0;
  const auto look = [&] {
    now += kServiceStatusIntervalMs;
    if (status.due(now)) status.look(listening_status("0.0.0.0", 8737, status_counts(board)), now);
  };

  look();
  std::optional<StatusHold> a, b;
  a.emplace().open(board, "Pixel-7", "10.0.0.2");
  look();
  b.emplace().open(board, "Laptop", "10.0.0.3");
  status_upload_begin(b->slot(), "beach.jpg", 1000, 0);
  look();
  look();  // nothing changed
  status_upload_end(b->slot());
  a.reset();
  look();
  b.reset();
  look();

  EXPECT_EQ(fp.paths(Op::svc_report_status),
            (std::vector<std::string>{
                "listening on 0.0.0.0:8737, 0 phones connected, 0 uploads",
                "listening on 0.0.0.0:8737, 1 phone connected, 0 uploads",
                "listening on 0.0.0.0:8737, 2 phones connected, 1 upload",
                "listening on 0.0.0.0:8737, 1 phone connected, 0 uploads",
                "listening on 0.0.0.0:8737, 0 phones connected, 0 uploads",
            }));
}

}  // namespace
}  // namespace qn
