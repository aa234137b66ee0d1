/*
 * Feeds sessions, uploads, saves and refusals into a Board and checks what a reader gets back.
 * Tests act through the status_ calls and then take a fresh status_snapshot. Upload calls work on
 * the slot that opening a session handed out, so the session comes first. The fixture installs a
 * ClockSys as the platform's sys, so elapsed times and the 24-hour counts advance only when a test
 * adds to clock_.now.
 */
#include "board/board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/forwarding.h"
#include "platform/platform.h"

namespace qn {
namespace {

// The OS's own clock replaced by one the test moves.
class ClockSys : public ForwardingSys {
 public:
  ClockSys() : ForwardingSys(*os_platform().sys) {}
  // Each call steps the seconds by one and wraps after 59, so the calendar stays within 10:00 and
  // is independent of now.
  CivilTime sys_local_now() noexcept override { return {2026, 12, 20, 10, 0, second++ % 60}; }
  std::uint64_t sys_tick_ms() noexcept override { return now; }

  std::uint64_t now = 1'000'000'000;
  int second = 0;
};

// prefix followed by n (built without operator+, which mingw's -O3 warns about wrongly).
std::string numbered(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

class BoardTest : public ::testing::Test {
 protected:
  // Copies the OS platform and swaps only sys. board_ is constructed before this runs, so the test
  // clock applies to calls on the board, not to its constructor.
  void SetUp() override {
    Platform p = os_platform();
    p.sys = &clock_;
    scoped_.emplace(p);
  }
  void TearDown() override { scoped_.reset(); }

  // Declared before scoped_, because the installed platform points at it and members are destroyed
  // in reverse order.
  ClockSys clock_;
  std::optional<ScopedPlatform> scoped_;
  Board board_;
};

TEST_F(BoardTest, EverySessionGetsASlotUntilAllAreTaken) {
  std::vector<SessionSlot*> held;
  for (int i = 0; i < kStatusSlots; ++i) {
    SessionSlot* s = status_session_open(board_, numbered("p", i), "10.0.0.1");
    ASSERT_NE(s, nullptr) << i;
    held.push_back(s);
  }
  EXPECT_EQ(status_session_open(board_, "late", "10.0.0.2"), nullptr);
  // With every slot held, closing this one leaves a single free slot, so the next open has to
  // return the same pointer.
  status_session_close(held[3]);
  EXPECT_EQ(status_session_open(board_, "late", "10.0.0.2"), held[3]);
  // A phone's last connection is recorded even when no slot was free.
  bool seen_late = false;
  for (const StatusPhoneActivity& a : status_snapshot(board_).activity) {
    if (a.name == "late") {
      seen_late = true;
      EXPECT_EQ(a.last_peer, "10.0.0.2");
    }
  }
  EXPECT_TRUE(seen_late);
}

TEST_F(BoardTest, UploadIsVisibleFromBeginToEnd) {
  StatusHold hold;
  hold.open(board_, "Pixel-7", "192.168.1.5");
  SessionSlot* slot = hold.slot();
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(status_snapshot(board_).uploads.empty()) << "a session without an upload shows none";

  status_upload_begin(slot, "VID.mp4", 1000, 400);
  clock_.now += 2000;
  StatusSnapshot s = status_snapshot(board_);
  ASSERT_EQ(s.uploads.size(), 1u);
  EXPECT_EQ(s.uploads[0].phone, "Pixel-7");
  EXPECT_EQ(s.uploads[0].file, "VID.mp4");
  EXPECT_EQ(s.uploads[0].received, 400) << "the resumed bytes are held from the start";
  EXPECT_EQ(s.uploads[0].resumed_from, 400);
  EXPECT_EQ(s.uploads[0].elapsed_ms, 2000u);

  // Takes the total held so far, not an increment: 700 after a start at 400 reads back as 700, not
  // 1100.
  slot->upload_progress(700);
  EXPECT_EQ(status_snapshot(board_).uploads.at(0).received, 700);

  status_upload_end(slot);
  EXPECT_TRUE(status_snapshot(board_).uploads.empty());

  // The next upload of the same session starts from its own resume point.
  status_upload_begin(slot, "IMG.jpg", 50, 0);
  EXPECT_EQ(status_snapshot(board_).uploads.at(0).received, 0);
}

TEST_F(BoardTest, LongNamesAreCutWithoutSplittingACharacter) {
  StatusHold hold;
  hold.open(board_, "p", "1.2.3.4");
  // kSlotFileMax - 1 ASCII bytes, then a two-byte character that does not fit whole.
  const std::string name = std::string(kSlotFileMax - 1, 'a') + "\xC3\xA9" + "tail";
  status_upload_begin(hold.slot(), name, 1, 0);
  EXPECT_EQ(status_snapshot(board_).uploads.at(0).file, std::string(kSlotFileMax - 1, 'a'));
}

// Of 60 entries the newest 50 stay, newest first: 60 down to 11. Even numbers are marked
// duplicates, hence f60 is one.
TEST_F(BoardTest, RecentListsKeepTheNewestFifty) {
  for (int i = 1; i <= 60; ++i) {
    status_note_saved(board_, "p", numbered("f", i), i, i % 2 == 0);
    status_note_refusal(board_, numbered("10.0.0.", i), "wrong key");
  }
  const StatusSnapshot s = status_snapshot(board_);
  ASSERT_EQ(s.saves.size(), kStatusRecentMax);
  ASSERT_EQ(s.refusals.size(), kStatusRecentMax);
  EXPECT_EQ(s.saves.front().name, "f60");
  EXPECT_TRUE(s.saves.front().duplicate);
  EXPECT_EQ(s.saves.back().name, "f11");
  EXPECT_EQ(s.refusals.front().name, "10.0.0.60");
  EXPECT_EQ(s.refusals.front().reason, "wrong key");
  EXPECT_EQ(s.refusals.back().name, "10.0.0.11");
}

TEST_F(BoardTest, SavesCountForTwentyFourHours) {
  constexpr std::uint64_t kHour = 3'600'000;
  auto day_count = [this] {
    for (const StatusPhoneActivity& a : status_snapshot(board_).activity) {
      if (a.name == "p") return a.saved_24h;
    }
    // Tells a phone absent from the activity list apart from one listed with no saves.
    return std::int64_t{-1};
  };
  status_note_saved(board_, "p", "a", 1, false);
  status_note_saved(board_, "p", "b", 1, true);  // a duplicate was received too
  clock_.now += 23 * kHour;
  status_note_saved(board_, "p", "c", 1, false);
  EXPECT_EQ(day_count(), 3);
  // a and b are now 24 h 10 min old and drop out; c is 1 h 10 min old and still counts.
  clock_.now += 1 * kHour + 10 * 60 * 1000;  // the first two are now more than 24 h old
  EXPECT_EQ(day_count(), 1);
  // c is now 25 h 10 min old, yet the phone stays listed, with 0 rather than -1.
  clock_.now += 24 * kHour;
  EXPECT_EQ(day_count(), 0);
  status_note_saved(board_, "p", "d", 1, false);
  // d is exactly 24 h old when e arrives and must not be added to it.
  clock_.now += 24 * kHour;  // the same bucket again, a day later
  status_note_saved(board_, "p", "e", 1, false);
  EXPECT_EQ(day_count(), 1) << "a bucket reused after a day starts from zero";
}

}  // namespace
}  // namespace qn
