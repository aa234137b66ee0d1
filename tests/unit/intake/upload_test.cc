#include "intake/upload.h"
#include "wire/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/dirs.h"
#include "intake/placement.h"
#include "intake/received_list.h"
#include "intake/space_reservation.h"
#include "intake_fixture.h"
#include "phone.h"
#include "support/fault_platform.h"
#include "support/temp_dir.h"
#include "wire/digest.h"
#include "wire/line_transport.h"

namespace qn {
namespace {

using test::bytes_of_size;
using test::Fault;
using test::IntakeTest;
using test::kMtime;
using test::Op;

TEST_F(IntakeTest, ANewFileIsReceivedSavedAndListed) {
  auto ts = session();
  const std::string file = bytes_of_size(900);
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime, "42");
  const test::Exchange ex = run_exchange(*ts, offer, file, {.trailer = "HAS next\n"});

  EXPECT_EQ(ex.first, "SEND 0");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "42"));
  EXPECT_EQ(ex.end, UploadEnd::replied);
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
  EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
  EXPECT_EQ(list_file(), offer.file_key + "\n");
  EXPECT_TRUE(is_received(ts->session.received, offer.file_key));
  EXPECT_EQ(log(), std::vector<std::string>{"pixel: saved " + in_phone_dir("IMG_1234.jpg") +
                                            " (900 bytes)"});
  // Not one byte past the digest line was taken.
  std::string line;
  ASSERT_TRUE(recv_line(ts->session.in, line, kLineCapacity));
  EXPECT_EQ(line, "HAS next");
}

TEST_F(IntakeTest, FreeSpaceMustExceedTheBytesToComeByTheMargin) {
  const struct {
    std::size_t held;  // bytes already in the partial file
    std::int64_t free;
    bool refused;
  } cases[] = {
      // clang-format off
      {0, 900 + 209715200, false},
      {0, 900 + 209715199, true},
      {300, 600 + 209715200, false},
      {300, 600 + 209715199, true},
      // Complete: finishing it adds nothing to the disk, so no free space is asked for.
      {900, 0, false},
  };
  // clang-format on
  const std::string file = bytes_of_size(900);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " free " << c.free);
    const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime);
    ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
    ASSERT_TRUE(test::write_file(partial_path(offer), file.substr(0, c.held)));
    fp_.set_free_space(c.free);
    auto ts = session();
    const std::size_t logged = log().size();
    const test::Exchange ex = run_exchange(*ts, offer, file);
    if (c.refused) {
      EXPECT_EQ(ex.first, "ERR not enough space on the PC disk");
      EXPECT_EQ(ex.end, UploadEnd::replied);
      // Bytes held stay for the next offer; an empty partial file made by this offer goes.
      EXPECT_EQ(test::read_file(partial_path(offer)),
                c.held > 0 ? std::optional<std::string>(file.substr(0, c.held)) : std::nullopt);
      EXPECT_EQ(log().size(), logged);
    } else {
      EXPECT_EQ(ex.first, "SEND " + std::to_string(c.held));
      EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
    }
    ASSERT_TRUE(test::remove_tree(folder_));
  }
}

TEST_F(IntakeTest, AFailedFreeSpaceQuerySkipsTheCheck) {
  fp_.set_free_space(std::nullopt);
  auto ts = session();
  const FileOffer offer = test::make_offer("a.jpg", 10, kMtime);
  const test::Exchange ex = run_exchange(*ts, offer, "0123456789");
  EXPECT_EQ(ex.first, "SEND 0");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
}

TEST_F(IntakeTest, AnOpenFailureIsLoggedAndAnswered) {
  const struct {
    Status status;
    const char* reply;
  } cases[] = {
      // clang-format off
      {{Err::sharing, 32}, "ERR this file is already being received"},
      {{Err::other, 5}, "ERR the PC cannot write to the folder"},
      {{Err::not_found, 3}, "ERR the PC cannot write to the folder"},
  };
  // clang-format on
  for (const auto& c : cases) {
    fp_.arm(Op::fs_open_exclusive, {.status = c.status});
    auto ts = session();
    const test::Exchange ex = run_exchange(*ts, test::make_offer("a.jpg", 10, kMtime), "");
    EXPECT_EQ(ex.first, c.reply);
    EXPECT_EQ(ex.end, UploadEnd::replied);
    EXPECT_EQ(last_log(),
              "pixel: cannot write in " + partial_dir_ + " (" + error_text(c.status.code) + ")");
  }
  EXPECT_EQ(log().size(), 3u);
  EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
}

TEST_F(IntakeTest, ASecondReceiverOfTheSameFileIsTurnedAway) {
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime);
  ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
  Status held;
  File f = platform().fs->fs_open_exclusive(partial_path(offer), held);
  ASSERT_TRUE(f.valid());
  Status again;
  EXPECT_FALSE(platform().fs->fs_open_exclusive(partial_path(offer), again).valid());

  auto ts = session();
  const test::Exchange ex = run_exchange(*ts, offer, bytes_of_size(900));
  platform().fs->fs_close(f);
  EXPECT_EQ(ex.first, "ERR this file is already being received");
  EXPECT_EQ(log(), std::vector<std::string>{"pixel: cannot write in " + partial_dir_ + " (" +
                                            error_text(again.code) + ")"});
}

// The refusal goes back to the command loop, which sends it (its tests see the ERR line).
TEST_F(IntakeTest, NoFolderIsRefusedAndNothingIsSentOrCreated) {
  folder_.clear();
  auto ts = session();
  const test::Exchange ex = run_exchange(*ts, test::make_offer("a.jpg", 10, kMtime), "");
  EXPECT_EQ(ex.refusal, ErrReason::no_folder);
  EXPECT_EQ(ex.first, "") << "the upload sent a line itself";
  EXPECT_EQ(ex.end, UploadEnd::replied);
  EXPECT_EQ(fp_.calls(Op::fs_make_dir), 0);
  EXPECT_EQ(fp_.calls(Op::fs_open_exclusive), 0);
  EXPECT_EQ(test::list_dir(tmp_.path()), std::vector<std::string>{"data"});
}

TEST_F(IntakeTest, AShortWriteIsRetriedForTheRest) {
  const std::string file = bytes_of_size(700000);
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 700000, kMtime);
  fp_.arm(Op::fs_write, {.nth = 2, .short_to = 1000, .path_contains = partial_dir_});
  auto ts = session();
  const test::Exchange ex = run_exchange(*ts, offer, file);

  EXPECT_EQ(ex.first, "SEND 0");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
  EXPECT_EQ(fp_.hits(Op::fs_write), 1);
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
  EXPECT_EQ(log(), std::vector<std::string>{"pixel: saved " + in_phone_dir("IMG_1234.jpg") +
                                            " (700000 bytes)"});
}

// A full disk in the middle of the bytes: the phone is still sending, so the rest and the
// digest line are taken, and then it is told why; the session goes on and the partial file
// keeps what was written. Any other write error breaks the transfer off.
TEST_F(IntakeTest, AFailedWriteNamesItsErrorCode) {
  const std::string file = bytes_of_size(700000);
  const struct {
    const char* what;
    int nth;                              // the write that fails (or comes up short)
    std::optional<std::size_t> short_to;  // it stores this much, and the next one fails
    Status status;
    std::size_t kept;  // bytes the partial file keeps
    std::optional<std::string> reply;
  } cases[] = {
      // clang-format off
      {"full at once", 1, std::nullopt, {Err::no_space, 28}, 0,
       "ERR not enough space on the PC disk"},
      {"short, then full", 1, 1000, {Err::no_space, 28}, 1000,
       "ERR not enough space on the PC disk"},
      {"full in the second piece", 2, std::nullopt, {Err::no_space, 112}, 262144,
       "ERR not enough space on the PC disk"},
      {"an I/O error", 1, std::nullopt, {Err::other, 5}, 0, std::nullopt},
  };
  // clang-format on
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string req = std::to_string(++request);
    const FileOffer offer = test::make_offer("a.jpg", 700000, kMtime + request, req);
    Fault fault;
    fault.nth = c.nth;
    fault.path_contains = partial_dir_;
    if (c.short_to) {
      fault.short_to = c.short_to;
      fault.then_fail = c.status;
    } else {
      fault.status = c.status;
    }
    fp_.arm(Op::fs_write, fault);
    auto ts = session();
    const std::size_t logged = log().size();
    const test::Exchange ex = run_exchange(*ts, offer, file, {.trailer = "HAS next\n"});
    fp_.disarm(Op::fs_write);
    EXPECT_EQ(ex.first, "SEND 0");
    EXPECT_EQ(ex.reply, c.reply);
    EXPECT_EQ(ex.end, c.reply ? UploadEnd::replied : UploadEnd::end_session);
    std::vector<std::string> lines = log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "pixel: write failed (" + error_text(c.status.code) + ")");
    EXPECT_EQ(lines.size(), c.reply ? 1u : 2u);  // an interruption adds its line
    EXPECT_EQ(test::read_file(partial_path(offer)),
              c.kept > 0 ? std::optional<std::string>(file.substr(0, c.kept)) : std::nullopt);
    EXPECT_FALSE(is_received(ts->session.received, offer.file_key));
    if (c.reply) {
      // Nothing past the digest line was taken: the next command is read as usual.
      std::string line;
      ASSERT_TRUE(recv_line(ts->session.in, line, kLineCapacity));
      EXPECT_EQ(line, "HAS next");
      // Space again: the next offer resumes from what was kept.
      auto again = session();
      FileOffer next = offer;
      next.request = req + "0";
      const test::Exchange ex2 = run_exchange(*again, next, file);
      EXPECT_EQ(ex2.first, "SEND " + std::to_string(c.kept));
      EXPECT_EQ(ex2.reply, saved_reply(*again, next.request));
    }
  }
}

// A failed flush, truncation or seek is a failed write: the phone is told, nothing is placed
// or listed, the partial file stays as it was, and the next offer resumes from it.
TEST_F(IntakeTest, AFailedFlushTruncateOrSeekIsAFailedWrite) {
  const std::string file = bytes_of_size(900);
  const std::string longer = bytes_of_size(1000, 7);  // no start of this offer
  const struct {
    const char* what;
    Op op;
    Status status;
    std::string held;
    bool before_send;
    const char* reply;
    std::string kept;
    std::size_t resume_at;
  } cases[] = {
      // clang-format off
      {"flush", Op::fs_flush, {Err::other, 5}, "", false,
       "ERR the PC cannot write to the folder", file, 900},
      {"flush, disk full", Op::fs_flush, {Err::no_space, 28}, file.substr(0, 300), false,
       "ERR not enough space on the PC disk", file, 900},
      {"truncate", Op::fs_truncate, {Err::other, 5}, longer, true,
       "ERR the PC cannot write to the folder", longer, 0},
      {"seek", Op::fs_seek, {Err::other, 22}, file.substr(0, 500), true,
       "ERR the PC cannot write to the folder", file.substr(0, 500), 500},
  };
  // clang-format on
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string req = std::to_string(++request);
    FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime + request, req);
    ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
    if (!c.held.empty()) {
      ASSERT_TRUE(test::write_file(partial_path(offer), c.held));
    }
    fp_.arm(c.op, {.status = c.status, .path_contains = partial_dir_});
    const std::size_t logged = log().size();
    {
      auto ts = session();
      const test::Exchange ex = run_exchange(*ts, offer, file);
      EXPECT_EQ(c.before_send ? ex.first : ex.reply.value_or("<none>"), c.reply);
      EXPECT_EQ(ex.end, UploadEnd::replied);
      EXPECT_FALSE(is_received(ts->session.received, offer.file_key));
    }
    fp_.disarm(c.op);
    EXPECT_EQ(log().size(), logged + 1);
    EXPECT_EQ(last_log(), "pixel: write failed (" + error_text(c.status.code) + ")");
    EXPECT_EQ(test::read_file(partial_path(offer)), c.kept);
    EXPECT_FALSE(test::file_exists(in_phone_dir("IMG_1234.jpg")));
    EXPECT_EQ(list_file(), "<missing>");

    auto ts = session();
    offer.request = req + "0";
    const test::Exchange ex = run_exchange(*ts, offer, file);
    EXPECT_EQ(ex.first, "SEND " + std::to_string(c.resume_at));
    EXPECT_EQ(ex.reply, saved_reply(*ts, offer.request));
    EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);  // no stale tail
    ASSERT_TRUE(test::remove_tree(folder_));
    ASSERT_TRUE(test::remove_tree(test::join_path(host_dirs().data_dir, "state")));
    ASSERT_TRUE(test::make_dirs_for_test(test::join_path(host_dirs().data_dir, "state")));
  }
}

// Uploads in progress keep the room they still need: two offers that each fit the free
// space, but not together, are not both accepted.
TEST_F(IntakeTest, UploadsInProgressReserveTheRoomTheyStillNeed) {
  const std::string first = bytes_of_size(1000000, 1);
  const std::string second = bytes_of_size(700000, 2);
  fp_.set_free_space(kSpaceMargin + 1000000 + 700000);  // one byte short of both
  const FileOffer offer1 = test::make_offer("one.bin", 1000000, kMtime, "1");
  const FileOffer offer2 = test::make_offer("two.bin", 700000, kMtime, "2");

  auto ts1 = session();
  std::optional<test::UploadRun> run1;
  run1.emplace(ts1->session, offer1);
  ASSERT_EQ(test::read_line(ts1->link.client), "SEND 0");
  EXPECT_EQ(SpaceReservation::outstanding(), 1000000);
  {
    auto ts2 = session();
    const test::Exchange ex = run_exchange(*ts2, offer2, second);
    EXPECT_EQ(ex.first, "ERR not enough space on the PC disk");
    EXPECT_EQ(ex.end, UploadEnd::replied);
  }
  // The first goes on and ends; its reservation goes with it.
  ASSERT_TRUE(test::send_text(ts1->link.client, first));
  ASSERT_TRUE(test::send_text(ts1->link.client, test::data_digest(ts1->key, offer1, first) + "\n"));
  EXPECT_EQ(test::read_line(ts1->link.client), saved_reply(*ts1, "1"));
  EXPECT_EQ(run1->finish(), UploadEnd::replied);
  EXPECT_EQ(SpaceReservation::outstanding(), 0);

  auto ts2 = session();
  const test::Exchange ex = run_exchange(*ts2, offer2, second);
  EXPECT_EQ(ex.first, "SEND 0");
  EXPECT_EQ(ex.reply, saved_reply(*ts2, "2"));
  EXPECT_EQ(SpaceReservation::outstanding(), 0);
}

// What a reservation holds shrinks as its bytes reach the disk (where the free space shows
// them already), and whatever is left goes when it ends.
TEST(SpaceReservation, HoldsOnlyWhatIsStillToCome) {
  ASSERT_EQ(SpaceReservation::outstanding(), 0);
  {
    std::optional<SpaceReservation> a = SpaceReservation::take(std::nullopt, 1000, 10);
    ASSERT_TRUE(a.has_value());
    a->consumed(300);
    EXPECT_EQ(SpaceReservation::outstanding(), 700);
    a->consumed(5000);  // never below nothing
    EXPECT_EQ(SpaceReservation::outstanding(), 0);
    std::optional<SpaceReservation> b = SpaceReservation::take(1000, 989, 10);  // 999 < 1000
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(SpaceReservation::take(1000, 1, 10).has_value());  // 1 + 10 + 989 >= 1000
    std::optional<SpaceReservation> moved = std::move(b);
    EXPECT_EQ(SpaceReservation::outstanding(), 989);
  }
  EXPECT_EQ(SpaceReservation::outstanding(), 0);
}

// An offer that ends before the first byte of a new partial file leaves no empty file
// behind; a partial file that holds bytes stays for the next offer.
TEST_F(IntakeTest, AnOfferEndingBeforeItsFirstByteLeavesNoEmptyPartialFile) {
  const std::string file = bytes_of_size(900);
  const struct {
    const char* what;
    std::size_t held;
    std::optional<std::int64_t> free;
    test::PhonePlan plan;
  } cases[] = {
      // clang-format off
      {"not enough space", 0, 1000, {}},
      {"cut before the first byte", 0, std::nullopt, {.cut_at = 0}},
      {"full disk at the first write", 0, std::nullopt, {}},
      {"not enough space, bytes held", 300, 1000, {}},
      {"cut, bytes held", 300, std::nullopt, {.cut_at = 300}},
  };
  // clang-format on
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileOffer offer = test::make_offer("a.jpg", 900, kMtime + ++request);
    ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
    if (c.held > 0) {
      ASSERT_TRUE(test::write_file(partial_path(offer), file.substr(0, c.held)));
    }
    if (c.free) fp_.set_free_space(*c.free);
    const bool full = std::string(c.what).find("full") != std::string::npos;
    if (full) fp_.arm(Op::fs_write, {.status = {Err::no_space, 28}, .path_contains = partial_dir_});
    auto ts = session();
    run_exchange(*ts, offer, file, c.plan);
    fp_.disarm(Op::fs_write);
    fp_.set_free_space(std::int64_t{1} << 50);
    if (c.held == 0) {
      EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
    } else {
      EXPECT_EQ(test::read_file(partial_path(offer)), file.substr(0, c.held));
    }
  }
}

TEST_F(IntakeTest, ACutConnectionResumesWhereItStopped) {
  const std::string file = bytes_of_size(900);
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime);
  {
    auto ts = session();
    const test::Exchange ex = run_exchange(*ts, offer, file, {.cut_at = 500});
    EXPECT_EQ(ex.first, "SEND 0");
    EXPECT_EQ(ex.end, UploadEnd::end_session);
  }
  EXPECT_EQ(log(),
            std::vector<std::string>{
                "pixel: IMG_1234.jpg interrupted at 500 of 900 bytes, will continue next time"});
  EXPECT_EQ(test::read_file(partial_path(offer)), file.substr(0, 500));

  auto ts = session();
  const int writes_before = fp_.calls(Op::fs_write);
  FileOffer again = offer;
  again.request = "2";
  const test::Exchange ex = run_exchange(*ts, again, file);
  EXPECT_EQ(ex.first, "SEND 500");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "2"));
  EXPECT_GE(fp_.calls(Op::fs_write) - writes_before, 1);
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
}

TEST_F(IntakeTest, ALargerPartialFileIsEmptiedFirst) {
  const std::string file = bytes_of_size(900);
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime);
  ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
  ASSERT_TRUE(test::write_file(partial_path(offer), bytes_of_size(1000, 7)));
  auto ts = session();
  const test::Exchange ex = run_exchange(*ts, offer, file);
  EXPECT_EQ(ex.first, "SEND 0");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
  EXPECT_EQ(test::read_file(in_phone_dir("IMG_1234.jpg")), file);
}

TEST_F(IntakeTest, AWrongDigestDiscardsThePartialFile) {
  const std::string file = bytes_of_size(900);
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime);
  auto ts = session();
  std::string upper = test::data_digest(ts->session.key, offer, file);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const test::Exchange ex = run_exchange(*ts, offer, file, {.digest_line = upper});
  EXPECT_EQ(ex.reply, "ERR file check failed, tap again");
  EXPECT_EQ(ex.end, UploadEnd::replied);
  EXPECT_FALSE(test::file_exists(partial_path(offer)));
  EXPECT_FALSE(test::file_exists(in_phone_dir("IMG_1234.jpg")));
  EXPECT_EQ(log(), std::vector<std::string>{
                       "pixel: IMG_1234.jpg arrived damaged or changed while sending, discarded"});
}

TEST_F(IntakeTest, AnOverlongDigestLineInterruptsWithThePartialComplete) {
  const std::string file = bytes_of_size(900);
  const FileOffer offer = test::make_offer("IMG_1234.jpg", 900, kMtime);
  {
    auto ts = session();
    const test::Exchange ex =
        run_exchange(*ts, offer, file, {.digest_line = std::string(128, 'a')});
    EXPECT_EQ(ex.end, UploadEnd::end_session);
  }
  EXPECT_EQ(log(),
            std::vector<std::string>{
                "pixel: IMG_1234.jpg interrupted at 900 of 900 bytes, will continue next time"});
  EXPECT_EQ(test::read_file(partial_path(offer)), file);
  // Only the digest line travels next time.
  expect_resume_sends_only_the_digest(offer, file);
}

TEST_F(IntakeTest, InterruptionsBeforeTheDataCountWhatWasDigested) {
  const std::string file = bytes_of_size(600000);
  const FileOffer offer = test::make_offer("big.bin", 600000, kMtime);
  const struct {
    Op op;
    Fault fault;
    std::int64_t counted;
  } cases[] = {
      // The second read-back piece fails: the first one counts.
      {Op::fs_read, {.nth = 2, .path_contains = partial_dir_}, 262144},
      // SEND cannot be sent: the resume offset counts.
      {Op::net_send, {}, 500000},
      // The size of the partial file cannot be had.
      {Op::fs_size, {.path_contains = partial_dir_}, 0},
  };
  ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
  for (const auto& c : cases) {
    SCOPED_TRACE(op_name(c.op));
    ASSERT_TRUE(test::write_file(partial_path(offer), file.substr(0, 500000)));
    auto ts = session();
    fp_.arm(c.op, c.fault);
    test::UploadRun run(ts->session, offer);
    EXPECT_EQ(run.finish(), UploadEnd::end_session);
    fp_.disarm(c.op);
    EXPECT_EQ(last_log(), "pixel: big.bin interrupted at " + std::to_string(c.counted) +
                              " of 600000 bytes, will continue next time");
    EXPECT_EQ(test::read_file(partial_path(offer)), file.substr(0, 500000));
  }
}

// Whichever way an upload ends, every handle on the partial file is closed, and only once:
// a handle left open would keep the next offer of the file out (or, on Windows, the file
// from being moved or deleted).
TEST_F(IntakeTest, EveryEndingClosesThePartialFileOnce) {
  const std::string file = bytes_of_size(900);
  const struct {
    const char* ending;
    std::size_t held;  // bytes already in the partial file
    Op op;             // the call that fails, count_ for none
    Fault fault;
    test::PhonePlan plan;
    std::optional<std::int64_t> free_space;
    bool duplicate_stored = false;  // the phone folder already holds the same bytes
    bool ends_before_send = false;  // interrupted before SEND: nothing reaches the phone
  } cases[] = {
      // clang-format off
      {"saved", 0, Op::count_, {}, {}, {}},
      {"saved as a duplicate", 0, Op::count_, {}, {}, {}, true},
      {"resumed and saved", 500, Op::count_, {}, {}, {}},
      {"not enough space", 0, Op::count_, {}, {}, 1000},
      {"size unknown", 0, Op::fs_size, {.path_contains = ".partial"}, {}, {}, false, true},
      {"read-back failed", 500, Op::fs_read, {.path_contains = ".partial"}, {}, {}, false, true},
      {"connection cut", 0, Op::count_, {}, {.cut_at = 300}, {}},
      {"write failed", 0, Op::fs_write, {.path_contains = ".partial"}, {}, {}},
      {"damaged", 0, Op::count_, {}, {.digest_line = std::string(64, '0')}, {}},
      {"digest line too long", 0, Op::count_, {}, {.digest_line = std::string(128, 'a')}, {}},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    std::string name = "f";  // built in steps: g++ 12 at -O3 misreads the one-line form
    name += std::to_string(++n);
    name += ".jpg";
    const FileOffer offer = test::make_offer(name, 900, kMtime);
    const std::string partial = partial_path(offer);
    ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
    if (c.held > 0) {
      ASSERT_TRUE(test::write_file(partial, file.substr(0, c.held)));
    }
    if (c.duplicate_stored) {
      ASSERT_TRUE(test::write_file(in_phone_dir(name), file));
    }
    if (c.op != Op::count_) fp_.arm(c.op, c.fault);
    if (c.free_space) fp_.set_free_space(*c.free_space);

    auto ts = session();
    auto opens = [&] { return fp_.calls(Op::fs_open_exclusive) + fp_.calls(Op::fs_open_read); };
    const int opens_before = opens();
    const int closes_before = fp_.calls(Op::fs_close);
    if (c.ends_before_send) {
      // No SEND comes for the phone to wait on.
      test::UploadRun run(ts->session, offer);
      EXPECT_EQ(run.finish(), UploadEnd::end_session);
    } else {
      run_exchange(*ts, offer, file, c.plan);
    }
    if (c.op != Op::count_) fp_.disarm(c.op);
    fp_.set_free_space(std::int64_t{1} << 50);

    const std::vector<std::string> opened = fp_.paths(Op::fs_open_exclusive);
    EXPECT_NE(std::find(opened.begin(), opened.end(), partial), opened.end());
    // Every file opened during the upload (the partial file; for a duplicate both files
    // compared) is closed once.
    EXPECT_EQ(fp_.calls(Op::fs_close) - closes_before, opens() - opens_before);
  }
}

TEST_F(IntakeTest, TheFileTimeIsSetOnlyForMtimesThatFit) {
  const struct {
    std::int64_t mtime;
    int sets;
  } cases[] = {
      // clang-format off
      {0, 0},
      {1, 1},
      {kMtime, 1},
      {kMaxFileTimeSeconds, 1},
      {kMaxFileTimeSeconds + 1, 0},
      {999999999999999999, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtime);
    auto ts = session();
    const int before = fp_.calls(Op::fs_set_mtime);
    const test::Exchange ex = run_exchange(*ts, test::make_offer("t.txt", 3, c.mtime), "abc");
    EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
    EXPECT_EQ(fp_.calls(Op::fs_set_mtime) - before, c.sets);
    ASSERT_TRUE(test::remove_tree(in_phone_dir("t.txt")));
  }
}

// The month folder an upload with this mtime goes to ("YYYY_MM"); empty when the time
// does not convert.
std::string month_folder(std::int64_t mtime) {
  const std::optional<CivilTime> t = platform().sys->sys_local_time(mtime);
  if (!t) return {};
  char month[16];
  std::snprintf(month, sizeof month, "%04d_%02d", t->year, t->month);
  return month;
}

TEST_F(IntakeTest, MonthFoldersHoldTheFileAndThePartialDirectoryStaysInThePhoneFolder) {
  const std::string month = month_folder(kMtime);
  ASSERT_FALSE(month.empty());
  auto ts = session(/*split_month=*/1);
  const test::Exchange ex = run_exchange(*ts, test::make_offer("a.jpg", 3, kMtime), "abc");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
  EXPECT_EQ(test::read_file(test::join_path(in_phone_dir(month), "a.jpg")), "abc");
  EXPECT_EQ(test::list_dir(phone_dir_), (std::vector<std::string>{".partial", month}));
}

// The folders are made at a session's first upload only; one removed in between is made
// again when the open or the move inside it finds it gone, and the file is still saved.
TEST_F(IntakeTest, FoldersAreMadeOnceASessionAndAgainWhenOneIsGone) {
  const std::string month = month_folder(kMtime);
  ASSERT_FALSE(month.empty());
  const struct {
    const char* what;
    int split_month;
    std::string removed;  // removed between the two uploads; empty: nothing
    int opens, moves;     // by the second upload
  } cases[] = {
      // clang-format off
      {"nothing removed", 0, "", 1, 1},
      {"nothing removed, month folders", 1, "", 1, 1},
      {"partial directory removed", 0, partial_dir_, 2, 1},
      {"phone folder removed", 0, phone_dir_, 2, 1},
      {"phone folder removed, month folders", 1, phone_dir_, 2, 1},
      {"month folder removed", 1, in_phone_dir(month), 1, 2},
  };
  // clang-format on
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ts = session(c.split_month);
    const std::string first = "first" + std::to_string(++n) + ".jpg";
    EXPECT_EQ(run_exchange(*ts, test::make_offer(first, 3, kMtime), "abc").reply,
              saved_reply(*ts, "1"));
    if (!c.removed.empty()) {
      ASSERT_TRUE(test::remove_tree(c.removed));
    }
    const int dirs = fp_.calls(Op::fs_make_dir);
    const int opens = fp_.calls(Op::fs_open_exclusive);
    const int moves = fp_.calls(Op::fs_move_noreplace);
    const std::string second = "second" + std::to_string(n) + ".jpg";
    EXPECT_EQ(run_exchange(*ts, test::make_offer(second, 4, kMtime, "2"), "abcd").reply,
              saved_reply(*ts, "2"));
    const std::string dest = c.split_month ? in_phone_dir(month) : phone_dir_;
    EXPECT_EQ(test::read_file(test::join_path(dest, second)), "abcd");
    EXPECT_EQ(fp_.calls(Op::fs_make_dir) > dirs, !c.removed.empty());
    EXPECT_EQ(fp_.calls(Op::fs_open_exclusive) - opens, c.opens);
    EXPECT_EQ(fp_.calls(Op::fs_move_noreplace) - moves, c.moves);
    EXPECT_EQ(test::list_dir(partial_dir_), std::vector<std::string>{});
    ASSERT_TRUE(test::remove_tree(phone_dir_));
  }
}

// The open is tried again only where the folders were taken as made, and only once.
TEST_F(IntakeTest, AFolderThatCannotBeMadeAgainIsAnsweredAfterOneMoreTry) {
  fp_.arm(Op::fs_open_exclusive, {.nth = 1, .status = {Err::not_found, 2}});
  auto ts = session();
  const int opens = fp_.calls(Op::fs_open_exclusive);
  EXPECT_EQ(run_exchange(*ts, test::make_offer("a.jpg", 3, kMtime), "abc").first,
            "ERR the PC cannot write to the folder");
  EXPECT_EQ(fp_.calls(Op::fs_open_exclusive) - opens, 1);  // made just now: no second try

  fp_.arm(Op::fs_open_exclusive, {.nth = 1, .persistent = true, .status = {Err::not_found, 2}});
  const int dirs = fp_.calls(Op::fs_make_dir);
  EXPECT_EQ(run_exchange(*ts, test::make_offer("a.jpg", 3, kMtime, "2"), "abc").first,
            "ERR the PC cannot write to the folder");
  EXPECT_EQ(fp_.hits(Op::fs_open_exclusive), 2);
  EXPECT_GT(fp_.calls(Op::fs_make_dir), dirs);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "pixel: cannot write in " + partial_dir_ + " (" + error_text(2) + ")",
                       "pixel: cannot write in " + partial_dir_ + " (" + error_text(2) + ")"}));

  // Once the folders can be had again, the next offer is received.
  fp_.disarm(Op::fs_open_exclusive);
  EXPECT_EQ(run_exchange(*ts, test::make_offer("a.jpg", 3, kMtime, "3"), "abc").reply,
            saved_reply(*ts, "3"));
}

// Each folder an upload makes is made durable once, by a flush of the folder holding it:
// the session's later uploads, and a new session's, flush no folder but the one each file
// is moved into.
TEST_F(IntakeTest, AFolderIsFlushedOnceWhenItIsMade) {
  auto ts = session(/*split_month=*/1);
  EXPECT_EQ(run_exchange(*ts, test::make_offer("a.jpg", 3, kMtime), "abc").reply,
            saved_reply(*ts, "1"));
  const std::string month = test::list_dir(phone_dir_).back();
  const std::string month_dir = test::join_path(phone_dir_, month);
  EXPECT_EQ(fp_.paths(Op::fs_flush_dir),
            (std::vector<std::string>{tmp_.path(), folder_, phone_dir_, phone_dir_, month_dir}))
      << "the photos, phone, partial and month folders' holders, then the move's folder";
  EXPECT_EQ(run_exchange(*ts, test::make_offer("b.jpg", 3, kMtime, "2"), "def").reply,
            saved_reply(*ts, "2"));
  auto next = session(/*split_month=*/1);
  EXPECT_EQ(run_exchange(*next, test::make_offer("c.jpg", 3, kMtime, "3"), "ghi").reply,
            saved_reply(*next, "3"));
  EXPECT_EQ(fp_.paths(Op::fs_flush_dir),
            (std::vector<std::string>{tmp_.path(), folder_, phone_dir_, phone_dir_, month_dir,
                                      month_dir, month_dir}));
  EXPECT_EQ(test::list_dir(test::join_path(phone_dir_, month)),
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

// A folder whose making cannot be flushed could vanish with what is put in it: that is a
// failed write. The phone is told, nothing is listed, and the file goes into no folder.
TEST_F(IntakeTest, AFolderThatCannotBeMadeDurableIsAFailedWrite) {
  const std::string month = month_folder(kMtime);
  ASSERT_FALSE(month.empty());
  const struct {
    const char* what;
    int nth;              // the failing flush among the first upload's
    std::string flushed;  // what it flushes
    std::string named;    // the folder the log line names
  } cases[] = {
      {"the photos folder", 1, tmp_.path(), partial_dir_},
      {"the phone folder", 2, folder_, partial_dir_},
      {"the partial folder", 3, phone_dir_, partial_dir_},
      {"the month folder", 4, phone_dir_, in_phone_dir(month)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test::remove_tree(folder_));
    const std::size_t before = fp_.paths(Op::fs_flush_dir).size();
    fp_.arm(Op::fs_flush_dir, {.nth = c.nth});
    auto ts = session(/*split_month=*/1);
    const test::Exchange ex = run_exchange(*ts, test::make_offer("a.jpg", 3, kMtime), "abc");
    EXPECT_EQ(ex.first, "ERR the PC cannot write to the folder");
    EXPECT_EQ(ex.end, UploadEnd::replied);
    EXPECT_EQ(list_file(), "<missing>");
    EXPECT_FALSE(is_received(ts->session.received, test::make_offer("a.jpg", 3, kMtime).file_key));
    EXPECT_EQ(last_log(), "pixel: cannot write in " + c.named + " (" + error_text(5) + ")");
    const std::vector<std::string> flushed = fp_.paths(Op::fs_flush_dir);
    ASSERT_EQ(flushed.size(), before + static_cast<std::size_t>(c.nth));
    EXPECT_EQ(flushed.back(), c.flushed);
    fp_.disarm(Op::fs_flush_dir);
  }

  // A month folder removed between two uploads is made again before the move: when that
  // cannot be flushed either, the file is not moved and not confirmed.
  ASSERT_TRUE(test::remove_tree(folder_));
  auto ts = session(/*split_month=*/1);
  const FileOffer first = test::make_offer("a.jpg", 3, kMtime);
  ASSERT_EQ(run_exchange(*ts, first, "abc").reply, saved_reply(*ts, "1"));
  ASSERT_TRUE(test::remove_tree(in_phone_dir(month)));
  fp_.arm(Op::fs_flush_dir, {.nth = 1});
  const test::Exchange ex = run_exchange(*ts, test::make_offer("b.jpg", 3, kMtime, "2"), "def");
  EXPECT_EQ(ex.reply, "ERR the PC could not save the file");
  EXPECT_EQ(list_file(), first.file_key + "\n");
  EXPECT_EQ(last_log(), "pixel: could not save b.jpg (" + error_text(5) + ")");
  EXPECT_EQ(test::list_dir(partial_dir_).size(), 1u)
      << "the verified file waits for the next offer";
  EXPECT_EQ(test::list_dir(in_phone_dir(month)), std::vector<std::string>{});
}

TEST_F(IntakeTest, AMtimeWithoutLocalTimeUsesThePhoneFolder) {
  fp_.arm(Op::sys_local_time, {});
  auto ts = session(/*split_month=*/1);
  const test::Exchange ex = run_exchange(*ts, test::make_offer("a.jpg", 3, kMtime), "abc");
  EXPECT_EQ(ex.reply, saved_reply(*ts, "1"));
  EXPECT_EQ(test::read_file(in_phone_dir("a.jpg")), "abc");
}

TEST_F(IntakeTest, LargeFilesCheckOutInEveryWayThePiecesCome) {
  const std::string file = bytes_of_size(1000000);
  const struct {
    const char* what;
    std::size_t held;
    std::optional<std::size_t> recv_short;
    bool no_helper_thread;
  } cases[] = {
      // clang-format off
      {"whole pieces", 0, std::nullopt, false},
      {"tiny receives", 0, 777, false},
      {"tiny receives, no helper thread", 0, 777, true},
      {"resumed after three pieces", 3 * 262144 + 5, std::nullopt, false},
      {"resumed, no helper thread", 3 * 262144 + 5, std::nullopt, true},
      {"complete partial file", 1000000, std::nullopt, false},
  };
  // clang-format on
  int request = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string req = std::to_string(++request);
    const FileOffer offer = test::make_offer("a.bin", 1000000, kMtime + request, req);
    ASSERT_TRUE(test::make_dirs_for_test(partial_dir_));
    ASSERT_TRUE(test::write_file(partial_path(offer), file.substr(0, c.held)));
    if (c.recv_short) fp_.arm(Op::net_recv, {.persistent = true, .short_to = c.recv_short});
    if (c.no_helper_thread) fp_.arm(Op::sys_start_thread, {.persistent = true});
    auto ts = session();
    const test::Exchange ex = run_exchange(*ts, offer, file);
    fp_.disarm(Op::net_recv);
    fp_.disarm(Op::sys_start_thread);
    EXPECT_EQ(ex.first, "SEND " + std::to_string(c.held));
    EXPECT_EQ(ex.reply, saved_reply(*ts, req));
    EXPECT_EQ(test::read_file(in_phone_dir("a.bin")), file);
    ASSERT_TRUE(test::remove_tree(in_phone_dir("a.bin")));
  }
  EXPECT_GE(fp_.calls(Op::sys_start_thread), 6);
}

TEST(MakeDirs, CutsAtEverySeparatorFromTheFourthUnit) {
  test::FaultPlatform fp;
  ScopedPlatform use(fp.platform());
  const struct {
    std::string path;
    std::vector<std::string> made;
  } cases[] = {
      // clang-format off
      {"D:\\Photos\\pixel\\.partial", {"D:\\Photos", "D:\\Photos\\pixel", "D:\\Photos\\pixel\\.partial"}},
      {"D:/Photos/pixel", {"D:/Photos", "D:/Photos/pixel"}},
      {"D:\\Photos/a\\b", {"D:\\Photos", "D:\\Photos/a", "D:\\Photos/a\\b"}},
      {"/srv/photos/pixel", {"/srv", "/srv/photos", "/srv/photos/pixel"}},
      {"ab/c", {"ab/c"}},
      {"\xc3\xbc\xc3\xbc/x", {"\xc3\xbc\xc3\xbc/x"}},  // two units before the slash
      {"\xf0\x9f\x98\x80/x", {"\xf0\x9f\x98\x80/x"}},  // a pair is two units, not three
      {"\xf0\x9f\x98\x80" "a/x", {"\xf0\x9f\x98\x80" "a", "\xf0\x9f\x98\x80" "a/x"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Every creation fails, so nothing reaches the disk.
    fp.arm(Op::fs_make_dir, {.persistent = true});
    const std::size_t before = fp.paths(Op::fs_make_dir).size();
    make_dirs(c.path);
    const std::vector<std::string> all = fp.paths(Op::fs_make_dir);
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.made) << c.path;
  }
}

TEST(MakeDirs, UsesOnlyTheFirst1023Units) {
  test::FaultPlatform fp;
  ScopedPlatform use(fp.platform());
  fp.arm(Op::fs_make_dir, {.persistent = true});
  const std::string path = "D:\\" + std::string(1019, 'a') + "\xc3\xbc" + "\\tail";
  make_dirs(path);
  const std::vector<std::string> made = fp.paths(Op::fs_make_dir);
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made.back(), path.substr(0, 3 + 1019 + 2));  // 1023 units: the ü is the last
}

TEST(PartialName, IsTheFirst32HexOfTheKeyedFileKey) {
  // From the first row of tests/unit/wire/protocol_test.cc, worked out apart from our code.
  const std::string name = partial_name("11 1714397045 494d475f313233342e6a7067");
  EXPECT_EQ(name, "776243c0ef4c09730ea3e388fc735f3d");
  EXPECT_NE(partial_name("11 1714397046 494d475f313233342e6a7067"), name);
}

}  // namespace
}  // namespace qn
