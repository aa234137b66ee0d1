#include "platform/no_destructor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

namespace qn {
namespace {

std::atomic<int> g_built{0};
std::atomic<int> g_destroyed{0};

// Move-only, so an argument that was copied instead of forwarded does not compile.
struct Token {
  int value = 0;
  explicit Token(int v) : value(v) {}
  Token(Token&&) = default;
  Token(const Token&) = delete;
};

struct Probe {
  Probe(std::atomic<int>& c, Token t) : counter(&c), token(t.value) {
    ++g_built;
    // Gives the other callers time to arrive while the first one is still building.
    std::this_thread::yield();
  }
  ~Probe() { ++g_destroyed; }
  std::atomic<int>* counter;
  int token;
};

// A static of this type registers no exit-time destructor at all, so nothing of Probe
// runs while the process exits.
static_assert(std::is_trivially_destructible_v<NoDestructor<Probe>>);
static_assert(!std::is_copy_constructible_v<NoDestructor<Probe>>);
static_assert(!std::is_copy_assignable_v<NoDestructor<Probe>>);

std::atomic<int> g_counter{0};

Probe& shared_probe() {
  static NoDestructor<Probe> probe(g_counter, Token(7));
  return *probe;
}

TEST(NoDestructor, BuildsOnceWithItsArgumentsWhenCalledFromManyThreads) {
  const int built_before = g_built.load();
  std::vector<Probe*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (Probe*& out : seen) threads.emplace_back([&out] { out = &shared_probe(); });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(g_built.load() - built_before, 1);
  for (Probe* p : seen) EXPECT_EQ(p, seen.front());
  // The reference argument is the caller's object, not a copy of it.
  EXPECT_EQ(shared_probe().counter, &g_counter);
  EXPECT_EQ(shared_probe().token, 7);
  EXPECT_EQ(g_destroyed.load(), 0);
}

TEST(NoDestructor, LeavingItsScopeDoesNotDestroyTheObject) {
  const int destroyed_before = g_destroyed.load();
  std::atomic<int> counter{0};
  {
    NoDestructor<Probe> probe(counter, Token(3));
    EXPECT_EQ(probe->token, 3);
    EXPECT_EQ((*probe).counter, &counter);
    EXPECT_EQ(probe.get(), &*probe);
    const NoDestructor<Probe>& view = probe;
    EXPECT_EQ(view.get(), probe.get());
  }
  EXPECT_EQ(g_destroyed.load(), destroyed_before);
}

}  // namespace
}  // namespace qn
