#include "session/admission.h"

#include <gtest/gtest.h>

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
  gate_.leave(held.back());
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
  gate_.leave(held[0]);
  gate_.leave(held[1]);
  EXPECT_EQ(counter_.load(), 16);
  EXPECT_FALSE(admit("10.0.0.1", 3011)) << "held[2] is only 2991 ms old";
}

TEST_F(AdmissionTest, TrustedConnectionsAreNeverEvicted) {
  std::vector<std::shared_ptr<Slot>> held = fill("10.0.0.1", 0);
  for (const auto& s : held) ASSERT_TRUE(gate_.trust(s));
  EXPECT_FALSE(admit("10.0.0.2", 3600000));
  // And an evicted one cannot become trusted afterwards.
  gate_.leave(held[0]);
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

  gate_.authenticated(a);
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

TEST_F(AdmissionTest, AWorkerClaimsTheSlotOfItsOwnConnection) {
  // The listener may accept a new connection on the number of a socket whose worker has
  // closed it but not yet left; the new worker gets the new slot.
  std::shared_ptr<Slot> old_one = gate_.admit(Socket{7}, "10.0.0.1", 0)->slot;
  EXPECT_EQ(gate_.claim(Socket{7}), old_one);
  std::shared_ptr<Slot> new_one = gate_.admit(Socket{7}, "10.0.0.2", 5)->slot;
  EXPECT_EQ(gate_.claim(Socket{7}), new_one);
  EXPECT_EQ(gate_.claim(Socket{8}), nullptr);
  gate_.leave(old_one);
  gate_.leave(new_one);
  gate_.leave(nullptr);  // a worker started without a slot still lowers the counter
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
