// Room on the disk: a stalled upload keeps only a lead of its reservation, so one phone's
// offer cannot refuse another's photo; and unfinished uploads beyond their phone's share
// make room, the oldest first, before anyone is refused for space.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "intake/partial_holds.h"
#include "intake/partial_sweep.h"
#include "intake/space_reservation.h"
#include "intake/upload.h"
#include "intake_fixture.h"
#include "phone.h"
#include "platform/forwarding.h"
#include "test_clock.h"

namespace qn {
namespace {

using test::IntakeTest;
using test::kMtime;

// Waits in real time until done() holds, calling step() between looks; false after 20 s.
template <typename F, typename S>
bool eventually(F done, S step) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(SpaceReservation, AStalledReservationKeepsItsLeadUntilItFitsAgain) {
  ASSERT_EQ(SpaceReservation::outstanding(), 0);
  {
    std::optional<SpaceReservation> a = SpaceReservation::take(std::nullopt, 1000, 10);
    std::optional<SpaceReservation> other = SpaceReservation::take(std::nullopt, 100, 10);
    ASSERT_TRUE(a && other);
    a->stall(300);
    EXPECT_EQ(SpaceReservation::outstanding(), 400);
    EXPECT_TRUE(a->stalled());
    a->stall(500);  // a stall never grows it
    EXPECT_EQ(SpaceReservation::outstanding(), 400);
    a->consumed(200);  // written while stalled: out of the lead
    EXPECT_EQ(SpaceReservation::outstanding(), 200);
    EXPECT_EQ(a->unreserved(), 700);
    // Taking back its 800 beside the other's 100 needs more than 910 free.
    EXPECT_FALSE(a->resume(800 + 10 + 100, 10));
    EXPECT_EQ(SpaceReservation::outstanding(), 200);
    EXPECT_TRUE(a->resume(800 + 10 + 100 + 1, 10));
    EXPECT_EQ(SpaceReservation::outstanding(), 900);
    EXPECT_FALSE(a->stalled());
    a->stall(50);
    EXPECT_TRUE(a->resume(std::nullopt, 10));  // free space not known: no check, as take()
    EXPECT_EQ(SpaceReservation::outstanding(), 900);
  }
  EXPECT_EQ(SpaceReservation::outstanding(), 0);
}

// A disk that holds only the test's folder: with a capacity set, its free space is that
// capacity less the files under the folder (else the fault double's). Listings give files
// the last-change times the test chose.
class DiskFs final : public ForwardingFs {
 public:
  DiskFs(Fs& real, std::string root) : ForwardingFs(real), root_(std::move(root)) {}

  std::int64_t capacity = 0;
  std::map<std::string, std::int64_t> touched;  // by file name; set before uploads start

  std::optional<std::int64_t> fs_free_space(const std::string& dir) noexcept override {
    if (capacity == 0) return ForwardingFs::fs_free_space(dir);
    std::int64_t used = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(test::to_fs_path(root_), ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (it->is_regular_file(size_ec)) {
        used += static_cast<std::int64_t>(it->file_size(size_ec));
      }
    }
    return capacity - used;
  }
  std::optional<std::vector<DirEntry>> fs_list_dir(const std::string& dir) noexcept override {
    std::optional<std::vector<DirEntry>> entries = ForwardingFs::fs_list_dir(dir);
    if (entries) {
      for (DirEntry& e : *entries) {
        if (auto t = touched.find(e.name); t != touched.end()) e.touched = t->second;
      }
    }
    return entries;
  }

 private:
  std::string root_;
};

class RoomTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    disk_.emplace(*fp_.platform().fs, folder_);
    Platform p = fp_.platform();
    p.sys = &clock_;
    p.fs = &*disk_;
    use_.emplace(p);
  }
  // Moves the clock on until the upload in progress has stalled (its reservation down to
  // the lead).
  void wait_for_stall() {
    ASSERT_TRUE(eventually([] { return SpaceReservation::outstanding() == kStalledLead; },
                           [this] { clock_.offset_ms += 500; }));
  }
  std::string partial_of(const std::string& phone, const std::string& name) const {
    return test::join_path(test::join_path(test::join_path(folder_, phone), ".partial"), name);
  }

  test::TestClock clock_{*fp_.platform().sys};
  std::optional<DiskFs> disk_;
  std::optional<ScopedPlatform> use_;
};

// An upload larger than the lead, sized to just fit beside the margin.
constexpr std::int64_t kBig = 70 * 1024 * 1024;
constexpr std::size_t kPhoto = 3000000;

TEST_F(RoomTest, AStalledOfferDoesNotRefuseAnotherUpload) {
  fp_.set_free_space(kSpaceMargin + kBig + 1);
  const std::string big(static_cast<std::size_t>(kBig), 'b');
  const std::string photo = test::bytes_of_size(kPhoto);
  auto stalled = session();
  const FileOffer big_offer = test::make_offer("VID_0001.mp4", kBig, kMtime, "1");
  test::UploadRun big_run(stalled->session, big_offer);
  ASSERT_EQ(test::read_line(stalled->link.client), "SEND 0");
  {
    auto other = session();
    const test::Exchange ex =
        run_exchange(*other, test::make_offer("IMG_1.jpg", kPhoto, kMtime), photo);
    EXPECT_EQ(ex.first, "ERR not enough space on the PC disk");  // the whole claim stands
  }
  wait_for_stall();
  {
    auto other = session();
    const test::Exchange ex =
        run_exchange(*other, test::make_offer("IMG_2.jpg", kPhoto, kMtime), photo);
    EXPECT_EQ(ex.first, "SEND 0");
    EXPECT_EQ(ex.reply, saved_reply(*other, "1"));
  }
  // A whole piece: it moves again, and its claim is whole again.
  ASSERT_TRUE(
      test::send_text(stalled->link.client, std::string_view(big).substr(0, kTransferPiece)));
  EXPECT_TRUE(eventually(
      [] {
        return SpaceReservation::outstanding() == kBig - static_cast<std::int64_t>(kTransferPiece);
      },
      [] {}));
  platform().net->net_shutdown_send(stalled->link.client);
  EXPECT_EQ(big_run.finish(), UploadEnd::end_session);
  EXPECT_EQ(SpaceReservation::outstanding(), 0);
  EXPECT_EQ(test::read_file(partial_path(big_offer)), big.substr(0, kTransferPiece));
}

TEST_F(RoomTest, AStalledUploadThatNoLongerFitsEndsAsDiskFull) {
  fp_.set_free_space(kSpaceMargin + kBig + 1);
  const std::string big(static_cast<std::size_t>(kBig), 'b');
  auto ts = session();
  const FileOffer offer = test::make_offer("VID_0001.mp4", kBig, kMtime, "1");
  test::UploadRun run(ts->session, offer);
  ASSERT_EQ(test::read_line(ts->link.client), "SEND 0");
  ASSERT_TRUE(test::send_text(ts->link.client, std::string_view(big).substr(0, kTransferPiece)));
  wait_for_stall();
  // Meanwhile the disk filled: what it still expects fits no more.
  fp_.set_free_space(kSpaceMargin + kBig - static_cast<std::int64_t>(kTransferPiece));
  const Socket phone = ts->link.client;
  std::thread sender([&] {
    test::send_text(phone, std::string_view(big).substr(kTransferPiece));
    test::send_text(phone, test::data_digest(ts->key, offer, big) + "\n");
  });
  EXPECT_EQ(test::read_line(ts->link.client), "ERR not enough space on the PC disk");
  sender.join();
  EXPECT_EQ(run.finish(), UploadEnd::replied);
  EXPECT_EQ(test::read_file(partial_path(offer)), big.substr(0, kTransferPiece));
  EXPECT_EQ(log(), std::vector<std::string>{});
  EXPECT_EQ(SpaceReservation::outstanding(), 0);
}

// Another phone ("tablet") left unfinished uploads until the disk is down to the margin,
// and a photo of 50,000 bytes finds 40,000 above it.
TEST_F(RoomTest, UnfinishedUploadsBeyondTheirPhonesShareMakeRoomOldestFirst) {
  struct Part {
    std::string name;
    std::int64_t size;
    std::int64_t touched;
  };
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
  const struct {
    const char* what;
    std::vector<Part> parts;
    std::string held;  // one held by an upload in progress
    bool saved;
    std::vector<std::string> left;
    std::vector<std::string> log;
  } cases[] = {
      // clang-format off
      // Share: (40,000 + 9 MiB) / 2 = 4,738,592; c (newest) stays within it, b and a do not.
      {"the oldest beyond the share goes, and only as much as needed",
       {{a, 4194304, 100}, {b, 3145728, 200}, {c, 2097152, 300}}, "", true, {b, c},
       {"tablet: removed 1 unfinished upload(s) beyond its share of the disk, to make room "
        "(4194304 bytes)"}},
      {"one held by an upload in progress is passed by",
       {{a, 4194304, 100}, {b, 3145728, 200}, {c, 2097152, 300}}, a, true, {a, c},
       {"tablet: removed 1 unfinished upload(s) beyond its share of the disk, to make room "
        "(3145728 bytes)"}},
      // The newest is beyond the share too, but the two oldest free enough.
      {"several small ones, oldest first",
       {{a, 6000, 100}, {b, 6000, 200}, {c, 6000, 300}, {d, 9437184, 400}}, "", true, {c, d},
       {"tablet: removed 2 unfinished upload(s) beyond its share of the disk, to make room "
        "(12000 bytes)"}},
      // Share: (40,000 + 30,000) / 2 = 35,000.
      {"within its share nothing goes", {{d, 30000, 100}}, "", false, {d}, {}},
  };
  // clang-format on
  const std::string photo = test::bytes_of_size(50000);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::int64_t parts = 0;
    for (const Part& p : k.parts) {
      ASSERT_TRUE(test::make_dirs_for_test(partial_of("tablet", "")));
      ASSERT_TRUE(test::write_file(partial_of("tablet", p.name),
                                   std::string(static_cast<std::size_t>(p.size), 'p')));
      disk_->touched[p.name] = p.touched;
      parts += p.size;
    }
    disk_->capacity = kSpaceMargin + 40000 + parts;
    std::optional<PartialHold> hold;
    if (!k.held.empty()) {
      hold.emplace(PartialHold::take(partial_of("tablet", k.held), "tablet\n", 0));
      ASSERT_TRUE(hold->held());
    }
    const std::size_t logged = log().size();

    auto ts = session();
    const test::Exchange ex =
        run_exchange(*ts, test::make_offer("IMG_0001.jpg", 50000, kMtime), photo);
    if (k.saved) {
      EXPECT_EQ(ex.first, "SEND 0");
      EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
    } else {
      EXPECT_EQ(ex.first, "ERR not enough space on the PC disk");
    }
    EXPECT_EQ(test::list_dir(partial_of("tablet", "")), k.left);
    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    if (k.saved) lines.pop_back();  // the photo's saved line
    EXPECT_EQ(lines, k.log);

    hold.reset();
    disk_->capacity = 0;
    disk_->touched.clear();
    ASSERT_TRUE(test::remove_tree(folder_));
  }
}

}  // namespace
}  // namespace qn
