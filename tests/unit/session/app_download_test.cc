#include "session/app_download.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "host/entry.h"
#include "platform/platform.h"
#include "support/fault_platform.h"
#include "support/socket_pair.h"
#include "support/temp_dir.h"

namespace qn {
namespace {

using test::Op;

// What a browser receives for one request while the package's size query fails or not.
TEST(AppDownload, APackageWhoseSizeCannotBeReadIsNotAnnounced) {
  const std::string package = "PK\x03\x04 not really an android package";
  const std::string ok_header =
      "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.android.package-archive\r\n"
      "Content-Disposition: attachment; filename=\"sendling.apk\"\r\n"
      "Content-Length: " +
      std::to_string(package.size()) + "\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    bool size_fails;
    std::string response;
  } cases[] = {
      // clang-format off
      {"size readable", false, ok_header + package},
      {"size unreadable", true, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    ASSERT_TRUE(test::write_file(tmp.join("sendling.apk"), package));
    set_host_dirs({tmp.path(), tmp.join("quill_nest.cfg"), tmp.path()});
    test::FaultPlatform fp;
    if (c.size_fails) fp.arm(Op::fs_size, {.path_contains = "sendling.apk"});
    ScopedPlatform use(fp.platform());

    test::SocketPair pair = test::make_socket_pair();
    ASSERT_TRUE(pair.server.valid());
    std::thread browser([&] { test::send_and_close(pair.client, "GET / HTTP/1.0\r\n\r\n"); });
    LineReader in(pair.server);
    Admission gate;
    Board board;
    serve_app_download(in, gate, nullptr, board);
    browser.join();
    platform().net->net_shutdown_send(pair.server);
    EXPECT_EQ(test::read_to_end(pair.client), c.response);
    EXPECT_EQ(fp.calls(Op::fs_open_read), fp.calls(Op::fs_close)) << "the package stays open";
    test::close_pair(pair);
  }
}

// When a download is cut, for ways a browser reads: the schedule is what its sends took
// and when (ms); a browser that goes on after the schedule is never cut within it, one
// that goes silent is cut when the pace says.
TEST(DownloadPace, AReaderAboveTheFloorIsNeverCutHoweverItPauses) {
  struct Send {
    std::uint64_t at;
    std::uint64_t bytes;
  };
  // count sends of bytes, every step ms from first.
  auto every = [](std::uint64_t first, std::uint64_t step, int count, std::uint64_t bytes) {
    std::vector<Send> v;
    for (int i = 0; i < count; ++i)
      v.push_back({first + step * static_cast<std::uint64_t>(i), bytes});
    return v;
  };
  auto join = [](std::vector<Send> a, const std::vector<Send>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  constexpr std::uint64_t KiB = 1024;
  struct Case {
    const char* what;
    std::vector<Send> sends;
    std::optional<std::uint64_t> cut;  // when, once the sends are over; nothing: not cut
    bool cut_within = false;           // cut before the schedule ends, at `cut`
  };
  const Case cases[] = {
      {"reads nothing: cut 10 s after the buffers filled", {{0, 229 * KiB}}, kDownloadStallMs},
      {"...though the system takes a little now and then",
       {{0, 229 * KiB}, {9000, 4 * KiB}, {18000, 4 * KiB}},
       kDownloadStallMs,
       true},
      {"16 KB/s, a 64 KiB window every 4 s, for 5 minutes", every(0, 4000, 75, 64 * KiB), {}},
      {"...then silent: cut once the last 30 s hold too little", every(0, 4000, 75, 64 * KiB),
       296000 + kDownloadStallMs},
      {"bursts of 480 KB 25 s apart (19 KB/s)", every(0, 25000, 12, 480000), {}},
      {"fast, then a 15 s pause, then on",
       join(every(0, 1000, 30, 32 * KiB), every(45000, 1000, 30, 32 * KiB)),
       {}},
      {"fast for 20 s, then frozen: cut 30 s after its last second", every(0, 1000, 21, 1024 * KiB),
       20000 + kDownloadFloorWindowMs},
      {"16 KiB every 12 s: cut at the first gap", every(0, 12000, 5, 16 * KiB), kDownloadStallMs,
       true},
      // At 49 s the window holds the sends of 20-29 s, 320 KiB.
      {"32 KB/s for 30 s, then a 20 s pause: 11 KB/s over the last 30 s",
       join(every(0, 1000, 30, 32 * KiB), every(50000, 1000, 10, 32 * KiB)), 49000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadPace pace(0);
    std::optional<std::uint64_t> cut;
    for (const Send& s : c.sends) {
      if (pace.cut_at() <= s.at) {
        cut = pace.cut_at();
        break;
      }
      pace.took(s.at, s.bytes);
    }
    if (c.cut_within) {
      EXPECT_EQ(cut, c.cut);
    } else {
      EXPECT_EQ(cut, std::nullopt) << "cut at " << *cut;
      if (c.cut) {
        EXPECT_EQ(pace.cut_at(), *c.cut);
      }
    }
  }
}

}  // namespace
}  // namespace qn
