#include "base/peer_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

// Kinds of the test's own; two of one text are still two kinds.
constexpr PeerLineKind kUnknown{"refused: phone id not in quill_nest.cfg"};
constexpr PeerLineKind kWrongKey{"refused: wrong key"};
constexpr PeerLineKind kDeadline{"closed: no handshake in time"};
constexpr PeerLineKind kEvicted{"closed: slot given to a new connection"};

struct Event {
  double at_s;  // when, in seconds
  const PeerLineKind* kind;
  const char* peer;
};

struct Written {
  std::uint64_t at_ms;
  std::string line;
};

// Feeds the events (and a flush after each second that passes) and returns what was written.
std::vector<Written> run(const std::vector<Event>& events, double until_s) {
  PeerLineLimiter lim;
  std::vector<Written> out;
  auto keep = [&](std::uint64_t t, std::vector<std::string>& lines) {
    for (std::string& l : lines) out.push_back({t, std::move(l)});
    lines.clear();
  };
  std::vector<std::string> lines;
  std::size_t next = 0;
  for (std::uint64_t t = 0; t <= static_cast<std::uint64_t>(until_s * 1000); t += 100) {
    const CivilTime at{2026, 12, 20, 14, 2 + static_cast<int>(t / 60000), 0};
    for (; next < events.size() && events[next].at_s * 1000 <= static_cast<double>(t); ++next) {
      const Event& e = events[next];
      lim.note(*e.kind, e.peer, t, at, "line " + std::to_string(next) + " " + e.peer, lines);
      keep(t, lines);
    }
    if (t % 1000 == 0) {
      lim.flush(t, at, lines);
      keep(t, lines);
    }
  }
  return out;
}

std::vector<Event> burst(const PeerLineKind& kind, const char* peer, int n, double from_s,
                         double step_s) {
  std::vector<Event> e;
  for (int i = 0; i < n; ++i) e.push_back({from_s + i * step_s, &kind, peer});
  return e;
}

std::vector<std::string> texts(const std::vector<Written>& w) {
  std::vector<std::string> t;
  for (const Written& x : w) t.push_back(x.line);
  return t;
}

TEST(PeerLineLimiter, TheFirstTenAreWrittenThenOneSummaryAMinuteAfterTheFirstHeldBack) {
  const std::vector<Written> w = run(burst(kWrongKey, "10.0.0.9", 25, 0.0, 0.1), 70);
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("line " + std::to_string(i) + " 10.0.0.9");
  want.push_back("refused: wrong key (15 more from 10.0.0.9 since 14:02)");
  EXPECT_EQ(texts(w), want);
  // The eleventh came at 1.0 s: its summary is due at 61 s, and the flush writes it then.
  EXPECT_EQ(w.back().at_ms, 61000u);
}

TEST(PeerLineLimiter, KindsAndAddressesAreCountedApart) {
  std::vector<Event> e = burst(kUnknown, "10.0.0.9", 12, 0.0, 0.1);
  for (const Event& x : burst(kUnknown, "10.0.0.8", 3, 2.0, 0.1)) e.push_back(x);
  for (const Event& x : burst(kDeadline, "10.0.0.9", 3, 3.0, 0.1)) e.push_back(x);
  // A kind is its object, not its words: eight more of another kind worded alike are all
  // written beside the three.
  constexpr static PeerLineKind kWordedAlike{"closed: no handshake in time"};
  for (const Event& x : burst(kWordedAlike, "10.0.0.9", 8, 4.0, 0.1)) e.push_back(x);
  const std::vector<std::string> t = texts(run(e, 65));
  ASSERT_EQ(t.size(), 10u + 3 + 3 + 8 + 1);
  EXPECT_EQ(t[10], "line 12 10.0.0.8");
  EXPECT_EQ(t[13], "line 15 10.0.0.9");
  EXPECT_EQ(t.back(), "refused: phone id not in quill_nest.cfg (2 more from 10.0.0.9 since 14:02)");
}

TEST(PeerLineLimiter, TheWindowSlides) {
  // Ten at 0..9 s. At 59.9 s none has left the window; at 60.0 s the first has; at 60.5 s
  // the second has not yet.
  std::vector<Event> e = burst(kEvicted, "a", 10, 0.0, 1.0);
  e.push_back({59.9, &kEvicted, "a"});
  e.push_back({60.0, &kEvicted, "a"});
  e.push_back({60.5, &kEvicted, "a"});
  const std::vector<std::string> t = texts(run(e, 125));
  const std::vector<std::string> tail(t.begin() + 10, t.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "line 11 a",
                      "closed: slot given to a new connection (2 more from a since 14:02)"}));
}

TEST(PeerLineLimiter, NeverMoreThanElevenPerKindAndAddressInAnyMinute) {
  // Ten a second for five minutes, from one address.
  const std::vector<Written> w = run(burst(kUnknown, "10.0.0.9", 3000, 0.0, 0.1), 400);
  int summaries = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i].line.find(" more from ") != std::string::npos) ++summaries;
    std::size_t in_window = 0;
    while (i + in_window < w.size() && w[i + in_window].at_ms < w[i].at_ms + 60000) ++in_window;
    ASSERT_LE(in_window, 11u) << "from line " << i << " at " << w[i].at_ms << " ms";
  }
  // Every minute of the flood has its summary: nothing is dropped without a trace.
  EXPECT_EQ(summaries, 5);
}

TEST(PeerLineLimiter, AQuietAddressIsForgotten) {
  PeerLineLimiter lim;
  std::vector<std::string> out;
  lim.note(kDeadline, "a", 0, CivilTime{}, "x", out);
  EXPECT_EQ(lim.tracked(), 1u);
  lim.flush(59999, CivilTime{}, out);
  EXPECT_EQ(lim.tracked(), 1u);
  lim.flush(60000, CivilTime{}, out);
  EXPECT_EQ(lim.tracked(), 0u);
}

TEST(PeerLineLimiter, AtMostKeptEntriesTheLeastRecentlyNotedGoFirstWithTheirSummary) {
  PeerLineLimiter lim(3);
  std::vector<std::string> out;
  auto note = [&](const char* peer, std::uint64_t t) {
    lim.note(kWrongKey, peer, t, CivilTime{2026, 12, 20, 14, 2, 0}, std::string("line ") + peer,
             out);
  };
  for (int i = 0; i < 12; ++i) note("a", static_cast<std::uint64_t>(i) * 100);
  EXPECT_EQ(out.size(), 10u);
  note("b", 1300);
  note("c", 1400);
  note("a", 1500);  // a is now the one noted last
  EXPECT_EQ(lim.tracked(), 3u);
  out.clear();
  note("d", 1600);
  note("e", 1700);
  EXPECT_EQ(out, (std::vector<std::string>{"line d", "line e"})) << "b and c go without a word";
  EXPECT_EQ(lim.tracked(), 3u);
  out.clear();
  note("f", 1800);  // a goes, and what it held back is told at once
  EXPECT_EQ(out,
            (std::vector<std::string>{"refused: wrong key (3 more from a since 14:02)", "line f"}));
  out.clear();
  note("a", 1900);
  EXPECT_EQ(out, (std::vector<std::string>{"line a"})) << "forgotten, it starts afresh";
  out.clear();
  lim.flush(62000, CivilTime{}, out);
  EXPECT_TRUE(out.empty()) << "its queued summary was written already";
  EXPECT_EQ(lim.tracked(), 0u);
}

TEST(PeerLineLimiter, ManyAddressesAreForgottenInTheOrderTheyWentQuiet) {
  PeerLineLimiter lim;
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < 1000; ++i)
    lim.note(kDeadline, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), i,
             CivilTime{}, "x", out);
  // One of them noted again later stays.
  lim.note(kDeadline, "10.0.0.0", 30000, CivilTime{}, "x", out);
  lim.flush(60499, CivilTime{}, out);
  EXPECT_EQ(lim.tracked(), 501u);  // 1..499 have gone
  lim.flush(60999, CivilTime{}, out);
  EXPECT_EQ(lim.tracked(), 1u);
  lim.flush(90000, CivilTime{}, out);
  EXPECT_EQ(lim.tracked(), 0u);
}

// The lines a summary stands for: N of "... (N more from ..."; 0 for a line written as it
// happened. all: the summary of every peer's lines.
int held_back(const std::string& line, bool* all = nullptr) {
  const std::size_t at = line.find(" more from ");
  if (at == std::string::npos) return 0;
  if (all) *all = line.rfind("lines about peers (", 0) == 0;
  return std::stoi(line.substr(line.rfind('(', at) + 1));
}

TEST(PeerLineLimiter, AllPeersTogetherGetThirtyLinesAMinuteAndOneSummary) {
  // A second of 40 addresses with a line each, then quiet.
  std::vector<Event> e;
  std::vector<std::string> peers;
  for (int i = 0; i < 40; ++i) peers.push_back("10.0.1." + std::to_string(i));
  for (int i = 0; i < 40; ++i) e.push_back({i * 0.1, &kDeadline, peers[i].c_str()});
  e.push_back({90.0, &kWrongKey, "10.0.0.7"});
  const std::vector<Written> w = run(e, 100);
  ASSERT_EQ(w.size(), 30u + 1 + 1);
  EXPECT_EQ(w[29].line, "line 29 10.0.1.29");
  // The 31st came at 3.0 s: the summary is due at 63 s.
  EXPECT_EQ(w[30].line, "lines about peers (10 more from any address since 14:02)");
  EXPECT_EQ(w[30].at_ms, 63000u);
  EXPECT_EQ(w[31].line, "line 40 10.0.0.7") << "a minute later the budget has room again";
}

// A keyless host spraying from 20,000 addresses, some of them loud enough for summaries of
// their own, for ten minutes: never more than 31 lines in any minute, and every line held
// back is counted in a summary that is written.
TEST(PeerLineLimiter, ASprayFromAnyNumberOfAddressesStaysWithinTheBudgetAndIsCounted) {
  std::vector<std::string> peers;
  for (int i = 0; i < 20000; ++i)
    peers.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256));
  const PeerLineKind* const kinds[] = {&kDeadline, &kEvicted, &kUnknown};
  std::vector<Event> e;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20000; ++i) {
      e.push_back({round * 200.0 + i * 0.01, kinds[(i + round) % 3], peers[i].c_str()});
      // Every 400th address is loud: 15 more lines of one kind right away.
      if (i % 400 == 0)
        for (int k = 0; k < 15; ++k)
          e.push_back({round * 200.0 + i * 0.01, &kWrongKey, peers[i].c_str()});
    }
  }
  const std::vector<Written> w = run(e, 600 + 200);
  long long counted = 0;
  int summaries_of_all = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    bool all = false;
    const int n = held_back(w[i].line, &all);
    counted += n > 0 ? n : 1;
    summaries_of_all += all;
    std::size_t in_window = 0;
    while (i + in_window < w.size() && w[i + in_window].at_ms < w[i].at_ms + 60000) ++in_window;
    ASSERT_LE(in_window, static_cast<std::size_t>(kPeerLinesInAll) + 1)
        << "from line " << i << " at " << w[i].at_ms << " ms";
  }
  EXPECT_EQ(counted, static_cast<long long>(e.size())) << "nothing held back without a trace";
  EXPECT_GE(summaries_of_all, 9);
}

}  // namespace
}  // namespace qn
