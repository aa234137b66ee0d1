/*
 * Checks that the watch logs a line when a network's public state or the permission for public
 * networks changes, and that the board holds each answer, even a missing one. The fixture installs
 * a platform made of a fault double and a switchable service, with the log in a temporary folder.
 * A step sets both inputs, calls look, then compares the new log lines and the board's snapshot.
 * The timing of looks is tested apart, with made-up clock values and no platform.
 */
#include "listener/network_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/dirs.h"
#include "board/board.h"
#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::FaultPlatform;
using test::Op;
using test::TempDir;

// Says whether phones are let in on public networks as the test sets it.
class AllowingService final : public ForwardingService {
 public:
  using ForwardingService::ForwardingService;
  bool svc_public_allowed() noexcept override { return allowed; }
  bool allowed = false;
};

class NetworkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double's platform is copied and only its service replaced; svc_ itself wraps the
    // double's service, so both must live as long as the override.
    Platform p = fault_.platform();
    p.svc = &svc_;
    use_.emplace(p);
    HostDirs d;
    d.data_dir = dir_.path();
    d.config_path = dir_.join("quill_nest.cfg");
    set_host_dirs(d);
  }
  void TearDown() override { use_.reset(); }

  // The log's messages written since the last call, without time stamps.
  std::vector<std::string> new_lines() {
    std::vector<std::string> out;
    const std::string text = test::read_file(dir_.join("quill_nest.log")).value_or("");
    for (std::size_t at = seen_; at < text.size();) {
      const std::size_t end = text.find("\r\n", at);
      out.push_back(text.substr(at + 21, end - at - 21));
      at = end + 2;
    }
    // Remembering the size read so far lets the next call return only what was appended since.
    seen_ = text.size();
    return out;
  }

  TempDir dir_;
  FaultPlatform fault_;
  // Must stay declared after fault_, whose platform it reads while being built.
  AllowingService svc_{*fault_.platform().svc};
  std::optional<ScopedPlatform> use_;
  std::size_t seen_ = 0;
  Board board_;
};

const char kHomePublic[] =
    "Windows treats the network \"Home\" as Public, so it blocks phones. Make it Private in "
    "Settings, or allow quill_nest on public networks";

// One look after another, as the listener's reloads make them: the log speaks at a change
// only, and the board always holds the last answer.
TEST_F(NetworkWatchTest, LogsEachChangeOnceAndNotesEveryAnswer) {
  using N = std::vector<NetworkCategory>;
  const N home_public{{"Home", NetCategory::public_net}};
  struct Step {
    const char* what;
    std::optional<N> networks;  // nothing: the system cannot say (an armed fault)
    bool allowed;
    std::vector<std::string> logged;
  } steps[] = {
      {"private only", N{{"Home", NetCategory::private_net}}, false, {}},
      {"made Public", home_public, false, {kHomePublic}},
      {"still Public: said once", home_public, false, {}},
      {"the system cannot say: the page knows nothing, the log keeps quiet",
       std::nullopt,
       false,
       {}},
      {"Public again after the gap: said again", home_public, false, {kHomePublic}},
      {"allowed on public networks",
       home_public,
       true,
       {"quill_nest is allowed on public networks: phones on \"Home\" can connect"}},
      {"allowed, still Public", home_public, true, {}},
      {"no longer allowed", home_public, false, {kHomePublic}},
      {"made Private",
       N{{"Home", NetCategory::private_net}},
       false,
       {"Windows treats the network \"Home\" as Private now: phones can connect"}},
      {"unknown and domain networks",
       N{{"Wine", NetCategory::unknown}, {"Corp", NetCategory::domain}},
       false,
       {}},
  };
  // One watch serves all the steps, since what a step logs depends on the answer before it.
  NetworkWatch watch;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    svc_.allowed = s.allowed;
    if (s.networks) {
      // The fault is armed as persistent, so without this the steps after the gap would still get
      // no answer.
      fault_.disarm(Op::net_network_categories);
      fault_.set_network_categories(*s.networks);
    } else {
      fault_.arm(Op::net_network_categories, {.persistent = true});
    }
    watch.look(board_);
    EXPECT_EQ(new_lines(), s.logged);
    const StatusSnapshot snap = status_snapshot(board_);
    EXPECT_EQ(snap.networks, s.networks.value_or(N{}));
    EXPECT_EQ(snap.public_allowed, s.allowed);
  }
}

TEST(NetworkWatch, AsksAtTheFirstLoadThenEveryInterval) {
  NetworkWatch watch;
  struct Row {
    // The call that answers true also starts the next interval: after 5,000 the time 34,999 is
    // 29,999 ms on and too early, 35,000 is due. The long gap up to 100,000 gives a single true.
    std::uint64_t now_ms;
    bool due;
  } rows[] = {{5'000, true},  {8'000, false},  {34'999, false},
              {35'000, true}, {38'000, false}, {100'000, true}};
  for (const Row& r : rows) EXPECT_EQ(watch.due(r.now_ms), r.due) << r.now_ms;
}

}  // namespace
}  // namespace qn
