#include "wire/digest_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/forwarding.h"
#include "platform/platform.h"
#include "support/pseudo_bytes.h"

namespace qn {
namespace {

constexpr std::size_t kPiece = 1000;
const std::string kKey = "pipe key";
const std::string kPrefix = "data|7|3000|1714397045|612e6a7067|";

std::string bytes_of(std::size_t n, unsigned seed) { return test::pseudo_bytes(n, seed); }

// What reached the provider, in order: each feed as it ended (its length and thread), each
// computation destroyed, and the test's own marks. Feeds from threads other than the test's
// can be held inside the provider, so the test can see what waits for them.
class WatchedCrypto final : public ForwardingCrypto {
 public:
  struct Event {
    enum Kind { feed, destroy, mark } kind;
    std::size_t len = 0;
    std::thread::id thread;
  };

  WatchedCrypto() : ForwardingCrypto(*os_platform().crypto) {}

  void crypto_mac_feed(MacCtx* ctx, const void* data, std::size_t len) noexcept override {
    {
      std::unique_lock lock(mu_);
      open_.wait(lock, [&] { return !held_ || std::this_thread::get_id() == test_thread_; });
    }
    ForwardingCrypto::crypto_mac_feed(ctx, data, len);
    add({Event::feed, len, std::this_thread::get_id()});
  }
  void crypto_mac_destroy(MacCtx* ctx) noexcept override {
    ForwardingCrypto::crypto_mac_destroy(ctx);
    add({Event::destroy, 0, std::this_thread::get_id()});
  }

  void mark() { add({Event::mark, 0, std::this_thread::get_id()}); }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    open_.notify_all();
  }
  // Lets the held feeds go after a while, from a thread of its own: whatever the test does
  // meanwhile and marks must wait for them, or it shows up before them.
  std::thread release_later() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release();
    });
  }
  std::vector<Event> take() {
    std::lock_guard lock(mu_);
    std::vector<Event> e;
    e.swap(events_);
    return e;
  }

 private:
  void add(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }

  std::mutex mu_;
  std::condition_variable open_;
  bool held_ = false;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::vector<Event> events_;
};

// Counts the threads asked for and can refuse them.
class CountingSys final : public ForwardingSys {
 public:
  CountingSys() : ForwardingSys(*os_platform().sys) {}
  bool sys_start_thread(std::function<void()> fn) noexcept override {
    ++starts;
    return !refuse && ForwardingSys::sys_start_thread(std::move(fn));
  }
  int starts = 0;  // the test thread alone starts threads
  bool refuse = false;
};

Platform watched(WatchedCrypto& crypto, CountingSys& sys) {
  Platform p = os_platform();
  p.crypto = &crypto;
  p.sys = &sys;
  return p;
}

class DigestPipeTest : public ::testing::Test {
 protected:
  DigestPipeTest() { os_platform().crypto->crypto_open_provider(); }

  static std::string one_shot(std::string_view data) {
    return hmac_hex(kKey.data(), kKey.size(), kPrefix + std::string(data));
  }
  static std::string hex(const Digest& d) { return to_hex(d.data(), d.size()); }

  // Submits the data in pieces of the given lengths, filling each buffer as a caller does.
  static void submit_all(DigestPipe& pipe, const std::string& data,
                         const std::vector<std::size_t>& lengths) {
    std::size_t at = 0;
    for (std::size_t n : lengths) {
      std::memcpy(pipe.buffer(), data.data() + at, n);
      pipe.submit(n);
      at += n;
    }
  }
  // The lengths of the feeds among the events.
  static std::vector<std::size_t> piece_feeds(const std::vector<WatchedCrypto::Event>& events) {
    std::vector<std::size_t> lengths;
    for (const auto& e : events) {
      if (e.kind == WatchedCrypto::Event::feed) lengths.push_back(e.len);
    }
    return lengths;
  }

  WatchedCrypto crypto_;
  CountingSys sys_;
  ScopedPlatform use_{watched(crypto_, sys_)};
};

// Whatever the number of pieces around the ring's size, and wherever they are digested, the
// digest is the one of the whole data, each piece fed whole and in the order submitted.
TEST_F(DigestPipeTest, GivesTheOneShotDigestWholePieceByPieceInOrder) {
  enum class Mode { inline_asked, helper, helper_refused };
  const struct {
    const char* what;
    Mode mode;
  } modes[] = {
      {"inline", Mode::inline_asked},
      {"helper", Mode::helper},
      {"helper refused by the system", Mode::helper_refused},
  };
  const std::thread::id test_thread = std::this_thread::get_id();
  for (const auto& m : modes) {
    for (std::size_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13}) {
      SCOPED_TRACE(testing::Message() << m.what << ", " << count << " pieces");
      std::vector<std::size_t> lengths;
      for (std::size_t i = 0; i < count; ++i) {
        // Full pieces, short ones, and a last one of a single byte now and then.
        lengths.push_back(i % 3 == 0 ? kPiece : i + 1 == count ? 1 : kPiece - 37 * i);
      }
      std::size_t total = 0;
      for (std::size_t n : lengths) total += n;
      const std::string data = bytes_of(total, static_cast<unsigned>(count) + 1);
      const std::string want = one_shot(data);

      sys_.starts = 0;
      sys_.refuse = m.mode == Mode::helper_refused;
      Hmac mac(kKey.data(), kKey.size());
      mac.feed(kPrefix);
      crypto_.take();
      DigestPipe pipe(mac, kPiece, /*want_helper=*/m.mode != Mode::inline_asked);
      ASSERT_TRUE(pipe.ok());
      EXPECT_EQ(pipe.has_helper(), m.mode == Mode::helper);
      EXPECT_EQ(sys_.starts, m.mode == Mode::inline_asked ? 0 : 1);

      // The ring's buffers come in turn, each inside the scratch block.
      const std::span<unsigned char> scratch = pipe.scratch();
      EXPECT_EQ(scratch.size(), DigestPipe::kBuffers * kPiece);
      std::set<unsigned char*> seen;
      std::size_t at = 0;
      for (std::size_t i = 0; i < count; ++i) {
        unsigned char* b = pipe.buffer();
        EXPECT_GE(b, scratch.data());
        EXPECT_LE(b + kPiece, scratch.data() + scratch.size());
        seen.insert(b);
        std::memcpy(b, data.data() + at, lengths[i]);
        pipe.submit(lengths[i]);
        at += lengths[i];
      }
      EXPECT_EQ(seen.size(), std::min<std::size_t>(count, DigestPipe::kBuffers));
      EXPECT_EQ(hex(pipe.finish()), want);

      const std::vector<WatchedCrypto::Event> events = crypto_.take();
      EXPECT_EQ(piece_feeds(events), lengths);
      for (const auto& e : events) {
        if (e.kind != WatchedCrypto::Event::feed) continue;
        EXPECT_EQ(e.thread == test_thread, m.mode != Mode::helper);
      }
    }
  }
}

// With every buffer pending, the next buffer is lent only once the oldest piece is in the
// digest, so a piece is never overwritten before it is digested.
TEST_F(DigestPipeTest, ABufferIsLentAgainOnlyOnceItsPieceIsDigested) {
  const std::vector<std::size_t> lengths(DigestPipe::kBuffers + 2, kPiece);
  const std::string data = bytes_of(lengths.size() * kPiece, 7);
  Hmac mac(kKey.data(), kKey.size());
  mac.feed(kPrefix);
  DigestPipe pipe(mac, kPiece, /*want_helper=*/true);
  ASSERT_TRUE(pipe.has_helper());
  crypto_.hold();
  submit_all(pipe, data, std::vector<std::size_t>(lengths.begin(), lengths.begin() + 4));
  crypto_.take();
  std::thread releaser = crypto_.release_later();
  unsigned char* again = pipe.buffer();
  crypto_.mark();
  releaser.join();
  const std::vector<WatchedCrypto::Event> events = crypto_.take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, WatchedCrypto::Event::feed) << "lent before the digest took it";
  EXPECT_EQ(again, pipe.scratch().data());

  std::memcpy(again, data.data() + 4 * kPiece, kPiece);
  pipe.submit(kPiece);
  std::memcpy(pipe.buffer(), data.data() + 5 * kPiece, kPiece);
  pipe.submit(kPiece);
  EXPECT_EQ(hex(pipe.finish()), one_shot(data));
}

// drain(), finish() and the pipe's end each wait for every piece submitted: after them the
// digest may be finished, the buffers lent, the digest destroyed.
TEST_F(DigestPipeTest, DrainFinishAndTheEndWaitForEveryPiece) {
  enum class End { drain, finish, destroy };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"drain", End::drain}, {"finish", End::finish}, {"destroy", End::destroy}};
  const std::vector<std::size_t> lengths = {kPiece, kPiece, 10};
  const std::string data = bytes_of(2 * kPiece + 10, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    std::thread releaser;
    {
      Hmac mac(kKey.data(), kKey.size());
      mac.feed(kPrefix);
      DigestPipe pipe(mac, kPiece, /*want_helper=*/true);
      ASSERT_TRUE(pipe.has_helper());
      crypto_.take();
      crypto_.hold();
      submit_all(pipe, data, lengths);
      releaser = crypto_.release_later();
      if (c.end == End::drain) {
        pipe.drain();
        crypto_.mark();
        got = hex(mac.finish());
      } else if (c.end == End::finish) {
        got = hex(pipe.finish());
        crypto_.mark();
      }
      // Leaving the scope ends the pipe, then destroys the digest.
    }
    if (c.end == End::destroy) crypto_.mark();
    releaser.join();
    std::vector<WatchedCrypto::Event> events = crypto_.take();
    std::size_t fed = 0;
    for (const auto& e : events) {
      if (e.kind != WatchedCrypto::Event::feed) break;
      ++fed;
    }
    EXPECT_EQ(fed, lengths.size()) << "a piece was still pending";
    EXPECT_EQ(piece_feeds(events), lengths);
    if (c.end != End::destroy) {
      EXPECT_EQ(got, one_shot(data));
    }
  }
}

// Drained in the middle, the pipe goes on with the next buffer in turn, and pipes that end
// without their digest being finished leave their helpers nothing to touch.
TEST_F(DigestPipeTest, GoesOnAfterADrainAndEndsAtAnyPoint) {
  const std::string data = bytes_of(9 * kPiece, 11);
  Hmac mac(kKey.data(), kKey.size());
  mac.feed(kPrefix);
  {
    DigestPipe pipe(mac, kPiece, /*want_helper=*/true);
    for (int i = 0; i < 9; ++i) {
      std::memcpy(pipe.buffer(), data.data() + i * kPiece, kPiece);
      pipe.submit(kPiece);
      if (i % 4 == 1) pipe.drain();
    }
    EXPECT_EQ(hex(pipe.finish()), one_shot(data));
  }
  for (std::size_t pieces = 0; pieces < 2 * DigestPipe::kBuffers; ++pieces) {
    Hmac other(kKey.data(), kKey.size());
    DigestPipe pipe(other, kPiece, /*want_helper=*/true);
    submit_all(pipe, data, std::vector<std::size_t>(pieces, kPiece));
  }
}

// A ring larger than memory can hold is reported, and no helper is started for it.
TEST_F(DigestPipeTest, ARingThatCannotBeHadIsReported) {
  Hmac mac(kKey.data(), kKey.size());
  sys_.starts = 0;
  DigestPipe pipe(mac, SIZE_MAX / 2, /*want_helper=*/true);
  EXPECT_FALSE(pipe.ok());
  EXPECT_FALSE(pipe.has_helper());
  EXPECT_EQ(sys_.starts, 0);
}

}  // namespace
}  // namespace qn
