#include "session/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qn {
namespace {

// A table of its own, over a counter of its own, driven by the test's clock (ms).
class AdmissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Slot> admit(const std::string& peer, std::uint64_t now) {
    std::optional<Admission::Admitted> a = gate_.admit(Socket{next_sock_++}, peer, now);
    if (!a) return nullptr;
    last_ = *a;
    return a->slot;
  }
  // Fills every slot with strangers from peer at now.
  std::vector<std::shared_ptr<Slot>> fill(const std::string& peer, std::uint64_t now) {
    std::vector<std::shared_ptr<Slot>> v;
    for (int i = 0; i < kMaxSessions; ++i) v.push_back(admit(peer, now));
    return v;
  }

  std::atomic<std::int32_t> counter_{0};
  Admission gate_{counter_};
  Admission::Admitted last_;
  std::intptr_t next_sock_ = 100;
};

TEST_F(AdmissionTest, SixteenThenTheSeventeenthIsRefusedWhileNoStrangerHasHadThreeSeconds) {
  std::vector<std::shared_ptr<Slot>> held = fill("10.0.0.1", 0);
  for (const auto& s : held) ASSERT_TRUE(s);
  EXPECT_EQ(counter_.load(), 16);
  for (std::uint64_t t : {0u, 1000u, 2999u}) {
    EXPECT_FALSE(admit("10.0.0.1", t)) << t;
    EXPECT_EQ(counter_.load(), 16) << "the refused one's +1 is taken back";
  }
  gate_.leave(held.back(), 2999);
  EXPECT_EQ(counter_.load(), 15);
  EXPECT_TRUE(admit("10.0.0.1", 2999));
}

TEST_F(AdmissionTest, ANewConnectionTakesTheOldestStrangersSlot) {
  std::vector<std::shared_ptr<Slot>> held;
  for (int i = 0; i < kMaxSessions; ++i)
    held.push_back(admit("10.0.0." + std::to_string(i + 2), i * 10));
  std::shared_ptr<Slot> fresh = admit("10.0.0.1", 3000);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(last_.evicted);
  EXPECT_EQ(last_.evicted, held[0]);
  EXPECT_TRUE(held[0]->evicted.load());
  // The evicted worker still counts until it is gone, but its slot is given away: the next
  // newcomer needs another stranger of 3 s (held[1] at 10 ms is one only from 3010 ms).
  EXPECT_EQ(counter_.load(), 17);
  EXPECT_FALSE(admit("10.0.0.1", 3005));
  EXPECT_TRUE(admit("10.0.0.1", 3010));
  EXPECT_EQ(last_.evicted, held[1]);
  gate_.leave(held[0], 3010);
  gate_.leave(held[1], 3010);
  EXPECT_EQ(counter_.load(), 16);
  EXPECT_FALSE(admit("10.0.0.1", 3011)) << "held[2] is only 2991 ms old";
}

TEST_F(AdmissionTest, TrustedConnectionsAreNeverEvicted) {
  std::vector<std::shared_ptr<Slot>> held = fill("10.0.0.1", 0);
  for (const auto& s : held) ASSERT_TRUE(gate_.trust(s));
  EXPECT_FALSE(admit("10.0.0.2", 3600000));
  // And an evicted one cannot become trusted afterwards.
  gate_.leave(held[0], 3600000);
  std::shared_ptr<Slot> stranger = admit("10.0.0.3", 3600000);
  ASSERT_TRUE(admit("10.0.0.2", 3603000));
  EXPECT_EQ(last_.evicted, stranger);
  EXPECT_FALSE(gate_.trust(stranger));
}

TEST_F(AdmissionTest, StrikesWithinAMinuteStartAPenaltyThatGrowsAndAnAuthenticationClears) {
  const std::string a = "10.0.0.9";
  struct Step {
    std::uint64_t at;
    bool penalty_started;
    std::uint64_t penalty_ms;
  };
  // Three strikes within 60 s; strikes spread wider never add up; repeat offences double.
  const Step steps[] = {
      // clang-format off
      {0, false, 0},        {30000, false, 0},  {61000, false, 0},  // 0 has left the window
      {62000, true, 60000}, {100000, false, 0},  // during the penalty: nothing more
      {122000, false, 0},   {123000, false, 0}, {124000, true, 120000},
      {250000, false, 0},   {251000, false, 0}, {252000, true, 240000},
  };
  // clang-format on
  for (const Step& s : steps) {
    const Strike got = gate_.strike(a, s.at);
    EXPECT_EQ(got.penalty_started, s.penalty_started) << s.at;
    EXPECT_EQ(got.penalty_ms, s.penalty_ms) << s.at;
  }
  EXPECT_TRUE(gate_.penalized(a, 252000 + 239999));
  EXPECT_FALSE(gate_.penalized(a, 252000 + 240000));
  EXPECT_FALSE(gate_.penalized("10.0.0.8", 253000)) << "other addresses are not affected";

  gate_.authenticated(a, 253000);
  EXPECT_FALSE(gate_.penalized(a, 253000));
  gate_.strike(a, 600000);
  gate_.strike(a, 600001);
  EXPECT_EQ(gate_.strike(a, 600002).penalty_ms, 60000u) << "a first offence again";
}

TEST_F(AdmissionTest, PenaltiesAreCappedAndForgottenAfterAnHour) {
  const std::string a = "10.0.0.9";
  std::uint64_t t = 0;
  std::uint64_t last = 0;
  for (int round = 0; round < 7; ++round) {
    gate_.strike(a, t);
    gate_.strike(a, t + 1);
    last = gate_.strike(a, t + 2).penalty_ms;
    t += 2 + last;
  }
  EXPECT_EQ(last, kMaxPenaltyMs);
  t += kOffenderMemoryMs;
  gate_.strike(a, t);
  gate_.strike(a, t + 1);
  EXPECT_EQ(gate_.strike(a, t + 2).penalty_ms, kFirstPenaltyMs);
}

TEST_F(AdmissionTest, EvictionsCountAsStrikes) {
  // Three strangers of one address evicted within a minute put it under a penalty.
  fill("10.0.0.9", 0);
  for (std::uint64_t t : {3000u, 3001u}) {
    ASSERT_TRUE(admit("10.0.0.1", t));
    EXPECT_FALSE(last_.strike.penalty_started);
  }
  ASSERT_TRUE(admit("10.0.0.1", 3002));
  EXPECT_TRUE(last_.strike.penalty_started);
  EXPECT_TRUE(gate_.penalized("10.0.0.9", 3003));
  EXPECT_FALSE(gate_.penalized("10.0.0.1", 3003));
}

TEST_F(AdmissionTest, TenWrongProofsPerMinuteAreAnswered) {
  const std::string a = "10.0.0.9";
  for (int i = 0; i < kWrongProofsPerWindow; ++i) {
    EXPECT_EQ(gate_.key_guessing(a, 1000 + i), KeyGuessing::open);
    EXPECT_TRUE(gate_.note_wrong_proof(a, 1000 + i)) << i;
  }
  EXPECT_FALSE(gate_.note_wrong_proof(a, 1010)) << "the eleventh is not answered";
  EXPECT_EQ(gate_.key_guessing(a, 1011), KeyGuessing::throttled_now);
  EXPECT_EQ(gate_.key_guessing(a, 1012), KeyGuessing::throttled);
  EXPECT_EQ(gate_.key_guessing("10.0.0.8", 1012), KeyGuessing::open);
  EXPECT_EQ(gate_.key_guessing(a, 60999), KeyGuessing::throttled);
  // The first wrong proof leaves the window at 61000 ms: one more guess may be answered.
  EXPECT_EQ(gate_.key_guessing(a, 61000), KeyGuessing::open);
  EXPECT_TRUE(gate_.note_wrong_proof(a, 61000));
  EXPECT_FALSE(gate_.note_wrong_proof(a, 61000));
  EXPECT_EQ(gate_.key_guessing(a, 61000), KeyGuessing::throttled_now) << "a new episode";
}

// Strangers that end without a handshake count by how many an address opens in a minute,
// however short each one lived and whoever closed it.
TEST_F(AdmissionTest, StrangersEndingWithoutAHandshakeCountByNumberNotByAge) {
  struct Case {
    const char* what;
    int count;
    std::uint64_t every_ms;  // between one opening and the next
    std::uint64_t lives_ms;  // how long each is held before it ends
    int penalty_at;          // which one (1-based) starts a penalty; 0 for none
  };
  const Case cases[] = {
      {"29 within the minute are allowed", kUnfinishedForPenalty - 1, 150, 2500, 0},
      {"30 held 2.5 s each", kUnfinishedForPenalty, 150, 2500, kUnfinishedForPenalty},
      {"30 held 0.3 s each", kUnfinishedForPenalty, 20, 300, kUnfinishedForPenalty},
      {"30 port checks closed at once", kUnfinishedForPenalty, 10, 0, kUnfinishedForPenalty},
      {"one every 2.1 s never adds up to 30", 90, 2100, 300, 0},
      {"after a 60-s pause the count starts again", 40, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    Admission gate(counter_);
    const std::string a = "10.0.0.9";
    int started_at = 0;
    Strike started;
    for (int i = 1; i <= c.count; ++i) {
      std::uint64_t at = static_cast<std::uint64_t>(i) * c.every_ms;
      if (std::string(c.what).find("pause") != std::string::npos && i > 20) at += 60000;
      std::shared_ptr<Slot> s = gate.admit(Socket{next_sock_++}, a, at)->slot;
      const Strike got = gate.leave(s, at + c.lives_ms);
      if (got.penalty_started && started_at == 0) {
        started_at = i;
        started = got;
      }
    }
    EXPECT_EQ(started_at, c.penalty_at) << c.what;
    if (c.penalty_at != 0) {
      EXPECT_EQ(started.penalty_ms, kFirstPenaltyMs) << c.what;
      EXPECT_EQ(started.connections, kUnfinishedForPenalty) << c.what;
    }
    EXPECT_EQ(counter_.load(), 0) << c.what;
  }
}

TEST_F(AdmissionTest, HandshakesAndDownloadsDoNotCountAndAnAuthenticationClears) {
  const std::string a = "10.0.0.9";
  std::uint64_t t = 0;
  auto open_and_end = [&](bool trusted) {
    std::shared_ptr<Slot> s = admit(a, t);
    if (trusted) {
      EXPECT_TRUE(gate_.trust(s));
    }
    Strike got = gate_.leave(s, t += 100);
    return got.penalty_started;
  };
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(open_and_end(true)) << i;
  std::shared_ptr<Slot> d = admit(a, t);
  ASSERT_EQ(gate_.start_download(d), DownloadStart::serve);
  EXPECT_FALSE(gate_.leave(d, t += 100).penalty_started);
  for (int i = 0; i < kUnfinishedForPenalty - 1; ++i) EXPECT_FALSE(open_and_end(false)) << i;
  gate_.authenticated(a, t);
  for (int i = 0; i < kUnfinishedForPenalty - 1; ++i) EXPECT_FALSE(open_and_end(false)) << i;
  EXPECT_TRUE(open_and_end(false));
  EXPECT_TRUE(gate_.penalized(a, t));
  EXPECT_FALSE(gate_.penalized(a, t + kFirstPenaltyMs));
}

TEST_F(AdmissionTest, AFailedStartCountsNothingAgainstTheAddress) {
  for (int i = 0; i < 2 * kUnfinishedForPenalty; ++i) gate_.start_failed(admit("10.0.0.9", i));
  EXPECT_EQ(gate_.addresses(), 0u);
  EXPECT_EQ(counter_.load(), 0);
}

// When all 16 are taken and no stranger has had 3 s: who gives way to whom.
TEST_F(AdmissionTest, WhenAllAreTakenAnAddressBeyondItsShareGivesWayFirst) {
  struct Case {
    const char* what;
    std::vector<int> held;  // strangers per address 10.0.1.<i>, admitted 10 ms apart
    std::string newcomer;   // when the oldest has not yet had kCleanNewcomerEvictsAfterMs
    int evicted_address;    // index into held of the address that gives way; -1 for none
  };
  const Case cases[] = {
      {"one address holds all: another takes one", {16}, "10.0.0.1", 0},
      {"one address holds all: its own 17th is refused", {16}, "10.0.1.0", -1},
      {"an address below its share takes one from the one above", {13, 3}, "10.0.1.1", 0},
      {"the one above its share gets nothing more", {13, 3}, "10.0.1.0", -1},
      {"an address at its share is not below it", {12, 4}, "10.0.1.1", -1},
      {"nobody above the share: nothing gives way so soon", {4, 4, 4, 4}, "10.0.0.1", -1},
  };
  for (const Case& c : cases) {
    Admission gate(counter_);
    std::vector<std::shared_ptr<Slot>> slots;
    std::vector<int> owner;
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < c.held.size(); ++i) {
      for (int k = 0; k < c.held[i]; ++k) {
        slots.push_back(gate.admit(Socket{next_sock_++}, "10.0.1." + std::to_string(i), t)->slot);
        owner.push_back(static_cast<int>(i));
        t += 10;
      }
    }
    const std::uint64_t at = kCleanNewcomerEvictsAfterMs - 1;
    std::optional<Admission::Admitted> a = gate.admit(Socket{next_sock_++}, c.newcomer, at);
    if (c.evicted_address < 0) {
      EXPECT_FALSE(a) << c.what;
    } else {
      ASSERT_TRUE(a) << c.what;
      ASSERT_TRUE(a->evicted) << c.what;
      EXPECT_FALSE(a->evicted_aged) << c.what;
      EXPECT_FALSE(a->strike.penalty_started) << c.what;
      // The oldest stranger of that address.
      std::size_t first = 0;
      while (owner[first] != c.evicted_address) ++first;
      EXPECT_EQ(a->evicted, slots[first]) << c.what;
      gate.leave(a->slot, at);
      gate.leave(a->evicted, at);
    }
    for (const auto& s : slots)
      if (!s->evicted.load()) gate.leave(s, at);
    EXPECT_EQ(counter_.load(), 0) << c.what;
  }
}

TEST_F(AdmissionTest, ANewcomerWithNoStrangerOnRecordTakesTheSlotOfOneOfHalfASecond) {
  // An address that opened a connection and closed it within the minute is on record.
  gate_.leave(admit("10.0.0.7", 0), 0);
  // Sixteen addresses, one stranger each (as from many hosts holding until evicted).
  std::vector<std::shared_ptr<Slot>> held;
  for (int i = 0; i < kMaxSessions; ++i)
    held.push_back(admit("10.0.1." + std::to_string(i), static_cast<std::uint64_t>(i) * 10));
  struct Step {
    std::uint64_t at;
    const char* peer;
    int evicted;  // index into held; -1 refused
  };
  const std::uint64_t g = kCleanNewcomerEvictsAfterMs;
  const Step steps[] = {
      {g - 1, "10.0.0.1", -1},   // the oldest is not old enough yet
      {g, "10.0.0.7", -1},       // on record: only strangers of 3 s give way to it
      {g, "10.0.0.1", 0},        // never seen: takes the oldest
      {g + 5, "10.0.0.1", -1},   // it now holds a stranger of its own
      {g + 10, "10.0.1.1", -1},  // the address of a stranger present is on record
      {g + 10, "10.0.0.2", 1},
      {60000, "10.0.0.7", 2},  // held[2] is long past 3 s: anyone takes it
  };
  for (const Step& s : steps) {
    std::optional<Admission::Admitted> a = gate_.admit(Socket{next_sock_++}, s.peer, s.at);
    if (s.evicted < 0) {
      EXPECT_FALSE(a) << s.at << " " << s.peer;
      continue;
    }
    ASSERT_TRUE(a) << s.at << " " << s.peer;
    EXPECT_EQ(a->evicted, held[static_cast<std::size_t>(s.evicted)]) << s.at << " " << s.peer;
    EXPECT_EQ(a->evicted_aged,
              s.at - held[static_cast<std::size_t>(s.evicted)]->accepted_ms >= kEvictableAfterMs);
  }
}

TEST_F(AdmissionTest, AnAddressThatAuthenticatedTakesTheSlotOfAnUnknownStrangerOfAnyAge) {
  gate_.authenticated("10.0.0.1", 0);  // the phone, earlier today
  gate_.authenticated("10.0.1.0", 0);  // another phone, among the strangers below
  std::vector<std::shared_ptr<Slot>> held;
  for (int i = 0; i < kMaxSessions; ++i)
    held.push_back(admit("10.0.1." + std::to_string(i), 100 + static_cast<std::uint64_t>(i)));
  ASSERT_TRUE(admit("10.0.0.1", 120));
  EXPECT_EQ(last_.evicted, held[1]) << "the oldest stranger of an unknown address";
  EXPECT_FALSE(last_.evicted_aged);
  EXPECT_FALSE(admit("10.0.0.9", 120)) << "unknown, and nothing has had half a second";
  // Known for a day: the record stays that long, and no longer.
  Admission gate(counter_);
  gate.authenticated("10.0.0.1", 0);
  EXPECT_FALSE(gate.penalized("10.0.0.2", kKnownAddressMs - kSweepEveryMs));
  EXPECT_EQ(gate.addresses(), 1u);
  EXPECT_FALSE(gate.penalized("10.0.0.2", kKnownAddressMs));
  EXPECT_EQ(gate.addresses(), 0u);
}

TEST_F(AdmissionTest, YoungStrangersThatGiveWayAreNoStrikes) {
  // A hog of 16 is evicted one by one by other addresses: never a strike, only the count
  // of connections without a handshake when each leaves.
  std::vector<std::shared_ptr<Slot>> held = fill("10.0.0.9", 0);
  for (int i = 0; i < 5; ++i) {
    std::optional<Admission::Admitted> a =
        gate_.admit(Socket{next_sock_++}, "10.0.0." + std::to_string(20 + i), 100 + i);
    ASSERT_TRUE(a && a->evicted);
    EXPECT_FALSE(a->strike.penalty_started);
    EXPECT_FALSE(gate_.leave(a->evicted, 200).penalty_started);
  }
  EXPECT_FALSE(gate_.penalized("10.0.0.9", 300));
}

// When all 16 are taken and no stranger can give way: which phone's session or download
// does, by a table of what holds the slots.
class HolderTest : public AdmissionTest {
 protected:
  enum class What { stranger, idle, busy, upload, download };
  struct Held {
    int count;
    const char* phone;  // or the address's last part, for a stranger or a download
    What what;
    std::uint64_t since;     // accepted (stranger, download), or waiting since (idle)
    std::uint64_t step = 0;  // added to since for each further one
  };
  // Admits what `held` describes in its order; every phone's sessions come from its own
  // address, every download from one of its own.
  std::vector<std::shared_ptr<Slot>> hold(Admission& gate, const std::vector<Held>& held) {
    std::vector<std::shared_ptr<Slot>> v;
    int downloads = 0;
    for (const Held& h : held) {
      for (int i = 0; i < h.count; ++i) {
        const std::uint64_t at = h.since + h.step * static_cast<std::uint64_t>(i);
        const bool accepted_then = h.what == What::stranger || h.what == What::download;
        const std::string peer = h.what == What::download ? "10.0.2." + std::to_string(++downloads)
                                                          : std::string("10.0.1.") + h.phone;
        std::shared_ptr<Slot> s =
            gate.admit(Socket{next_sock_++}, peer, accepted_then ? at : 0)->slot;
        v.push_back(s);
        if (h.what == What::stranger) continue;
        if (h.what == What::download) {
          EXPECT_EQ(gate.start_download(s), DownloadStart::serve);
          continue;
        }
        EXPECT_TRUE(gate.trust(s));
        gate.authenticated(peer, 0);
        gate.named(s, h.phone);
        if (h.what == What::busy) continue;
        gate.waiting(s, at);
        if (h.what == What::upload) {
          EXPECT_TRUE(gate.upload_begins(s));
        }
      }
    }
    return v;
  }
};

TEST_F(HolderTest, WhoGivesWayWhenPhonesAndDownloadsHoldEverySlot) {
  using W = What;
  const std::uint64_t now = 5000;
  struct Case {
    const char* what;
    std::vector<Held> held;
    int gives_way;  // index of the slot, in the order admitted; -1 when the newcomer is refused
  };
  const Case cases[] = {
      {"one phone holds all, silent: its longest idle goes", {{16, "1", W::idle, 1500, 0}}, 0},
      {"...the longest idle, whatever the order",
       {{15, "1", W::idle, 1500, 0}, {1, "1", W::idle, 40}},
       15},
      {"idle under 2 s: nothing gives way",
       {{16, "1", W::idle, now - kIdleGivesWayAfterMs + 1}},
       -1},
      {"uploads never give way", {{16, "1", W::upload, 0}}, -1},
      {"...nor a session between two commands", {{16, "1", W::busy, 0}}, -1},
      {"a busy phone's one idle session", {{15, "1", W::upload, 0}, {1, "1", W::idle, 0}}, 15},
      {"a phone within its share keeps its idle ones",
       {{11, "1", W::upload, 0}, {5, "2", W::idle, 0}},
       -1},
      {"the phone beyond its share gives way, not the one within",
       {{11, "1", W::idle, 1000}, {5, "2", W::idle, 0}},
       0},
      {"two phones of 8: a third may be one more, so both are beyond 16 / 3",
       {{8, "1", W::idle, 1000}, {8, "2", W::idle, 0}},
       8},
      {"six downloads: the one that has run longest goes",
       {{10, "1", W::busy, 0}, {6, "", W::download, 600, 100}},
       10},
      {"...whatever the order they came in",
       {{10, "1", W::busy, 0}, {5, "", W::download, 600, 100}, {1, "", W::download, 50}},
       15},
      {"four downloads are kept", {{12, "1", W::busy, 0}, {4, "", W::download, 0}}, -1},
      {"an idle session beyond its share goes before a download",
       {{9, "1", W::busy, 0}, {1, "1", W::idle, 0}, {6, "", W::download, 0}},
       9},
      {"a stranger of 3 s goes before any of them",
       {{15, "1", W::idle, 0}, {1, "9", W::stranger, 0}},
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Admission gate(counter_);
    std::vector<std::shared_ptr<Slot>> slots = hold(gate, c.held);
    ASSERT_EQ(slots.size(), static_cast<std::size_t>(kMaxSessions));
    std::optional<Admission::Admitted> a = gate.admit(Socket{next_sock_++}, "10.0.0.1", now);
    if (c.gives_way < 0) {
      EXPECT_FALSE(a);
    } else {
      ASSERT_TRUE(a);
      ASSERT_TRUE(a->evicted);
      const auto at = std::find(slots.begin(), slots.end(), a->evicted);
      EXPECT_EQ(at - slots.begin(), c.gives_way);
      const bool stranger = !a->evicted->trusted;
      EXPECT_EQ(a->evicted_trusted, !stranger);
      if (!stranger) {
        EXPECT_FALSE(a->strike.penalty_started);
      }
      gate.leave(a->slot, now);
    }
    for (const auto& s : slots) gate.leave(s, now);
    EXPECT_EQ(counter_.load(), 0);
  }
}

TEST_F(HolderTest, APhoneGivesWayDownToItsShareAndAnUploadNeverStartsOnAGivenAwaySlot) {
  std::vector<std::shared_ptr<Slot>> mine = hold(gate_, {{16, "1", What::idle, 0, 10}});
  // Another phone comes back again and again: the first phone's sessions go, the longest
  // idle first, until it holds 16 / 3 (two phones and the next newcomer).
  std::vector<std::shared_ptr<Slot>> given, theirs;
  std::uint64_t t = 5000;
  for (;; ++t) {
    std::optional<Admission::Admitted> a = gate_.admit(Socket{next_sock_++}, "10.0.1.2", t);
    if (!a) break;
    ASSERT_TRUE(a->evicted);
    given.push_back(a->evicted);
    theirs.push_back(a->slot);
    ASSERT_TRUE(gate_.trust(a->slot));
    gate_.named(a->slot, "2");
    gate_.waiting(a->slot, t);
  }
  ASSERT_EQ(given.size(), static_cast<std::size_t>(kMaxSessions - kMaxSessions / 3));
  for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(given[i], mine[i]) << i;
  // A given-away session whose FILE was already on its way never starts the upload; the
  // others do, and from then on none of them gives way.
  EXPECT_FALSE(gate_.upload_begins(given[0]));
  for (std::size_t i = given.size(); i < mine.size(); ++i)
    EXPECT_TRUE(gate_.upload_begins(mine[i]));
  for (const auto& s : theirs) EXPECT_TRUE(gate_.upload_begins(s));
  for (const auto& s : given) gate_.leave(s, t);
  EXPECT_FALSE(gate_.admit(Socket{next_sock_++}, "10.0.1.3", t + 60000));
  // Waiting again, a session is idle once more and gives way 2 s later, if its phone holds
  // more than its share.
  gate_.waiting(mine.back(), t + 60000);
  gate_.waiting(theirs.back(), t + 60000);
  EXPECT_FALSE(gate_.admit(Socket{next_sock_++}, "10.0.1.3", t + 60000 + kIdleGivesWayAfterMs - 1));
  std::optional<Admission::Admitted> a =
      gate_.admit(Socket{next_sock_++}, "10.0.1.3", t + 60000 + kIdleGivesWayAfterMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->evicted, theirs.back());
}

TEST_F(AdmissionTest, AtMostTwoDownloadsPerAddressAtOnce) {
  std::shared_ptr<Slot> d1 = admit("10.0.0.9", 0);
  std::shared_ptr<Slot> d2 = admit("10.0.0.9", 0);
  std::shared_ptr<Slot> d3 = admit("10.0.0.9", 0);
  std::shared_ptr<Slot> other = admit("10.0.0.8", 0);
  EXPECT_EQ(gate_.start_download(d1), DownloadStart::serve);
  EXPECT_EQ(gate_.start_download(d2), DownloadStart::serve);
  EXPECT_EQ(gate_.start_download(d3), DownloadStart::too_many);
  EXPECT_FALSE(d3->trusted) << "refused, it stays a stranger and counts as one when it ends";
  EXPECT_EQ(gate_.start_download(other), DownloadStart::serve);
  gate_.leave(d1, 100);
  std::shared_ptr<Slot> d4 = admit("10.0.0.9", 100);
  EXPECT_EQ(gate_.start_download(d4), DownloadStart::serve);
  EXPECT_EQ(gate_.start_download(nullptr), DownloadStart::serve) << "a worker without a slot";
  // An evicted stranger is not served.
  std::vector<std::shared_ptr<Slot>> rest;
  while (counter_.load() < kMaxSessions) rest.push_back(admit("10.0.0.7", 100));
  ASSERT_TRUE(admit("10.0.0.6", 3100));
  EXPECT_EQ(gate_.start_download(last_.evicted), DownloadStart::evicted);
}

// The per-address records: at most `kept` remembered, the least recently used going first,
// and those with nothing left to remember swept away within a second.
TEST_F(AdmissionTest, TheRecordsAreCappedLeastRecentlyUsedFirstAndSwept) {
  Admission gate(counter_, 3);
  auto guess = [&](const char* peer, std::uint64_t at) { return gate.note_wrong_proof(peer, at); };
  for (int i = 0; i < kWrongProofsPerWindow; ++i) ASSERT_TRUE(guess("a", 100));
  EXPECT_FALSE(guess("a", 100));
  guess("b", 200);
  guess("c", 300);
  EXPECT_EQ(gate.addresses(), 3u);
  // "a" is used again, so "b" is the one to go when "d" comes.
  EXPECT_EQ(gate.key_guessing("a", 400), KeyGuessing::throttled_now);
  guess("d", 500);
  EXPECT_EQ(gate.addresses(), 3u);
  EXPECT_EQ(gate.key_guessing("a", 600), KeyGuessing::throttled) << "a is still remembered";
  guess("b", 700);  // b again, as a stranger; c goes
  EXPECT_EQ(gate.addresses(), 3u);
  EXPECT_FALSE(guess("a", 800)) << "still throttled";
  // Dropped by the cap, an address starts afresh.
  guess("e", 900);
  guess("f", 900);
  guess("g", 900);
  EXPECT_TRUE(guess("a", 1000));

  // A minute later the wrong proofs have left the window: the next sweep forgets all but
  // an address under a penalty, which is kept for an hour after its penalty ends.
  for (int i = 0; i < kStrikesForPenalty; ++i) gate.strike("p", 2000);
  EXPECT_TRUE(gate.penalized("p", 2000));
  EXPECT_EQ(gate.addresses(), 3u);
  EXPECT_FALSE(gate.penalized("p", 62000));
  EXPECT_EQ(gate.addresses(), 1u);
  EXPECT_FALSE(gate.penalized("p", 62000 + kOffenderMemoryMs - kSweepEveryMs));
  EXPECT_EQ(gate.addresses(), 1u);
  EXPECT_FALSE(gate.penalized("p", 62000 + kOffenderMemoryMs));
  EXPECT_EQ(gate.addresses(), 0u);
}

TEST_F(AdmissionTest, AnAddressKnockingDuringItsPenaltyIsNotTheFirstToGo) {
  Admission gate(counter_, 2);
  for (int i = 0; i < kStrikesForPenalty; ++i) gate.strike("p", 0);
  gate.strike("q", 10);
  EXPECT_TRUE(gate.penalized("p", 20));  // p is now used more recently than q
  gate.strike("r", 30);                  // q goes
  EXPECT_TRUE(gate.penalized("p", 40));
  EXPECT_EQ(gate.addresses(), 2u);
}

TEST_F(AdmissionTest, AWorkerLeavesTheSlotItWasHanded) {
  // The listener may accept a new connection on the number of a socket whose worker has
  // closed it but not yet left; each worker holds its own slot, whatever the number.
  std::shared_ptr<Slot> old_one = gate_.admit(Socket{7}, "10.0.0.1", 0)->slot;
  std::shared_ptr<Slot> new_one = gate_.admit(Socket{7}, "10.0.0.2", 5)->slot;
  EXPECT_NE(old_one, new_one);
  gate_.leave(old_one, 10);
  EXPECT_EQ(gate_.slots(), 1u);
  EXPECT_EQ(new_one->peer, "10.0.0.2");
  gate_.leave(new_one, 10);
  gate_.leave(nullptr, 10);  // a worker started without a slot still lowers the counter
  EXPECT_EQ(counter_.load(), -1);
  EXPECT_EQ(gate_.slots(), 0u);
}

TEST_F(AdmissionTest, AFailedStartGivesTheSlotBack) {
  std::shared_ptr<Slot> s = admit("10.0.0.1", 0);
  gate_.start_failed(s);
  EXPECT_EQ(counter_.load(), 0);
  EXPECT_EQ(gate_.slots(), 0u);
}

}  // namespace
}  // namespace qn
