// HMAC-SHA256 and random bytes through the real layer and the unarmed fault double.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/contract.h"
#include "platform/platform.h"

namespace qn::test {
namespace {

// Asks platform() anew on each call instead of keeping a reference: LayerTest installs the fault
// double for some runs and leaves the system layer for others, so a kept reference could outlast
// the layer it came from.
Crypto& crypto() { return *platform().crypto; }

// Gives two lowercase digits per byte, high half first, so 0x0b becomes "0b". Digests are compared
// as text, so the case must match the table's.
std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += "0123456789abcdef"[p[i] >> 4];
    s += "0123456789abcdef"[p[i] & 15];
  }
  return s;
}

// The reverse of hex(): "0b" gives the one byte 0x0b. An odd last digit is dropped by the loop
// bound, and text that is not hex makes std::stoi throw.
std::string unhex(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// Feeds msg in pieces of step bytes (0: all at once).
std::string mac(const std::string& key, const std::string& msg, std::size_t step = 0) {
  MacCtx* ctx = crypto().crypto_mac_create(key.data(), key.size());
  if (!ctx) return "<no context>";
  // Step must not stay 0, or the loop would not advance. For an empty message it becomes 1 and the
  // loop body does not run, so create and finish alone must give the digest.
  if (step == 0) step = msg.size() ? msg.size() : 1;
  for (std::size_t i = 0; i < msg.size(); i += step)
    crypto().crypto_mac_feed(ctx, msg.data() + i, std::min(step, msg.size() - i));
  std::uint8_t out[32];
  // The result is kept until the context is destroyed, so a failed finish frees it too. The text
  // returned for a failure cannot equal a hex digest, so the comparison in the test fails and
  // shows why.
  const bool finished = crypto().crypto_mac_finish(ctx, out);
  crypto().crypto_mac_destroy(ctx);
  return finished ? hex(out, 32) : "<no digest>";
}

class CryptoContract : public LayerTest {};

// The key and msg hold raw bytes with their length, and digest is the expected result as lowercase
// hex.
struct Vector {
  std::string key, msg, digest;
};

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7.
const std::vector<Vector>& rfc4231() {
  // Built on first use and then shared by reference, so a Vector taken from it stays valid for the
  // rest of the run, also inside the threads below.
  static const std::vector<Vector> v = {
      // clang-format off
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // clang-format on
  return v;
}

// No crypto_open_provider first: the layer opens it on first use.
TEST_P(CryptoContract, HmacMatchesRfc4231InOneRunAndInPieces) {
  for (const Vector& v : rfc4231()) {
    SCOPED_TRACE(v.digest);
    EXPECT_EQ(mac(v.key, v.msg), v.digest);
    EXPECT_EQ(mac(v.key, v.msg, 1), v.digest);
    // Seven does not divide SHA-256's 64-byte block: in a message longer than that, the piece at
    // offset 63 covers bytes 63 to 69 and so crosses a block boundary.
    EXPECT_EQ(mac(v.key, v.msg, 7), v.digest);
  }
}

// A restart goes back to the keyed state: after a finished message, and in the middle of
// one, whose bytes are then forgotten.
TEST_P(CryptoContract, RestartStartsEachMessageFromTheKey) {
  for (const Vector& v : rfc4231()) {
    SCOPED_TRACE(v.digest);
    MacCtx* ctx = crypto().crypto_mac_create(v.key.data(), v.key.size());
    ASSERT_NE(ctx, nullptr);
    std::uint8_t out[32];
    // Round 0 uses the context as created, round 1 restarts it after a finish, and round 2
    // restarts it with 15 stray bytes already fed. The three rounds must end in the same digest.
    for (int round = 0; round < 3; ++round) {
      if (round == 2) crypto().crypto_mac_feed(ctx, "left unfinished", 15);
      if (round > 0) {
        ASSERT_TRUE(crypto().crypto_mac_restart(ctx));
      }
      crypto().crypto_mac_feed(ctx, v.msg.data(), v.msg.size());
      EXPECT_TRUE(crypto().crypto_mac_finish(ctx, out)) << "round " << round;
      EXPECT_EQ(hex(out, 32), v.digest) << "round " << round;
    }
    crypto().crypto_mac_destroy(ctx);
  }
}

TEST_P(CryptoContract, EmptyMessageAndOpenedProvider) {
  crypto().crypto_open_provider();
  crypto().crypto_open_provider();  // a second call is harmless
  // HMAC-SHA256("key", "")
  EXPECT_EQ(mac("key", ""), "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0");
}

TEST_P(CryptoContract, ThreadsShareTheProvider) {
  const Vector& v = rfc4231()[1];
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed; they are read after the joins. Each mac() call
  // makes its own context, which leaves the provider as the shared part under test.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (mac(v.key, v.msg, 3) != v.digest) ++wrong[t];
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_P(CryptoContract, RandomBytesDiffer) {
  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(crypto().crypto_random(a, sizeof a));
  ASSERT_TRUE(crypto().crypto_random(b, sizeof b));
  EXPECT_NE(hex(a, 32), hex(b, 32));
  // Sixty-four zeros is how the untouched buffer reads, so this catches a call that reports
  // success without filling it.
  EXPECT_NE(hex(a, 32), std::string(64, '0'));
  EXPECT_TRUE(crypto().crypto_random(a, 0));
}

INSTANTIATE_TEST_SUITE_P(Layers, CryptoContract, ::testing::ValuesIn(kLayers), layer_name);

}  // namespace
}  // namespace qn::test
